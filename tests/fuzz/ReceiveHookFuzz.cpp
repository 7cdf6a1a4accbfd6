// The receive hook fed any datagram, under any option bits, as server or
// client, with any host buffer length, over real loopback sockets from one
// of eight source addresses. Input: byte 0 the low byte of the option word;
// byte 1 the mode (bit 0 server, bit 1 HostModeTest(516), bit 2 a socket
// that is not open, bit 3 no source buffer, bits 4-6 the source); bytes 2-3
// the buffer length (little-endian, 0 to 2047); the rest the datagram.
//
// Checked on every input: the hook returns what recvfrom returns; nothing
// is written past the buffer, and for an ordinary datagram nothing past
// what was received; an extension packet is blanked; at most one reply goes
// out, never longer than the buffer but for a status reply, which carries
// the whole roster; a shown text ends inside its 60 units;
// neither the server's own player nor an object that is no player's is
// ever rolled for or given a trap.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "hostsim/HostSim.h"
#include "hostsim/Loopback.h"
#include "protocol/ExtPacket.h"
#include "protocol/ReceiveHook.h"

using hostsim::HostFn;
using hostsim::HostSimulator;

namespace {

inline constexpr int kSources = 8;
inline constexpr uint32_t kClosedSocket = 0x7FFFFFF0u;
inline constexpr uint32_t kHostWordBits = 0x5A3C0000u;  // host bits above the module's byte
inline constexpr size_t kGuard = 32;
inline constexpr uint8_t kFill = 0xEE;
inline constexpr size_t kTextUnits = 60;

hostsim::Loopback Sources[kSources];

[[noreturn]] void Fail(const char* what) { fuzz::Fail("receive hook", what); }

void Check(bool condition, const char* what) { fuzz::Check("receive hook", condition, what); }

uint32_t AddressOf(const void* pointer) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

inline constexpr uint32_t kPlayers = 4;
inline constexpr uint32_t kOwnPlayerId = 1000;
inline constexpr uint32_t kNonPlayerObjectId = kOwnPlayerId + kPlayers;

// Entities that no request may act on: the server's own player's, and what
// an object that is no player's would be read as.
uint32_t OwnEntity = 0;
uint32_t NonPlayerEntity = 0;

// A server of four players, two of each side, each holding weapons to roll
// and a trap; the first is the server's own player. Beside them an object
// that is no player's, under the id that would come next.
void BuildWorld(HostSimulator& sim) {
  const char16_t* names[] = {u"Alpha", u"Bravo", u"Charlie", u"Delta"};
  for (uint32_t i = 0; i < kPlayers; ++i) {
    hostsim::PlayerSpec spec;
    spec.name = names[i];
    spec.objectId = kOwnPlayerId + i;
    spec.side = static_cast<uint8_t>(i % 2);
    spec.objectByte = static_cast<uint8_t>(0x40 + i);
    const hostsim::SimPlayer player = sim.AddPlayer(spec);
    sim.SetWielded(player, sim.AddItem(player, {}));
    sim.AddItem(player, {});
    sim.AddItem(player, {1, 42, 17, true, true});
    if (i == 0) {
      sim.SetLocalPlayer(player);
      OwnEntity = AddressOf(player.entity);
    }
  }
  NonPlayerEntity = AddressOf(sim.AddObject(kNonPlayerObjectId, 0x77)) - hostsim::Layout::kEntityToObject;
  uint8_t* text = sim.NewRecord(32);
  std::memcpy(text, "ServerText", 11);
  sim.Returns(HostFn::TextQuery, AddressOf(text));
  // A shown text ends inside the module's 60-unit buffer.
  sim.OnCall(HostFn::ShowMessage, [](const hostsim::HostCall& call) -> uint32_t {
    const auto* units = reinterpret_cast<const uint16_t*>(static_cast<uintptr_t>(call.Arg(0)));
    size_t length = 0;
    while (length < kTextUnits && units[length] != 0) ++length;
    Check(length < kTextUnits, "shown text without its end");
    return 0;
  });
  sim.Write<uint32_t>(hostsim::Var::RecvfromSlot, AddressOf(reinterpret_cast<const void*>(&ReceiveHook)));
}

// No host call of a roll or a trap placement acted on a refused entity.
void CheckRefusedEntities(const HostSimulator& sim) {
  for (HostFn acting : {HostFn::CanWield, HostFn::Unwield, HostFn::Wield, HostFn::PlaceTrap}) {
    for (const hostsim::HostCall& call : sim.CallsTo(acting)) {
      Check(call.Arg(0) != OwnEntity, "a request acted on the server's own player");
      Check(call.Arg(0) != NonPlayerEntity, "a request acted on an object that is no player's");
    }
  }
}

// Datagrams queued on the sources now: the replies of the last read. A
// status reply is built in the module's own storage and carries the whole
// roster; every other reply is built in the host's buffer and fits it.
int CollectReplies(int32_t length) {
  int count = 0;
  for (const hostsim::Loopback& source : Sources) {
    uint8_t reply[4096];
    for (int32_t size; (size = hostsim::ReceiveQueued(source.sender, reply, sizeof reply)) >= 0;) {
      ++count;
      const bool status = size >= 4 && reply[2] == static_cast<uint8_t>(ExtMessageType::StatusQuery);
      if (status) {
        Check(size == static_cast<int32_t>(StatusReplySize(kPlayers)),
              "status reply without the whole roster");
      } else {
        Check(size <= length, "reply larger than the buffer");
      }
    }
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  HostSimulator& sim = HostSimulator::Start();
  BuildWorld(sim);
  for (int i = 0; i < kSources; ++i) {
    if (!hostsim::OpenLoopback(&Sources[i], static_cast<uint8_t>(2 + i))) Fail("no loopback sockets");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  HostSimulator& sim = HostSimulator::Get();
  const uint8_t options = data[0];
  const uint8_t mode = data[1];
  const int32_t length = static_cast<int32_t>((data[2] | data[3] << 8) & 0x7FF);
  const uint8_t* datagram = data + 4;
  const size_t datagramSize = size - 4 > 1400 ? 1400 : size - 4;
  const bool closedSocket = (mode & 0x04) != 0;
  const bool withSource = (mode & 0x08) == 0;
  const hostsim::Loopback& source = Sources[(mode >> 4) & 7];

  sim.Write<uint32_t>(hostsim::Var::OptionFlags, kHostWordBits | options);
  sim.SetModeResult(1, mode & 0x01);
  sim.SetModeResult(516, (mode >> 1) & 0x01);
  sim.ClearCalls();

  const uint32_t socket = closedSocket ? kClosedSocket : source.receiver;
  if (!closedSocket && !hostsim::SendToReceiver(source, datagram, datagramSize)) Fail("cannot send");
  std::vector<uint8_t> buffer(static_cast<size_t>(length) + kGuard, kFill);
  uint8_t from[16];
  std::memset(from, kFill, sizeof from);
  int32_t fromLength = sizeof from;
  const int32_t received = hostsim::ReceiveThroughSlot(
      socket, buffer.data(), length, 0, withSource ? from : nullptr, withSource ? &fromLength : nullptr);

  const int32_t expected =
      closedSocket ? -1
                   : static_cast<int32_t>(datagramSize < static_cast<size_t>(length) ? datagramSize : length);
  Check(received == expected, "the count is not recvfrom's");
  for (size_t i = static_cast<size_t>(length); i < buffer.size(); ++i)
    Check(buffer[i] == kFill, "written past the buffer");
  const bool extension = received >= 2 && datagram[0] == 0x3A && datagram[1] == 0xF1;
  if (closedSocket) {
    for (size_t i = 0; i < static_cast<size_t>(length); ++i)
      Check(buffer[i] == kFill, "written after an error");
    Check(fromLength == 16, "source length changed after an error");
  } else if (extension) {
    const size_t covered = static_cast<size_t>(length) < 16 ? static_cast<size_t>(length) : 16;
    Check(std::memcmp(buffer.data(), NeutralPacket, covered) == 0, "extension packet not blanked");
    Check(!withSource || fromLength == 16, "source length not 16");
  } else {
    Check(std::memcmp(buffer.data(), datagram, static_cast<size_t>(received)) == 0,
          "ordinary datagram changed");
    for (size_t i = static_cast<size_t>(received); i < static_cast<size_t>(length); ++i)
      Check(buffer[i] == kFill, "written past an ordinary datagram");
    Check(!withSource || fromLength == 16, "source length changed");
  }
  Check((sim.Read<uint32_t>(hostsim::Var::OptionFlags)) == (kHostWordBits | options), "option word changed");
  CheckRefusedEntities(sim);

  const int replies = CollectReplies(length);
  Check(replies <= 1, "more than one reply");
  Check(extension || replies == 0, "an ordinary datagram was answered");
  return 0;
}
