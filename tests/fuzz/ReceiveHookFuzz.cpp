// The receive hook fed any datagram, under any option bits, as server or
// client, with any host buffer length, over real loopback sockets from one
// of eight source addresses. Input: byte 0 the low byte of the option word;
// byte 1 the mode (bit 0 server, bit 1 HostModeTest(516), bit 2 a socket
// that is not open, bit 3 no source buffer, bits 4-6 the source, bit 7 a
// proof trailer shows the cookie of the last Challenge that source got);
// bytes 2-3 the buffer length (little-endian, 0 to 2047); the rest the
// datagram. Every source asks for a cookie at the start and whenever its
// cookie is older than its slot, so that inputs reach validated requests;
// the client's server is the first source.
//
// Checked on every input: the hook returns what recvfrom returns; nothing
// is written past the buffer, and for an ordinary datagram nothing past
// what was received; an extension packet is blanked; at most one reply goes
// out, and a Challenge besides it only to the requester of a validated
// request; no reply to a request without a trailer is longer than the
// buffer but for a status reply, which carries the whole roster; a
// Challenge is 16 bytes, goes only to the
// source of a request with a trailer and carries its nonce; a reply to a
// request with a trailer ends with the echo of its nonce, a reply to one
// without has none; a request with a zero cookie draws a Challenge and
// nothing else, neither a reply nor an action; a shown text ends inside its
// 60 units; neither the server's own player nor an object that is no
// player's is ever rolled for or given a trap.
#include <array>
#include <chrono>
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
#include "protocol/SourceSecret.h"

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

// The last cookie each source got in a Challenge, and when.
struct LearnedCookie {
  bool known = false;
  uint8_t cookie[kCookieSize] = {};
  std::chrono::steady_clock::time_point at;
};
LearnedCookie Learned[kSources];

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

// The offset of the first NUL in [from, limit), or limit.
uint32_t NulBefore(const uint8_t* bytes, uint32_t from, uint32_t limit) {
  while (from < limit && bytes[from] != 0) ++from;
  return from;
}

// Where the proof trailer of a request begins, as the wire format has it:
// the request is at least its own fields and 16 bytes long and its last 16
// bytes begin with the magic; 0 when it carries none.
uint32_t TrailerOffset(const uint8_t* bytes, uint32_t size) {
  if (size < kExtHeaderSize + kProofTrailerSize) return 0;
  const uint32_t trailer = size - kProofTrailerSize;
  if (std::memcmp(bytes + trailer, kProofMagic, kProofMagicSize) != 0) return 0;
  uint32_t fields = 0;
  switch (static_cast<ExtMessageType>(bytes[2] | bytes[3] << 8)) {
    case ExtMessageType::StatusQuery:
      fields = kExtHeaderSize;
      break;
    case ExtMessageType::RollRequest:
      fields = kRollRequestSize;
      break;
    case ExtMessageType::TrapRequest:
      fields = kTrapRequestSize;
      break;
    case ExtMessageType::FindPlayer:
      fields = NulBefore(bytes, ExtOffset::Payload, trailer) + 1;
      break;
    case ExtMessageType::TextForPlayer:
      fields = NulBefore(bytes, NulBefore(bytes, ExtOffset::Payload, trailer) + 1, trailer) + 1;
      break;
    default:
      return 0;
  }
  return fields <= trailer ? trailer : 0;
}

uint16_t TypeOf(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[2] | bytes[3] << 8); }

// What the hook read, as far as the checks of the replies need it.
struct ReadRequest {
  const uint8_t* bytes;
  uint32_t size;     // what the hook saw: the datagram cut to the buffer
  uint32_t trailer;  // its trailer's offset, 0 for none
  int source;        // index of the sending source
};

// The size without the echo of the reply that answers a request of the
// type, 0 for a request that is not answered to its requester.
struct Answer {
  ExtMessageType type;
  uint32_t size;
};
Answer AnswerTo(uint16_t requestType) {
  switch (static_cast<ExtMessageType>(requestType)) {
    case ExtMessageType::RollRequest:
      return {ExtMessageType::RollDone, kRollDoneSize};
    case ExtMessageType::FindPlayer:
      return {ExtMessageType::PlayerFound, kPlayerFoundSize};
    case ExtMessageType::StatusQuery:
      return {ExtMessageType::StatusQuery, StatusReplySize(kPlayers)};
    default:
      return {ExtMessageType::Unused, 0};
  }
}

bool IsZeroCookie(const ReadRequest& request) {
  static constexpr uint8_t kZero[kCookieSize] = {};
  return request.trailer != 0 &&
         std::memcmp(request.bytes + request.trailer + ProofOffset::Cookie, kZero, kCookieSize) == 0;
}

void LearnCookie(int source, const uint8_t* challenge) {
  Learned[source].known = true;
  std::memcpy(Learned[source].cookie, challenge + ChallengeOffset::Cookie, kCookieSize);
  Learned[source].at = std::chrono::steady_clock::now();
}

// Datagrams queued on the sources now: the replies of the last read, and
// what a TextForPlayer passed on to a player's machine. A status reply is
// built in the module's own storage and carries the whole roster; every
// other reply is built in the host's buffer and fits it.
int CollectReplies(int32_t length, const ReadRequest* request) {
  int count = 0;
  int challenges = 0;
  bool answered = false;
  bool passedOn = false;
  for (int index = 0; index < kSources; ++index) {
    static uint8_t reply[65536];
    for (int32_t size; (size = hostsim::ReceiveQueued(Sources[index].sender, reply, sizeof reply)) >= 0;) {
      ++count;
      Check(request != nullptr, "a datagram sent without a request");
      const uint32_t replySize = static_cast<uint32_t>(size);
      Check(replySize >= kExtHeaderSize && reply[0] == 0x3A && reply[1] == 0xF1,
            "a reply that is no extension packet");
      const uint16_t type = TypeOf(reply);
      const bool toRequester = index == request->source;
      if (type == static_cast<uint16_t>(ExtMessageType::Challenge)) {
        ++challenges;
        Check(toRequester, "a Challenge sent to another source than the requester");
        Check(replySize == kChallengeSize, "a Challenge that is not 16 bytes");
        Check(request->trailer != 0, "a Challenge for a request without a trailer");
        Check(std::memcmp(reply + ChallengeOffset::Nonce,
                          request->bytes + request->trailer + ProofOffset::Nonce, kNonceSize) == 0,
              "a Challenge without the request's nonce");
        LearnCookie(index, reply);
        continue;
      }
      if (type == static_cast<uint16_t>(ExtMessageType::ShowText)) {
        // A text passed on to a player's machine, which may be the
        // requester's own.
        Check(TypeOf(request->bytes) == static_cast<uint16_t>(ExtMessageType::TextForPlayer),
              "a text passed on for a request that is no TextForPlayer");
        passedOn = true;
        continue;
      }
      Check(toRequester, "a reply sent to another source than the requester");
      answered = true;
      const Answer answer = AnswerTo(TypeOf(request->bytes));
      Check(answer.size != 0 && type == static_cast<uint16_t>(answer.type),
            "a reply that answers another type");
      const uint32_t legacy = answer.size;
      if (request->trailer != 0) {
        Check(replySize == legacy + kEchoSize, "a reply to a request with a trailer without the echo");
        Check(std::memcmp(reply + legacy, kProofMagic, kProofMagicSize) == 0 &&
                  std::memcmp(reply + legacy + EchoOffset::Nonce,
                              request->bytes + request->trailer + ProofOffset::Nonce, kNonceSize) == 0,
              "an echo without the request's nonce");
      } else {
        Check(replySize == legacy, "a reply to a request without a trailer that is not of its type's size");
      }
      // A reply to a request without a trailer is built in the host's
      // buffer; an echoed one may be built in the module's own storage.
      if (type != static_cast<uint16_t>(ExtMessageType::StatusQuery) && request->trailer == 0)
        Check(size <= length, "reply larger than the buffer");
    }
  }
  Check(count - challenges <= 1, "more than one reply");
  Check(challenges <= 1, "more than one Challenge");
  Check(!(answered && passedOn), "a reply and a text passed on for one request");
  // A zero cookie is never valid: it draws a Challenge and nothing else.
  if (request != nullptr && IsZeroCookie(*request))
    Check(count == challenges, "a zero cookie drew more than a Challenge");
  return count;
}

// A status query with a zero cookie from each source whose cookie is
// unknown or older than a slot, as the server itself, with queries on; at
// most once a second a source, since challenges may be spent.
void RenewCookies(HostSimulator& sim) {
  static std::chrono::steady_clock::time_point asked[kSources];
  const auto now = std::chrono::steady_clock::now();
  for (int index = 0; index < kSources; ++index) {
    if (Learned[index].known && now - Learned[index].at < std::chrono::milliseconds(kCookieSlotMilliseconds))
      continue;
    if (asked[index].time_since_epoch().count() != 0 && now - asked[index] < std::chrono::seconds(1))
      continue;
    asked[index] = now;
    uint8_t ask[kExtHeaderSize + kProofTrailerSize] = {0x3A, 0xF1, 0x03, 0x00};
    std::memcpy(ask + kExtHeaderSize, kProofMagic, kProofMagicSize);
    const uint32_t saved = sim.Read<uint32_t>(hostsim::Var::OptionFlags);
    sim.Write<uint32_t>(hostsim::Var::OptionFlags, kHostWordBits | 0x20);
    sim.SetModeResult(1, 1);
    if (!hostsim::SendToReceiver(Sources[index], ask, sizeof ask)) Fail("cannot send");
    uint8_t buffer[64];
    uint8_t from[16];
    int32_t fromLength = sizeof from;
    hostsim::ReceiveThroughSlot(Sources[index].receiver, buffer, sizeof buffer, 0, from, &fromLength);
    const ReadRequest request{ask, sizeof ask, kExtHeaderSize, index};
    CollectReplies(sizeof buffer, &request);
    sim.Write<uint32_t>(hostsim::Var::OptionFlags, saved);
    // Without an answer (challenges spent, or a server that does not take
    // part) the source asks again on the next input.
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // As the attach does before the hook is in place.
  if (!DrawSourceSecret()) Fail("no secret");
  HostSimulator& sim = HostSimulator::Start();
  BuildWorld(sim);
  for (int i = 0; i < kSources; ++i) {
    if (!hostsim::OpenLoopback(&Sources[i], static_cast<uint8_t>(2 + i))) Fail("no loopback sockets");
  }
  // A client's server is the first source: what the client sends it
  // arrives there.
  sim.AddLink(0, Sources[0].receiver, Sources[0].senderAddress);
  sim.Write<uint32_t>(hostsim::Var::LinkIndex, 0);
  RenewCookies(sim);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  HostSimulator& sim = HostSimulator::Get();
  const uint8_t options = data[0];
  const uint8_t mode = data[1];
  const int32_t length = static_cast<int32_t>((data[2] | data[3] << 8) & 0x7FF);
  const size_t datagramSize = size - 4 > 1400 ? 1400 : size - 4;
  const bool closedSocket = (mode & 0x04) != 0;
  const bool withSource = (mode & 0x08) == 0;
  const int sourceIndex = (mode >> 4) & 7;
  const hostsim::Loopback& source = Sources[sourceIndex];
  RenewCookies(sim);
  static uint8_t sent[1400];
  std::memcpy(sent, data + 4, datagramSize);
  const uint8_t* datagram = sent;
  const uint32_t sentTrailer = TrailerOffset(datagram, static_cast<uint32_t>(datagramSize));
  if ((mode & 0x80) != 0 && sentTrailer != 0 && Learned[sourceIndex].known)
    std::memcpy(sent + sentTrailer + ProofOffset::Cookie, Learned[sourceIndex].cookie, kCookieSize);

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

  // What the hook read: the datagram as far as the buffer held it, from a
  // source it could answer.
  const uint32_t read = received > 0 ? static_cast<uint32_t>(received) : 0;
  const ReadRequest request{datagram, read, TrailerOffset(datagram, read), sourceIndex};
  const bool answerable = extension && withSource && !closedSocket;
  const int replies = CollectReplies(length, answerable ? &request : nullptr);
  Check(extension || replies == 0, "an ordinary datagram was answered");
  if (answerable && IsZeroCookie(request)) {
    // A zero cookie is never valid: the request is not acted on.
    for (HostFn acting : {HostFn::Wield, HostFn::PlaceTrap, HostFn::ShowMessage})
      Check(sim.CallsTo(acting).empty(), "a request with a zero cookie was acted on");
  }
  return 0;
}
