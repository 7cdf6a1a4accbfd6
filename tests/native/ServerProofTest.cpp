// The module as a client of a server that checks where requests come from:
// the trailer its requests carry, the cookie a Challenge hands it, the one
// repeat of a challenged request, and which RollDone plays the sound. The
// host's socket and its link to the server are loopback sockets; the
// server is played by the test, from the link's address, and forgers from
// other addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "TestClock.h"
#include "host/HostMemory.h"
#include "hostsim/HostSim.h"
#include "hostsim/Loopback.h"
#include "module/NoticeEntry.h"
#include "options/OptionsFile.h"
#include "protocol/ExtPacket.h"
#include "protocol/ReceiveHook.h"
#include "protocol/SourceSecret.h"

using hostsim::HostFn;
using hostsim::HostSimulator;
using Bytes = std::vector<uint8_t>;
namespace Var = hostsim::Var;

namespace {

constexpr uint32_t kPlayerId = 0x01020304;
constexpr uint32_t kLinkIndex = 2;
const Bytes kCookie = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};
const Bytes kNoCookie(8, 0);

void Append(Bytes& bytes, const Bytes& more) { bytes.insert(bytes.end(), more.begin(), more.end()); }
void AppendU32(Bytes& bytes, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
}
uint32_t U32At(const Bytes& bytes, size_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

Bytes Challenge(const Bytes& cookie, uint32_t nonce) {
  Bytes bytes = {0x3A, 0xF1, 0x0A, 0x00};
  Append(bytes, cookie);
  AppendU32(bytes, nonce);
  return bytes;
}
const Bytes kPlainRollDone = {0x3A, 0xF1, 0x02, 0x00};
Bytes EchoedRollDone(uint32_t nonce) {
  Bytes bytes = kPlainRollDone;
  Append(bytes, {0x4B, 0x56, 0x43, 0x31});
  AppendU32(bytes, nonce);
  return bytes;
}

// A request as the server receives it: its fields and its trailer.
struct SentRequest {
  Bytes fields;
  Bytes magic;
  Bytes cookie;
  uint32_t nonce = 0;
};

class ServerProof : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ModuleReadsTestClock());
    sim = &HostSimulator::Start();
    sim->SetServer(false);
    sim->Write<uint32_t>(Var::OptionFlags, 0x08);
    sim->Write<uint32_t>(Var::LocalPlayerId, kPlayerId);
    HotkeyTable[HotkeySlot::TrapKey] = 0x9C;
    // Every test starts with the sound's whole allowance.
    AdvanceModuleClock(10000);
    ASSERT_TRUE(hostsim::OpenLoopback(&host));
    LinkTo(host);
    ASSERT_TRUE(hostsim::OpenLoopback(&forger, 77));
  }
  void TearDown() override {
    ReleaseModuleClock();
    hostsim::CloseLoopback(&host);
    hostsim::CloseLoopback(&forger);
    for (auto& other : others) hostsim::CloseLoopback(&other);
  }

  // The host's link: its socket is the host's (the receiver, read through
  // the hook), its address the server's socket (the pair's sender).
  void LinkTo(const hostsim::Loopback& server) {
    sim->AddLink(kLinkIndex, host.receiver, server.senderAddress);
    sim->Write<uint32_t>(Var::LinkIndex, kLinkIndex);
  }

  int32_t RollByKey() { return OnLibraryNotice(417, 0x0200 | 26, 0, 0); }
  int32_t PlaceTrap() { return OnLibraryNotice(417, 0x0200 | 0x9C, 0, 0); }

  // What the server received since the last look.
  std::vector<SentRequest> AtServer(const hostsim::Loopback& server) {
    std::vector<SentRequest> requests;
    uint8_t buffer[256];
    for (int32_t count; (count = hostsim::ReceiveQueued(server.sender, buffer, sizeof buffer)) >= 0;) {
      const Bytes bytes(buffer, buffer + count);
      SentRequest request;
      if (bytes.size() < 16) {
        request.fields = bytes;
      } else {
        const size_t trailer = bytes.size() - 16;
        request.fields.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(trailer));
        request.magic.assign(bytes.begin() + static_cast<std::ptrdiff_t>(trailer),
                             bytes.begin() + static_cast<std::ptrdiff_t>(trailer + 4));
        request.cookie.assign(bytes.begin() + static_cast<std::ptrdiff_t>(trailer + 4),
                              bytes.begin() + static_cast<std::ptrdiff_t>(trailer + 12));
        request.nonce = U32At(bytes, trailer + 12);
      }
      requests.push_back(request);
    }
    return requests;
  }
  std::vector<SentRequest> AtServer() { return AtServer(host); }

  // The one request the server received since the last look.
  SentRequest OneAtServer() {
    const std::vector<SentRequest> requests = AtServer();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? SentRequest{} : requests.front();
  }

  // Sends the datagram from socket to the host and lets the hook read it.
  void DeliverFrom(uint32_t socket, const Bytes& datagram) {
    ASSERT_TRUE(hostsim::SendFromTo(socket, host.receiverAddress, datagram.data(), datagram.size()));
    uint8_t buffer[512];
    uint8_t from[16];
    int32_t fromLength = sizeof from;
    ASSERT_EQ(ReceiveHook(host.receiver, buffer, sizeof buffer, 0, from, &fromLength),
              static_cast<int32_t>(datagram.size()));
    ASSERT_EQ(std::memcmp(buffer, NeutralPacket, 16), 0);
  }
  void FromServer(const Bytes& datagram) { DeliverFrom(host.sender, datagram); }

  // Whether the roll's sound played for the datagram.
  bool SoundFor(uint32_t socket, const Bytes& datagram) {
    sim->ClearCalls();
    DeliverFrom(socket, datagram);
    return !sim->CallsTo(HostFn::PlaySound).empty();
  }

  // A request that the server has answered with a challenge, and the repeat.
  void TakePart() {
    RollByKey();
    FromServer(Challenge(kCookie, OneAtServer().nonce));
    AtServer();
  }

  HostSimulator* sim = nullptr;
  hostsim::Loopback host;
  hostsim::Loopback forger;
  std::vector<hostsim::Loopback> others;
};

TEST_F(ServerProof, RequestsCarryTheTrailerAndFreshNonces) {
  EXPECT_EQ(RollByKey(), 5);
  const SentRequest roll = OneAtServer();
  EXPECT_EQ(roll.fields, (Bytes{0x3A, 0xF1, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 0x11}));
  EXPECT_EQ(roll.magic, (Bytes{0x4B, 0x56, 0x43, 0x31}));
  EXPECT_EQ(roll.cookie, kNoCookie) << "no cookie yet: the trailer asks for one";

  PlaceTrap();
  const SentRequest trap = OneAtServer();
  EXPECT_EQ(trap.fields, (Bytes{0x3A, 0xF1, 0x09, 0x00, 0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(trap.magic, roll.magic);
  EXPECT_EQ(trap.cookie, kNoCookie);

  // The nonces do not repeat, and do not count up in plain sight.
  std::vector<uint32_t> nonces = {roll.nonce, trap.nonce};
  for (int i = 0; i < 30; ++i) {
    RollByKey();
    nonces.push_back(OneAtServer().nonce);
  }
  for (size_t i = 1; i < nonces.size(); ++i) {
    EXPECT_NE(nonces[i], nonces[i - 1]);
    EXPECT_NE(nonces[i] - nonces[i - 1], 1u);
  }
  std::sort(nonces.begin(), nonces.end());
  EXPECT_EQ(std::unique(nonces.begin(), nonces.end()), nonces.end());
}

TEST_F(ServerProof, AChallengeForTheLastRequestBringsOneRepeatAndTheCookieForTheNextOnes) {
  RollByKey();
  const SentRequest first = OneAtServer();
  FromServer(Challenge(kCookie, first.nonce));
  const SentRequest repeat = OneAtServer();
  EXPECT_EQ(repeat.fields, first.fields);
  EXPECT_EQ(repeat.cookie, kCookie);
  EXPECT_EQ(repeat.nonce, first.nonce) << "the same request again";

  // Once only: the repeat challenged again is not sent a third time.
  const Bytes renewed = {0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8};
  FromServer(Challenge(renewed, first.nonce));
  EXPECT_TRUE(AtServer().empty());

  // The next requests carry the cookie last handed out.
  PlaceTrap();
  const SentRequest trap = OneAtServer();
  EXPECT_EQ(trap.cookie, renewed);
  EXPECT_NE(trap.nonce, first.nonce);
}

// A cookie is good for 30 to 60 seconds after the server handed it out.
// A Challenge for a request that went out with a cookie younger than 25
// seconds renews the cookie of a request that was carried out: it is not
// repeated. With one of 60 seconds or more the request was refused, and is
// repeated once. Between the two, a roll is repeated unless its RollDone
// came; a trap request is not, so that no trap is placed twice. The clock
// is held, so that each cookie's age is the case's to the millisecond.
TEST_F(ServerProof, AChallengeBringsARepeatOnlyWhenTheRequestWasRefused) {
  HoldModuleClock();
  TakePart();
  const Bytes renewed = {0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8};
  struct Case {
    const char* what;
    bool trap;
    uint32_t age;  // of the cookie when the request goes out, ms
    bool rollDoneFirst;
    bool repeated;
  };
  const Case cases[] = {
      {"roll, a cookie of 1 s", false, 1000, false, false},
      {"roll, a cookie of 24.999 s", false, 24999, false, false},
      {"roll, a cookie of 25 s", false, 25000, false, true},
      {"roll, a cookie of 45 s, its RollDone first", false, 45000, true, false},
      {"roll, a cookie of 59.999 s", false, 59999, false, true},
      {"roll, a cookie of 60 s", false, 60000, false, true},
      {"trap, a cookie of 1 s", true, 1000, false, false},
      {"trap, a cookie of 25 s", true, 25000, false, false},
      {"trap, a cookie of 59.999 s", true, 59999, false, false},
      {"trap, a cookie of 60 s", true, 60000, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A cookie handed out now, as the answer to a roll.
    RollByKey();
    FromServer(Challenge(kCookie, OneAtServer().nonce));
    AtServer();
    AdvanceModuleClock(c.age);
    if (c.trap) {
      PlaceTrap();
    } else {
      RollByKey();
    }
    const SentRequest request = OneAtServer();
    EXPECT_EQ(request.cookie, kCookie);
    if (c.rollDoneFirst) FromServer(EchoedRollDone(request.nonce));
    FromServer(Challenge(renewed, request.nonce));
    const std::vector<SentRequest> repeats = AtServer();
    if (c.repeated) {
      ASSERT_EQ(repeats.size(), 1u);
      EXPECT_EQ(repeats[0].fields, request.fields);
      EXPECT_EQ(repeats[0].cookie, renewed);
    } else {
      EXPECT_TRUE(repeats.empty());
    }
    // Either way the next request carries the cookie the challenge brought.
    PlaceTrap();
    EXPECT_EQ(OneAtServer().cookie, renewed);
    AdvanceModuleClock(1000);
  }
}

TEST_F(ServerProof, OnlyTheLastRequestIsRepeated) {
  RollByKey();
  const uint32_t older = OneAtServer().nonce;
  PlaceTrap();
  const uint32_t last = OneAtServer().nonce;
  FromServer(Challenge(kCookie, older));
  EXPECT_TRUE(AtServer().empty()) << "an older request is not sent again";
  FromServer(Challenge(kCookie, last));
  const SentRequest repeat = OneAtServer();
  EXPECT_EQ(repeat.fields, (Bytes{0x3A, 0xF1, 0x09, 0x00, 0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(repeat.cookie, kCookie);
}

// A challenge that is not the server's answer to one of this client's
// requests changes nothing: no repeat, no cookie taken, and plain
// RollDones still count.
TEST_F(ServerProof, ChallengesThatAnswerNoRequestOfThisClientAreIgnored) {
  others.emplace_back();
  ASSERT_TRUE(hostsim::OpenLoopback(&others.back()));  // the server's address, another port
  const uint32_t samePlaceOtherPort = others.back().sender;
  struct Case {
    const char* what;
    uint32_t socket;
    bool otherNonce;
    size_t size;
  };
  const Case cases[] = {
      {"from another address", forger.sender, false, 16},
      {"from the server's address, another port", samePlaceOtherPort, false, 16},
      {"from the server, naming no request", host.sender, true, 16},
      {"from the server, cut short", host.sender, false, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RollByKey();
    const uint32_t nonce = OneAtServer().nonce;
    Bytes challenge = Challenge(kCookie, c.otherNonce ? nonce ^ 0x5A5A5A5Au : nonce);
    challenge.resize(c.size);
    DeliverFrom(c.socket, challenge);
    EXPECT_TRUE(AtServer().empty()) << "no repeat";
    PlaceTrap();
    EXPECT_EQ(OneAtServer().cookie, kNoCookie);
    EXPECT_TRUE(SoundFor(forger.sender, kPlainRollDone)) << "the server has still shown nothing";
    AdvanceModuleClock(1000);
  }
}

// Before the server shows that it takes part, a plain RollDone plays the
// sound as from any server; afterwards only one that echoes a roll still
// unanswered does, once, and only from the server.
TEST_F(ServerProof, WhichRollDonePlaysTheSound) {
  EXPECT_TRUE(SoundFor(forger.sender, kPlainRollDone)) << "an old server's answer";
  EXPECT_TRUE(SoundFor(host.sender, kPlainRollDone));
  AdvanceModuleClock(10000);

  TakePart();
  RollByKey();
  const uint32_t roll = OneAtServer().nonce;
  PlaceTrap();
  const uint32_t trap = OneAtServer().nonce;
  struct Case {
    const char* what;
    uint32_t socket;
    Bytes datagram;
    bool sound;
  };
  const Case cases[] = {
      {"plain, from the server", host.sender, kPlainRollDone, false},
      {"echoing the roll, from another address", forger.sender, EchoedRollDone(roll), false},
      {"echoing a nonce never sent", host.sender, EchoedRollDone(roll + 1), false},
      {"echoing the trap request, which has no RollDone", host.sender, EchoedRollDone(trap), false},
      {"echoing the roll, from the server", host.sender, EchoedRollDone(roll), true},
      {"the same again", host.sender, EchoedRollDone(roll), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SoundFor(c.socket, c.datagram), c.sound);
  }
}

TEST_F(ServerProof, AnEchoedRollDoneShowsThatTheServerTakesPart) {
  RollByKey();
  const uint32_t nonce = OneAtServer().nonce;
  EXPECT_FALSE(SoundFor(forger.sender, EchoedRollDone(nonce))) << "an echo only from the server";
  EXPECT_TRUE(SoundFor(forger.sender, kPlainRollDone));
  EXPECT_TRUE(SoundFor(host.sender, EchoedRollDone(nonce)));
  EXPECT_FALSE(SoundFor(host.sender, kPlainRollDone));
}

// What the client knows belongs to the server it learnt it from: a link to
// another server starts with no cookie and takes plain RollDones again.
TEST_F(ServerProof, ALinkToAnotherServerStartsAfresh) {
  TakePart();
  EXPECT_FALSE(SoundFor(forger.sender, kPlainRollDone));

  others.emplace_back();
  ASSERT_TRUE(hostsim::OpenLoopback(&others.back(), 78));
  const hostsim::Loopback& oldServer = others.back();
  LinkTo(oldServer);
  RollByKey();
  EXPECT_EQ(AtServer(oldServer).at(0).cookie, kNoCookie);
  EXPECT_TRUE(SoundFor(oldServer.sender, kPlainRollDone));
  // A challenge from the first server names nothing sent to this one.
  FromServer(Challenge(kCookie, 1));
  EXPECT_TRUE(AtServer().empty());
  EXPECT_TRUE(AtServer(oldServer).empty());
}

// The module on both ends, as two machines would run it: the client's
// first roll is challenged by the server, sent once more with the cookie,
// rolled, and confirmed by a RollDone that echoes it; the next roll goes
// through at once.
TEST_F(ServerProof, AClientsFirstRollGoesThroughTheServersChallenge) {
  ASSERT_TRUE(DrawSourceSecret());
  constexpr uint32_t kServerOwnId = 0x0A0A0A0A;
  hostsim::PlayerSpec spec;
  spec.objectId = kPlayerId;
  const hostsim::SimPlayer player = sim->AddPlayer(spec);
  uint8_t* first = sim->AddItem(player, {});
  sim->AddItem(player, {});
  sim->SetWielded(player, first);
  // The one simulated host is the client or the server by turns.
  const auto asClient = [&] {
    sim->SetServer(false);
    sim->Write<uint32_t>(Var::LocalPlayerId, kPlayerId);
  };
  const auto asServer = [&] {
    sim->SetServer(true);
    sim->Write<uint32_t>(Var::LocalPlayerId, kServerOwnId);
  };
  // A datagram waiting on the socket, read through the hook.
  const auto hookReads = [&](uint32_t socket) {
    uint8_t buffer[512];
    uint8_t from[16];
    int32_t fromLength = sizeof from;
    sim->ClearCalls();
    return ReceiveHook(socket, buffer, sizeof buffer, 0, from, &fromLength);
  };
  const auto wielded = [&] { return PointerAt(player.character, hostsim::Layout::kCharacterWielded); };

  for (int roll = 0; roll < 2; ++roll) {
    SCOPED_TRACE(roll == 0 ? "first roll" : "second roll");
    const uint8_t* before = wielded();
    asClient();
    OnLibraryNotice(417, 0x0200 | (roll == 0 ? 26 : 27), 0, 0);  // forward, then back
    asServer();
    EXPECT_EQ(hookReads(host.sender), 25);
    if (roll == 0) {
      EXPECT_EQ(wielded(), before) << "challenged, not rolled";
      asClient();
      EXPECT_EQ(hookReads(host.receiver), 16) << "the challenge";
      asServer();
      EXPECT_EQ(hookReads(host.sender), 25) << "the request once more";
    }
    EXPECT_NE(wielded(), before);
    asClient();
    EXPECT_EQ(hookReads(host.receiver), 12) << "a RollDone with the echo";
    EXPECT_EQ(sim->CallsTo(HostFn::PlaySound).size(), 1u);
    EXPECT_EQ(hostsim::ReceiveQueued(host.receiver, nullptr, 0), -1) << "nothing more";
  }
}

}  // namespace
