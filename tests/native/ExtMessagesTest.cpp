// The receive hook's handling of extension packets, over real loopback UDP:
// what each type does under its gates, what goes back on the wire, and how
// hostile datagrams are taken.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestClock.h"
#include "host/HostMemory.h"
#include "hostsim/HostSim.h"
#include "hostsim/Loopback.h"
#include "protocol/ExtPacket.h"
#include "protocol/ReceiveHook.h"

using hostsim::HostFn;
using hostsim::HostSimulator;
using hostsim::Loopback;
using hostsim::PlayerSpec;
using hostsim::SimPlayer;
using Bytes = std::vector<uint8_t>;

namespace {

inline constexpr uint32_t kRoll = 0x08;
inline constexpr uint32_t kMessages = 0x20;

// Player ids are never reused within one test program: the server keeps
// which source each player's requests come from for as long as it runs.
uint32_t NewPlayerId() {
  static uint32_t next = 5000;
  return next++;
}

// Source addresses are not reused either, so that no test draws on the
// reply allowance of another.
uint8_t NewSourceOctet() {
  static uint8_t next = 2;
  return next < 250 ? next++ : next;
}

Bytes Header(uint16_t type) {
  return {0x3A, 0xF1, static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8)};
}

Bytes Request(uint16_t type, uint32_t playerId) {
  Bytes bytes = Header(type);
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(playerId >> shift));
  return bytes;
}

Bytes RollRequest(uint32_t playerId, uint8_t rollFlags) {
  Bytes bytes = Request(0, playerId);
  bytes.push_back(rollFlags);
  return bytes;
}

Bytes WithString(Bytes bytes, const std::string& text, bool terminated = true) {
  bytes.insert(bytes.end(), text.begin(), text.end());
  if (terminated) bytes.push_back(0);
  return bytes;
}

Bytes Prefix(const Bytes& bytes, size_t size) { return Bytes(bytes.begin(), bytes.begin() + size); }

Bytes Neutral() { return Bytes(NeutralPacket, NeutralPacket + 16); }

struct HookResult {
  int32_t count = 0;
  int32_t fromLength = 0;
  Bytes buffer;
};

class ExtMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    RestartHost();
    ASSERT_TRUE(hostsim::OpenLoopback(&loopback, NewSourceOctet()));
    ASSERT_TRUE(hostsim::OpenLoopback(&other, NewSourceOctet()));
  }

  // A server in its start state, whose shown texts are noted, with the
  // whole allowance of texts and sounds that anyone may make it show.
  void RestartHost() {
    AdvanceModuleClock(10000);
    sim = &HostSimulator::Start();
    sim->SetServer(true);
    shown.clear();
    sim->OnCall(HostFn::ShowMessage, [this](const hostsim::HostCall& call) {
      shown.push_back(reinterpret_cast<const char16_t*>(static_cast<uintptr_t>(call.Arg(0))));
      return 0u;
    });
  }
  void TearDown() override {
    ReleaseModuleClock();
    hostsim::CloseLoopback(&loopback);
    hostsim::CloseLoopback(&other);
  }

  void SetOptions(uint32_t word) { sim->Write<uint32_t>(hostsim::Var::OptionFlags, word); }

  // Sends the datagram from socket to the host's socket and lets the hook
  // read it into a buffer of the given capacity, filled with 0xEE before.
  HookResult DeliverFrom(uint32_t socket, const Bytes& datagram, int32_t capacity = 512) {
    EXPECT_TRUE(hostsim::SendFromTo(socket, loopback.receiverAddress, datagram.data(), datagram.size()));
    HookResult result;
    result.buffer.assign(static_cast<size_t>(capacity) + 64, 0xEE);
    uint8_t from[16] = {};
    result.fromLength = 16;
    result.count =
        ReceiveHook(loopback.receiver, result.buffer.data(), capacity, 0, from, &result.fromLength);
    return result;
  }
  HookResult Deliver(const Bytes& datagram, int32_t capacity = 512) {
    return DeliverFrom(loopback.sender, datagram, capacity);
  }

  // The datagram queued on a socket, empty when none came.
  static Bytes QueuedOn(uint32_t socket) {
    uint8_t reply[2048];
    const int32_t count = hostsim::ReceiveQueued(socket, reply, sizeof reply);
    return count < 0 ? Bytes() : Bytes(reply, reply + count);
  }
  Bytes Reply() { return QueuedOn(loopback.sender); }

  std::vector<uint32_t> Sounds() const {
    std::vector<uint32_t> sounds;
    for (const auto& call : sim->CallsTo(HostFn::PlaySound)) {
      EXPECT_EQ(call.Arg(1), 100u);
      sounds.push_back(call.Arg(0));
    }
    return sounds;
  }

  // A player holding two wieldable weapons, the first in hand.
  SimPlayer AddArmedPlayer(uint32_t id, uint8_t side = 0, const std::u16string& name = u"Armed") {
    PlayerSpec spec;
    spec.name = name;
    spec.objectId = id;
    spec.side = side;
    SimPlayer player = sim->AddPlayer(spec);
    firstWeapon = sim->AddItem(player, {});
    secondWeapon = sim->AddItem(player, {});
    sim->SetWielded(player, firstWeapon);
    return player;
  }
  static uint8_t* Wielded(const SimPlayer& player) {
    return PointerAt(player.character, hostsim::Layout::kCharacterWielded);
  }
  // A trap item, appended to the player's inventory.
  uint8_t* AddTrap(const SimPlayer& player) {
    hostsim::ItemSpec trap;
    trap.kind = 17;
    return sim->AddItem(player, trap);
  }

  HostSimulator* sim = nullptr;
  Loopback loopback;
  Loopback other;  // its sender is a second source
  std::vector<std::u16string> shown;
  uint8_t* firstWeapon = nullptr;
  uint8_t* secondWeapon = nullptr;
};

// Every extension packet is taken from the host: the count stays what was
// received, the first 16 bytes become the neutral datagram, the source
// length becomes 16. A packet that its gates turn away costs no lookup.
TEST_F(ExtMessages, TypesAndGates) {
  struct Case {
    const char* what;
    Bytes datagram;
    uint32_t options;
    bool server;
    Bytes reply;  // empty: none
    std::vector<std::u16string> shown;
    std::vector<uint32_t> sounds;
  };
  const std::vector<Case> cases = {
      {"type 1", Header(1), 0xFF, true, {}, {}, {}},
      {"PlayerFound", WithString(Header(6), "x"), 0xFF, true, {}, {}, {}},
      {"type 10", Header(10), 0xFF, true, {}, {}, {}},
      {"type 256", {0x3A, 0xF1, 0x00, 0x01}, 0xFF, true, {}, {}, {}},
      {"RollDone, no gate", Header(2), 0, false, {}, {}, {895}},
      {"ShowText, no gate", WithString(Header(7), "hi"), 0, false, {}, {u"hi"}, {901}},
      {"ShowText, empty", WithString(Header(7), ""), 0, true, {}, {u""}, {901}},
      {"ShowTextIfEnabled, off", WithString(Header(5), "hi"), 0xFF & ~kMessages, false, {}, {}, {}},
      {"ShowTextIfEnabled, on", WithString(Header(5), "hi"), kMessages, false, {}, {u"hi"}, {901}},
      {"StatusQuery on a client", Header(3), 0xFF, false, {}, {}, {}},
      {"StatusQuery, messages off", Header(3), 0xFF & ~kMessages, true, {}, {}, {}},
      {"FindPlayer on a client", WithString(Header(4), "Someone"), 0xFF, false, {}, {}, {}},
      {"FindPlayer, messages off", WithString(Header(4), "Someone"), 0xFF & ~kMessages, true, {}, {}, {}},
      {"TextForPlayer on a client",
       WithString(WithString(Header(8), "Someone"), "hi"),
       0xFF,
       false,
       {},
       {},
       {}},
      {"TextForPlayer, messages off",
       WithString(WithString(Header(8), "Someone"), "hi"),
       0xFF & ~kMessages,
       true,
       {},
       {},
       {}},
  };
  PlayerSpec spec;
  spec.name = u"Someone";
  spec.objectId = NewPlayerId();
  sim->AddPlayer(spec);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim->ClearCalls();
    shown.clear();
    sim->SetServer(c.server);
    SetOptions(c.options);

    const HookResult result = Deliver(c.datagram);

    EXPECT_EQ(result.count, static_cast<int32_t>(c.datagram.size()));
    EXPECT_EQ(Bytes(result.buffer.begin(), result.buffer.begin() + 16), Neutral());
    EXPECT_EQ(result.fromLength, 16);
    EXPECT_EQ(Reply(), c.reply);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(Sounds(), c.sounds);
    // No case here gets past its gates to a lookup: none walks the players.
    EXPECT_TRUE(sim->CallsTo(HostFn::FirstPlayer).empty());
  }
}

TEST_F(ExtMessages, RollRequestsFollowTheOptionTheSideAndTheRollFlags) {
  struct Case {
    const char* what;
    uint8_t side;
    uint8_t rollFlags;
    uint32_t options;
    bool rolled;  // to which weapon follows from the direction
  };
  const Case cases[] = {
      {"wheel forward", 0, 0x01, kRoll, true},
      {"wheel backward, nothing before", 0, 0x00, kRoll, false},
      {"key forward", 0, 0x11, kRoll, true},
      {"side 1, wheel", 1, 0x01, kRoll, false},
      {"side 1, key", 1, 0x11, kRoll, true},
      {"option off", 0, 0x01, 0xFF & ~kRoll, false},
      {"option off, key", 1, 0x11, 0xFF & ~kRoll, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RestartHost();
    SetOptions(c.options);
    const uint32_t id = NewPlayerId();
    const SimPlayer player = AddArmedPlayer(id, c.side);

    const HookResult result = Deliver(RollRequest(id, c.rollFlags));

    EXPECT_EQ(result.count, 9);
    EXPECT_EQ(Bytes(result.buffer.begin(), result.buffer.begin() + 16), Neutral());
    EXPECT_EQ(Wielded(player), c.rolled ? secondWeapon : firstWeapon);
    EXPECT_EQ(Reply(), c.rolled ? Header(2) : Bytes());
  }
}

TEST_F(ExtMessages, ABackwardKeyRollGoesToThePreviousWeapon) {
  SetOptions(kRoll);
  const uint32_t id = NewPlayerId();
  const SimPlayer player = AddArmedPlayer(id);
  sim->SetWielded(player, secondWeapon);

  Deliver(RollRequest(id, 0x10));

  EXPECT_EQ(Wielded(player), firstWeapon);
  EXPECT_EQ(Reply(), Header(2));
}

TEST_F(ExtMessages, ARequestForAnAbsentPlayerDoesNothing) {
  SetOptions(kRoll);
  const uint32_t id = NewPlayerId();
  Deliver(RollRequest(id, 0x11));
  Deliver(Request(9, id));
  EXPECT_EQ(Reply(), Bytes());
  EXPECT_TRUE(sim->CallsTo(HostFn::Wield).empty());
  EXPECT_TRUE(sim->CallsTo(HostFn::PlaceTrap).empty());
}

TEST_F(ExtMessages, APlayersRequestsAreCarriedOutOnlyFromTheSourceThatFirstSentOne) {
  SetOptions(kRoll);
  const uint32_t id = NewPlayerId();
  const SimPlayer player = AddArmedPlayer(id);

  Deliver(RollRequest(id, 0x01));  // binds the player to the first source
  ASSERT_EQ(Reply(), Header(2));
  ASSERT_EQ(Wielded(player), secondWeapon);

  DeliverFrom(other.sender, RollRequest(id, 0x00));  // someone else, same player id
  EXPECT_EQ(Wielded(player), secondWeapon);
  EXPECT_EQ(QueuedOn(other.sender), Bytes());

  Deliver(RollRequest(id, 0x00));
  EXPECT_EQ(Wielded(player), firstWeapon);
  EXPECT_EQ(Reply(), Header(2));
}

TEST_F(ExtMessages, ASourceSpeaksForOnePresentPlayerOnly) {
  SetOptions(kRoll);
  const uint32_t firstId = NewPlayerId();
  const uint32_t secondId = NewPlayerId();
  AddArmedPlayer(firstId);
  const SimPlayer second = AddArmedPlayer(secondId);

  Deliver(RollRequest(firstId, 0x01));
  ASSERT_EQ(Reply(), Header(2));
  Deliver(RollRequest(secondId, 0x01));
  EXPECT_EQ(Wielded(second), firstWeapon);
  EXPECT_EQ(Reply(), Bytes());

  // Once the first player has left, the source may speak for another.
  sim->OnCall(HostFn::ObjectById, [&](const hostsim::HostCall& call) -> uint32_t {
    return call.Arg(0) == secondId ? AddressOf(second.object) : 0;
  });
  Deliver(RollRequest(secondId, 0x01));
  EXPECT_EQ(Wielded(second), secondWeapon);
  EXPECT_EQ(Reply(), Header(2));
}

TEST_F(ExtMessages, ABindingEndsWhenThePlayerLeaves) {
  SetOptions(kRoll);
  const uint32_t id = NewPlayerId();
  const SimPlayer player = AddArmedPlayer(id);
  Deliver(RollRequest(id, 0x01));
  ASSERT_EQ(Reply(), Header(2));

  sim->Returns(HostFn::ObjectById, 0);  // the player has left
  Deliver(RollRequest(id, 0x00));
  EXPECT_EQ(Reply(), Bytes());

  // Back under the same id, from somewhere else: a new binding.
  sim->OnCall(HostFn::ObjectById, [&](const hostsim::HostCall& call) -> uint32_t {
    return call.Arg(0) == id ? AddressOf(player.object) : 0;
  });
  DeliverFrom(other.sender, RollRequest(id, 0x00));
  EXPECT_EQ(Wielded(player), firstWeapon);
  EXPECT_EQ(QueuedOn(other.sender), Header(2));
}

TEST_F(ExtMessages, AnIdThatNamesANewPlayerIsBoundAnew) {
  SetOptions(kRoll);
  const uint32_t id = NewPlayerId();
  AddArmedPlayer(id);
  Deliver(RollRequest(id, 0x01));
  ASSERT_EQ(Reply(), Header(2));

  // The player left and the host gave the id to a newcomer with an object
  // of its own, before any request showed the first one gone.
  const SimPlayer newcomer = AddArmedPlayer(NewPlayerId());
  sim->OnCall(HostFn::ObjectById, [&](const hostsim::HostCall& call) -> uint32_t {
    return call.Arg(0) == id ? AddressOf(newcomer.object) : 0;
  });
  DeliverFrom(other.sender, RollRequest(id, 0x01));
  EXPECT_EQ(Wielded(newcomer), secondWeapon);
  EXPECT_EQ(QueuedOn(other.sender), Header(2));
  Deliver(RollRequest(id, 0x00));  // the first player's source speaks for nobody now
  EXPECT_EQ(Wielded(newcomer), secondWeapon);
  EXPECT_EQ(Reply(), Bytes());
}

TEST_F(ExtMessages, ATrapRequestPlacesTheTrapOfItsSender) {
  const uint32_t id = NewPlayerId();
  PlayerSpec spec;
  spec.objectId = id;
  const SimPlayer player = sim->AddPlayer(spec);
  uint8_t* trapItem = AddTrap(player);

  SetOptions(0xFF & ~kRoll);
  Deliver(Request(9, id));
  EXPECT_TRUE(sim->CallsTo(HostFn::PlaceTrap).empty());

  SetOptions(kRoll);
  DeliverFrom(other.sender, Request(9, id));
  DeliverFrom(other.sender, Request(9, id));
  Deliver(Request(9, id));  // not the source the player's requests came from
  const auto placed = sim->CallsTo(HostFn::PlaceTrap);
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_EQ(placed[0].Arg(0), AddressOf(player.entity));
  EXPECT_EQ(placed[0].Arg(1), AddressOf(trapItem));
  EXPECT_EQ(QueuedOn(other.sender), Bytes());
}

// Requests that name what is not a client's player, or that reach a
// client, are swallowed before the named object is read as a player: no
// roll, no trap, no answer.
TEST_F(ExtMessages, RequestsThatNoClientsPlayerMaySendAreSwallowed) {
  struct Case {
    const char* what;
    // Builds the world and gives the id the requests name.
    std::function<uint32_t()> arrange;
  };
  const Case cases[] = {
      {"the server's own player, by its id",
       [this] {
         const SimPlayer own = AddArmedPlayer(NewPlayerId());
         sim->Write<uint32_t>(hostsim::Var::LocalPlayerId, own.objectId);
         return own.objectId;
       }},
      {"the server's own player, by its entity",
       [this] {
         const SimPlayer own = AddArmedPlayer(NewPlayerId());
         sim->Write<uint32_t>(hostsim::Var::LocalEntity, AddressOf(own.entity));
         sim->Write<uint32_t>(hostsim::Var::LocalPlayerId, NewPlayerId());
         return own.objectId;
       }},
      {"an object that is no player's",
       [this] {
         AddArmedPlayer(NewPlayerId());
         const uint32_t id = NewPlayerId();
         sim->AddObject(id, 0x42);
         return id;
       }},
      {"a player record whose id names no object",
       [this] {
         const SimPlayer player = AddArmedPlayer(NewPlayerId());
         sim->OnCall(HostFn::ObjectById, [](const hostsim::HostCall&) { return 0u; });
         return player.objectId;
       }},
      {"a client's player, on a client",
       [this] {
         sim->SetServer(false);
         return AddArmedPlayer(NewPlayerId()).objectId;
       }},
      {"a client's player, weapon roll off",
       [this] {
         SetOptions(0xFF & ~kRoll);
         return AddArmedPlayer(NewPlayerId()).objectId;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RestartHost();
    SetOptions(0xFF);
    const uint32_t id = c.arrange();
    for (const SimPlayer& player : sim->Players()) AddTrap(player);

    Deliver(RollRequest(id, 0x11));
    Deliver(Request(9, id));

    EXPECT_EQ(Reply(), Bytes());
    for (HostFn acting : {HostFn::ItemClass, HostFn::CanWield, HostFn::Unwield, HostFn::Wield,
                          HostFn::PlaceTrap, HostFn::ItemSideAllowed})
      EXPECT_TRUE(sim->CallsTo(acting).empty()) << hostsim::RowOf(acting).name;
    for (const SimPlayer& player : sim->Players()) EXPECT_EQ(Wielded(player), firstWeapon);
  }
}

// A refused request binds nothing: once the player may be served, another
// source is still free to speak for it.
TEST_F(ExtMessages, ARefusedRequestBindsNoSource) {
  SetOptions(kRoll);
  const uint32_t id = NewPlayerId();
  const SimPlayer player = AddArmedPlayer(id);
  sim->SetLocalPlayer(player);
  Deliver(RollRequest(id, 0x11));
  sim->SetServer(false);
  Deliver(RollRequest(id, 0x11));
  EXPECT_EQ(Reply(), Bytes());

  // The server hands its player over: it is a client's player now.
  sim->SetServer(true);
  sim->Write<uint32_t>(hostsim::Var::LocalEntity, 0);
  sim->Write<uint32_t>(hostsim::Var::LocalPlayerId, NewPlayerId());
  DeliverFrom(other.sender, RollRequest(id, 0x11));
  EXPECT_EQ(Wielded(player), secondWeapon);
  EXPECT_EQ(QueuedOn(other.sender), Header(2));
}

// Only an IPv4 source can be answered, limited and bound: a datagram from
// any other kind of source gets nothing, binds nothing and makes the
// server look for nobody.
TEST_F(ExtMessages, ASourceThatIsNotIPv4GetsNothing) {
  SetOptions(0xFF);
  const uint32_t id = NewPlayerId();
  const SimPlayer player = AddArmedPlayer(id, 0, u"Someone");
  AddTrap(player);
  const Bytes datagrams[] = {RollRequest(id, 0x11), Request(9, id), Header(3),
                             WithString(Header(4), "Someone"),
                             WithString(WithString(Header(8), "Someone"), "hi")};
  for (hostsim::ForeignSource kind : {hostsim::ForeignSource::IPv6, hostsim::ForeignSource::Local}) {
    SCOPED_TRACE(kind == hostsim::ForeignSource::IPv6 ? "IPv6" : "local");
    Loopback pair;
    ASSERT_TRUE(hostsim::OpenForeignPair(&pair, kind));
    for (const Bytes& datagram : datagrams) {
      SCOPED_TRACE("type " + std::to_string(datagram[2]));
      sim->ClearCalls();
      ASSERT_TRUE(hostsim::SendOnPair(pair, datagram.data(), datagram.size()));
      uint8_t buffer[512];
      uint8_t from[64] = {};
      int32_t fromLength = sizeof from;
      EXPECT_EQ(ReceiveHook(pair.receiver, buffer, sizeof buffer, 0, from, &fromLength),
                static_cast<int32_t>(datagram.size()));
      EXPECT_EQ(Bytes(buffer, buffer + 16), Neutral());
      EXPECT_EQ(fromLength, 16) << "every extension packet leaves the address length at 16";
      for (const hostsim::HostCall& call : sim->Calls())
        EXPECT_EQ(call.fn, HostFn::ModeTest) << hostsim::RowOf(call.fn).name << " called";
      EXPECT_EQ(QueuedOn(pair.sender), Bytes());
    }
    hostsim::CloseLoopback(&pair);
  }
  EXPECT_EQ(Wielded(player), firstWeapon);

  // Nothing was bound: the player's own machine is served.
  Deliver(RollRequest(id, 0x11));
  EXPECT_EQ(Wielded(player), secondWeapon);
  EXPECT_EQ(Reply(), Header(2));
}

TEST_F(ExtMessages, PacketsShorterThanTheirFieldsAreSwallowedWithoutAction) {
  SetOptions(0xFF);
  const uint32_t id = NewPlayerId();
  AddArmedPlayer(id);
  const std::vector<Bytes> datagrams = {
      {0x3A, 0xF1},
      {0x3A, 0xF1, 0x02},
      Prefix(RollRequest(id, 0x01), 5),
      Prefix(RollRequest(id, 0x01), 8),
      Prefix(Request(9, id), 6),
  };
  for (const Bytes& datagram : datagrams) {
    SCOPED_TRACE(datagram.size());
    const HookResult result = Deliver(datagram);
    EXPECT_EQ(result.count, static_cast<int32_t>(datagram.size()));
    EXPECT_EQ(Bytes(result.buffer.begin(), result.buffer.begin() + 16), Neutral());
    EXPECT_EQ(result.fromLength, 16);
  }
  EXPECT_TRUE(sim->Calls().empty());
  EXPECT_EQ(Reply(), Bytes());
}

// The buffer still holds a whole ShowText from an earlier read: a datagram
// too short for the magic, or for the header, never makes the hook read
// those stale bytes as its own.
TEST_F(ExtMessages, StaleBytesBehindAShortDatagramAreNotRead) {
  SetOptions(0xFF);
  const Bytes stale = WithString(Header(7), "stale text");
  const struct {
    Bytes datagram;
    bool blanked;
  } cases[] = {
      {{0x3A}, false},  // half a magic: the host's, untouched
      {{0x3A, 0xF1}, true},
      {{0x3A, 0xF1, 0x07}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.datagram.size());
    sim->ClearCalls();
    ASSERT_TRUE(hostsim::SendToReceiver(loopback, c.datagram.data(), c.datagram.size()));
    Bytes buffer = stale;
    buffer.resize(64, 0xEE);
    uint8_t from[16] = {};
    int32_t fromLength = 16;
    EXPECT_EQ(ReceiveHook(loopback.receiver, buffer.data(), static_cast<int32_t>(buffer.size()), 0, from,
                          &fromLength),
              static_cast<int32_t>(c.datagram.size()));
    Bytes expected = stale;
    expected.resize(64, 0xEE);
    if (c.blanked) std::copy(NeutralPacket, NeutralPacket + 16, expected.begin());
    EXPECT_EQ(buffer, expected);
    EXPECT_TRUE(sim->Calls().empty());
  }
  EXPECT_TRUE(shown.empty());
}

TEST_F(ExtMessages, TheNeutralPacketStaysInsideASmallBuffer) {
  const Bytes datagram = WithString(Header(7), "a text longer than the buffer");
  const HookResult result = Deliver(datagram, 6);
  EXPECT_EQ(result.count, 6);
  EXPECT_EQ(Bytes(result.buffer.begin(), result.buffer.begin() + 6), Bytes(NeutralPacket, NeutralPacket + 6));
  EXPECT_EQ(Bytes(result.buffer.begin() + 6, result.buffer.end()), Bytes(result.buffer.size() - 6, 0xEE));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], u"a ");  // only what was received
}

// Host buffers of exactly their length, on the heap, so that any read or
// write past one is seen by AddressSanitizer: a datagram that fills its
// buffer, and one that the platform counts in full though only its head
// fitted (asked with MSG_TRUNC, Linux returns the datagram's whole length).
// The host gets back the count the platform gave; the packet is read only
// as far as the buffer.
TEST_F(ExtMessages, APacketIsReadOnlyWithinAnExactlySizedBuffer) {
  SetOptions(0xFF);
  struct Case {
    const char* what;
    Bytes datagram;
    int32_t capacity;
    int32_t flags;
    std::vector<std::u16string> shown;
  };
  const Case cases[] = {
      {"the magic alone, in two bytes", {0x3A, 0xF1}, 2, 0, {}},
      {"half a type, in three bytes", {0x3A, 0xF1, 0x07}, 3, 0, {}},
      {"a ShowText without a NUL up to the buffer's end",
       WithString(Header(7), "text", false),
       8,
       0,
       {u"text"}},
      {"a ShowText counted past its buffer",
       WithString(Header(7), "a text longer than the buffer"),
       6,
       MSG_TRUNC,
       {u"a "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    shown.clear();
    ASSERT_TRUE(hostsim::SendToReceiver(loopback, c.datagram.data(), c.datagram.size()));
    const std::unique_ptr<uint8_t[]> buffer(new uint8_t[static_cast<size_t>(c.capacity)]);
    uint8_t from[16] = {};
    int32_t fromLength = 16;
    EXPECT_EQ(ReceiveHook(loopback.receiver, buffer.get(), c.capacity, c.flags, from, &fromLength),
              static_cast<int32_t>(c.datagram.size()));
    EXPECT_EQ(Bytes(buffer.get(), buffer.get() + c.capacity),
              Prefix(Neutral(), static_cast<size_t>(c.capacity)));
    EXPECT_EQ(shown, c.shown);
  }
}

TEST_F(ExtMessages, WithoutASourceBufferNothingIsAnsweredOrWrittenThere) {
  SetOptions(0xFF);
  const uint32_t id = NewPlayerId();
  const SimPlayer player = AddArmedPlayer(id, 0, u"Someone");
  const Bytes datagrams[] = {Header(3), WithString(Header(4), "Someone"), RollRequest(id, 0x01),
                             WithString(Header(7), "shown")};
  for (const Bytes& datagram : datagrams) {
    ASSERT_TRUE(hostsim::SendToReceiver(loopback, datagram.data(), datagram.size()));
    uint8_t buffer[512];
    EXPECT_EQ(ReceiveHook(loopback.receiver, buffer, sizeof buffer, 0, nullptr, nullptr),
              static_cast<int32_t>(datagram.size()));
    EXPECT_EQ(Bytes(buffer, buffer + 16), Neutral());
  }
  EXPECT_EQ(Reply(), Bytes());
  EXPECT_EQ(Wielded(player), firstWeapon);  // the player's source is unknown
  EXPECT_EQ(shown, std::vector<std::u16string>{u"shown"});
}

TEST_F(ExtMessages, TextsAreReadWithinTheDatagramAndShownAsLatin1) {
  const std::string longText(70, 'L');
  struct Case {
    const char* what;
    Bytes datagram;
    std::u16string shown;
  };
  const Case cases[] = {
      {"latin-1 bytes", WithString(Header(7), "caf\xE9 \xFF"), u"caf\u00E9 \u00FF"},
      {"longer than 59", WithString(Header(7), longText), std::u16string(59, u'L')},
      {"exactly 59", WithString(Header(7), std::string(59, 'x')), std::u16string(59, u'x')},
      {"no NUL inside the datagram", WithString(Header(7), "end", false), u"end"},
      {"bytes after the NUL", WithString(WithString(Header(7), "one"), "two"), u"one"},
      {"bare header", Header(7), u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    shown.clear();
    AdvanceModuleClock(1000);  // the texts' allowance has room for another
    // Stale bytes behind the datagram in the host's buffer.
    const HookResult result = Deliver(c.datagram);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], c.shown);
  }
}

// Anyone may send an instance a RollDone, from whatever address it claims:
// the sound plays a burst of 3, then 2 a second.
TEST_F(ExtMessages, RollDonesPlayTheSoundABurstOfThreeThenTwoASecond) {
  HoldModuleClock();
  for (int i = 0; i < 1000; ++i) Deliver(Header(2));
  EXPECT_EQ(Sounds(), (std::vector<uint32_t>{895, 895, 895}));
  sim->ClearCalls();
  AdvanceModuleClock(499);
  Deliver(Header(2));
  EXPECT_TRUE(Sounds().empty());
  AdvanceModuleClock(1);
  Deliver(Header(2));
  Deliver(Header(2));
  EXPECT_EQ(Sounds(), std::vector<uint32_t>{895});
}

class StatusQueries : public ExtMessages {
 protected:
  void SetUp() override {
    ExtMessages::SetUp();
    SetOptions(0x5A000020);  // the host's own bits around the option bits
  }
  SimPlayer AddNamed(const std::u16string& name, uint8_t side, uint8_t objectByte) {
    PlayerSpec spec;
    spec.name = name;
    spec.objectId = NewPlayerId();
    spec.side = side;
    spec.objectByte = objectByte;
    return sim->AddPlayer(spec);
  }
};

TEST_F(StatusQueries, TheReplyCarriesOptionsStatusAndTheRosterInWalkOrder) {
  AddNamed(u"Alpha", 0, 7);
  AddNamed(u"Bravo", 1, 9);
  AddNamed(u"a name far too long for the field", 0, 3);
  sim->WriteBytes(0x62F051, "the server", 11);  // status text at record offset 0

  Bytes request = Header(3);
  request.insert(request.end(), {'i', 'g', 'n', 'o', 'r', 'e', 'd'});
  Deliver(request);
  const Bytes reply = Reply();

  ASSERT_EQ(reply.size(), 126u);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), Header(3));
  EXPECT_EQ(FieldAt<uint32_t>(reply.data(), 4), 0x5A000020u);
  EXPECT_STREQ(reinterpret_cast<const char*>(reply.data() + 8), "the server");
  struct Expected {
    uint8_t side, objectByte;
    const char* name;
  };
  const Expected roster[] = {{0, 7, "Alpha"}, {1, 9, "Bravo"}, {0, 3, "a name far too "}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const uint8_t* entry = reply.data() + 72 + 18 * i;
    EXPECT_EQ(entry[0], roster[i].side);
    EXPECT_EQ(entry[1], roster[i].objectByte);
    char name[16];
    std::memcpy(name, entry + 2, 16);
    EXPECT_EQ(Bytes(name, name + 16), [&] {
      Bytes field(16, 0);
      std::memcpy(field.data(), roster[i].name, std::strlen(roster[i].name));
      return field;
    }()) << "name and zero fill";
  }
}

// The reply is built in the module's own storage: it carries every player
// whatever the host's buffer can hold, and the host's buffer gets only the
// neutral datagram, never more than its length.
TEST_F(StatusQueries, TheReplyCarriesTheWholeRosterWhateverTheHostBuffer) {
  for (int i = 0; i < 5; ++i) AddNamed(u"P" + std::u16string(1, static_cast<char16_t>(u'0' + i)), 0, 1);
  for (int32_t capacity : {4, 12, 16, 72 + 17, 72 + 18 * 2 + 17, 512}) {
    SCOPED_TRACE(capacity);
    const HookResult result = Deliver(Header(3), capacity);
    const Bytes reply = Reply();
    ASSERT_EQ(reply.size(), 162u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(reply[72 + 18 * i + 3], '0' + i) << "walk order";
    const size_t covered = capacity < 16 ? static_cast<size_t>(capacity) : 16;
    EXPECT_EQ(Bytes(result.buffer.begin(), result.buffer.begin() + covered), Prefix(Neutral(), covered));
    EXPECT_EQ(Bytes(result.buffer.begin() + covered, result.buffer.end()),
              Bytes(result.buffer.size() - covered, 0xEE))
        << "nothing but the neutral datagram in the host's buffer";
  }
}

// A query without proof may come from a forged source, so its reply
// carries at most the first 64 players of the walk, whatever the roster
// (a validated query gets the whole roster: SourceProofTest). Replies to
// queries without proof draw on a budget of 8 KB at once and 2 KB a
// second, so each case first waits until the budget holds its reply again.
TEST_F(StatusQueries, AQueryWithoutProofGetsTheFirst64PlayersAtMost) {
  struct Case {
    int players;
    size_t replySize;
  };
  const Case cases[] = {{1, 72 + 18}, {63, 72 + 18 * 63}, {64, 72 + 18 * 64}, {65, 72 + 18 * 64}, {3700, 72 + 18 * 64}};
  int added = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.players);
    for (; added < c.players; ++added) {
      const std::string name = "N" + std::to_string(added);
      AddNamed(std::u16string(name.begin(), name.end()), 0, 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(c.replySize * 1000 / 2048 + 60));
    const HookResult result = Deliver(Header(3));
    EXPECT_EQ(result.count, 4);
    uint8_t reply[70000];
    const int32_t size = hostsim::ReceiveQueued(loopback.sender, reply, sizeof reply);
    ASSERT_EQ(size, static_cast<int32_t>(c.replySize));
    const size_t last = (c.replySize - 72) / 18 - 1;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply + 72 + 18 * last + 2)),
              "N" + std::to_string(last));
  }
}

TEST_F(StatusQueries, AServerWithoutPlayersSendsNothing) {
  Deliver(Header(3));
  EXPECT_EQ(Reply(), Bytes());
}

TEST_F(StatusQueries, FindPlayerAnswersWithTheHostTextForAnExactName) {
  AddNamed(u"Alpha", 0, 7);
  AddNamed(u"Bravo", 1, 9);
  const std::string hostText = "longer than sixteen bytes";
  sim->Returns(HostFn::TextQuery, AddressOf(hostText.c_str()));

  Deliver(WithString(Header(4), "bravo"));
  EXPECT_EQ(Reply(), Bytes()) << "names are compared with their case";

  Deliver(WithString(Header(4), "Bravo"));
  Bytes expected = {0x3A, 0xF1, 0x06, 0x00, 1, 9};
  const std::string cut = hostText.substr(0, 15);
  expected.insert(expected.end(), cut.begin(), cut.end());
  expected.push_back(0);
  EXPECT_EQ(Reply(), expected);
}

TEST_F(StatusQueries, FindPlayerRefusals) {
  AddNamed(u"ABCDEFGHIJKLMNO", 0, 7);  // 15 characters
  sim->Returns(HostFn::TextQuery, 0);  // a null text counts as empty
  struct Case {
    const char* what;
    Bytes datagram;
    int32_t capacity;
    Bytes reply;
  };
  const Bytes found = {0x3A, 0xF1, 0x06, 0x00, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Case cases[] = {
      {"the name", WithString(Header(4), "ABCDEFGHIJKLMNO"), 512, found},
      {"one more character", WithString(Header(4), "ABCDEFGHIJKLMNOP"), 512, {}},
      {"no NUL, longer than a name", WithString(Header(4), "ABCDEFGHIJKLMNOPQRS", false), 512, {}},
      {"no NUL, the name at the datagram's end", WithString(Header(4), "ABCDEFGHIJKLMNO", false), 512, found},
      {"buffer too small for the answer", WithString(Header(4), "ABCDEFGHIJKLMNO"), 21, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HookResult result = Deliver(c.datagram, c.capacity);
    EXPECT_EQ(Reply(), c.reply);
    EXPECT_EQ(Bytes(result.buffer.begin() + c.capacity, result.buffer.end()),
              Bytes(result.buffer.size() - static_cast<size_t>(c.capacity), 0xEE))
        << "nothing written past the host's buffer";
  }
}

TEST_F(StatusQueries, TextForTheServersOwnPlayerIsShownHere) {
  const SimPlayer own = AddNamed(u"Host", 0, 1);
  sim->Write<uint32_t>(hostsim::Var::LocalPlayerId, own.objectId);
  Deliver(WithString(WithString(Header(8), "Host"), "hello " + std::string(60, 'x')));
  EXPECT_EQ(shown, std::vector<std::u16string>{u"hello " + std::u16string(53, u'x')});
  EXPECT_EQ(Sounds(), std::vector<uint32_t>{901});
  EXPECT_EQ(Reply(), Bytes());
}

// Anyone may send an instance texts, from whatever address it claims: all
// of them together are shown a burst of 3, then 2 a second, whichever type
// brings them, each with its sound.
TEST_F(StatusQueries, TextsAreShownABurstOfThreeThenTwoASecond) {
  const SimPlayer own = AddNamed(u"Host", 0, 1);
  sim->Write<uint32_t>(hostsim::Var::LocalPlayerId, own.objectId);
  HoldModuleClock();
  for (int i = 0; i < 10000; ++i) Deliver(WithString(Header(7), "flood"));
  EXPECT_EQ(shown.size(), 3u);
  EXPECT_EQ(Sounds(), (std::vector<uint32_t>{901, 901, 901}));

  const Bytes kinds[] = {
      WithString(Header(7), "text"),
      WithString(Header(5), "text"),
      WithString(WithString(Header(8), "Host"), "text"),
  };
  struct Step {
    uint32_t waited;  // milliseconds
    size_t shown;     // of a round of each kind three times
  };
  const Step steps[] = {{0, 0}, {499, 0}, {1, 1}, {1000, 2}, {1500, 3}, {60000, 3}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.waited);
    AdvanceModuleClock(step.waited);
    shown.clear();
    sim->ClearCalls();
    for (int round = 0; round < 3; ++round) {
      for (const Bytes& kind : kinds) DeliverFrom(other.sender, kind);
    }
    EXPECT_EQ(shown.size(), step.shown);
    EXPECT_EQ(Sounds(), std::vector<uint32_t>(step.shown, 901));
  }
}

TEST_F(StatusQueries, TextForAClientGoesToTheSourceOfItsRequests) {
  SetOptions(kRoll | kMessages);
  const SimPlayer client = AddNamed(u"Client", 0, 1);
  AddNamed(u"Nobody", 0, 2);
  Deliver(Request(9, client.objectId));  // the client's machine makes itself known

  DeliverFrom(other.sender, WithString(WithString(Header(8), "Client"), "for you"));
  EXPECT_EQ(Reply(), WithString(Header(7), "for you"));
  EXPECT_EQ(QueuedOn(other.sender), Bytes()) << "nothing back to the query tool";
  EXPECT_TRUE(shown.empty());

  // A player whose machine is not known gets nothing, and nothing is shown.
  DeliverFrom(other.sender, WithString(WithString(Header(8), "Nobody"), "for you"));
  DeliverFrom(other.sender, WithString(WithString(Header(8), "Absent"), "for you"));
  EXPECT_EQ(Reply(), Bytes());
  EXPECT_EQ(QueuedOn(other.sender), Bytes());
  EXPECT_TRUE(shown.empty());
}

// Who sees a text passed on by name: the server's own player, known by its
// id or its entity alone, sees it here; a name of 16 characters names
// nobody, whatever the host's names.
TEST_F(StatusQueries, TextForPlayerIsShownHereOnlyForTheServersOwnPlayerByName) {
  struct Case {
    const char* what;
    std::u16string ownName;
    bool byId, byEntity;
    std::string addressed;
    bool shown;
  };
  const Case cases[] = {
      {"own player, by id", u"Host", true, false, "Host", true},
      {"own player, by entity", u"Host", false, true, "Host", true},
      {"15 characters", u"ABCDEFGHIJKLMNO", true, true, "ABCDEFGHIJKLMNO", true},
      {"16 characters", u"ABCDEFGHIJKLMNO", true, true, "ABCDEFGHIJKLMNOP", false},
      {"16 characters, the host's name too", u"ABCDEFGHIJKLMNOP", true, true, "ABCDEFGHIJKLMNOP", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RestartHost();
    SetOptions(kMessages);
    const SimPlayer own = AddNamed(c.ownName, 0, 1);
    sim->Write<uint32_t>(hostsim::Var::LocalPlayerId, c.byId ? own.objectId : NewPlayerId());
    sim->Write<uint32_t>(hostsim::Var::LocalEntity, c.byEntity ? AddressOf(own.entity) : 0);
    DeliverFrom(other.sender, WithString(WithString(Header(8), c.addressed), "hello"));
    EXPECT_EQ(shown, c.shown ? std::vector<std::u16string>{u"hello"} : std::vector<std::u16string>{});
    EXPECT_EQ(Reply(), Bytes());
    EXPECT_EQ(QueuedOn(other.sender), Bytes());
  }
}

// Once the player has left and the host has given its id to a newcomer,
// texts for the newcomer do not go to the machine the old player's
// requests came from.
TEST_F(StatusQueries, TextForANewcomerUnderAnOldIdDoesNotReachTheOldMachine) {
  SetOptions(kRoll | kMessages);
  const SimPlayer old = AddNamed(u"Oldtimer", 0, 1);
  Deliver(Request(9, old.objectId));  // the old player's machine makes itself known
  DeliverFrom(other.sender, WithString(WithString(Header(8), "Oldtimer"), "before"));
  ASSERT_EQ(Reply(), WithString(Header(7), "before"));

  sim->RemovePlayer(old);
  PlayerSpec spec;
  spec.name = u"Newcomer";
  spec.objectId = old.objectId;
  sim->AddPlayer(spec);
  DeliverFrom(other.sender, WithString(WithString(Header(8), "Newcomer"), "after"));
  EXPECT_EQ(Reply(), Bytes());
  EXPECT_TRUE(shown.empty());
}

}  // namespace
