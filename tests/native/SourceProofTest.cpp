// Proof of source addresses on the server, through the receive hook over
// real loopback UDP: the challenge of a request whose cookie is not valid,
// the echo of a validated one, the allowances that keep validated sources
// apart from forged traffic, the budget of bytes sent to unvalidated
// sources, and which source a player belongs to. The server's state lasts
// as long as the process, and the module's clock is this program's own
// (the platform's clock library gives way to the definition below), so
// that cookie slots of 30 seconds and refills pass at once.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/HostMemory.h"
#include "hostsim/HostSim.h"
#include "hostsim/Loopback.h"
#include "module/ModuleAttach.h"
#include "protocol/ChallengeAllowance.h"
#include "protocol/ExtPacket.h"
#include "protocol/ReceiveHook.h"
#include "protocol/ReplyRateLimit.h"
#include "protocol/SipHash.h"
#include "protocol/StatusReplyStorage.h"

using hostsim::HostFn;
using hostsim::HostSimulator;
using hostsim::Loopback;
using Bytes = std::vector<uint8_t>;

namespace {

uint32_t g_now = 0x40000000u;

}  // namespace

// The module's clock in this program.
uint32_t PlatformMilliseconds() { return g_now; }

namespace {

void Advance(uint32_t milliseconds) { g_now += milliseconds; }

// Past a whole refill of every allowance, challenges and the byte budget
// included.
inline constexpr uint32_t kAllRefilled = 60000;
inline constexpr uint32_t kSlot = 30000;

using Cookie = std::array<uint8_t, 8>;
inline constexpr Cookie kZeroCookie = {};

Bytes Header(uint16_t type) { return {0x3A, 0xF1, static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8)}; }

Bytes WithU32(Bytes bytes, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
  return bytes;
}

Bytes WithString(Bytes bytes, const std::string& text) {
  bytes.insert(bytes.end(), text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

Bytes StatusQuery() { return Header(3); }
Bytes FindPlayer(const std::string& name) { return WithString(Header(4), name); }
Bytes TextForPlayer(const std::string& name, const std::string& text) {
  return WithString(WithString(Header(8), name), text);
}
Bytes RollRequest(uint32_t playerId, uint8_t flags = 0x11) {
  Bytes bytes = WithU32(Header(0), playerId);
  bytes.push_back(flags);
  return bytes;
}
Bytes TrapRequest(uint32_t playerId) { return WithU32(Header(9), playerId); }

Bytes WithTrailer(Bytes request, const Cookie& cookie, uint32_t nonce) {
  request.insert(request.end(), {0x4B, 0x56, 0x43, 0x31});
  request.insert(request.end(), cookie.begin(), cookie.end());
  return WithU32(request, nonce);
}

Bytes Echo(uint32_t nonce) { return WithU32({0x4B, 0x56, 0x43, 0x31}, nonce); }

bool EndsWith(const Bytes& bytes, const Bytes& tail) {
  return bytes.size() >= tail.size() && std::equal(tail.begin(), tail.end(), bytes.end() - tail.size());
}

// The 16 bytes of a challenge for nonce, whatever its cookie.
bool IsChallengeFor(const Bytes& reply, uint32_t nonce) {
  if (reply.size() != 16 || !std::equal(reply.begin(), reply.begin() + 4, Header(10).begin())) return false;
  return EndsWith(reply, WithU32({}, nonce));
}

Cookie CookieOf(const Bytes& challenge) {
  Cookie cookie{};
  std::memcpy(cookie.data(), challenge.data() + 4, 8);
  return cookie;
}

// A query tool or client at 127.0.0.octet; the server reads its datagrams
// on the pair's receiver and answers the pair's sender.
class Source {
 public:
  explicit Source(uint8_t octet) { EXPECT_TRUE(hostsim::OpenLoopback(&pair_, octet)); }
  // A source at any loopback address, 127.x.y.z in host byte order.
  struct At {
    uint32_t address;
  };
  explicit Source(At at) { EXPECT_TRUE(hostsim::OpenLoopbackFrom(&pair_, at.address)); }
  ~Source() { hostsim::CloseLoopback(&pair_); }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // The server receives the datagram through the hook, with a buffer of
  // capacity bytes; everything that came back to the source.
  std::vector<Bytes> Send(const Bytes& datagram, int32_t capacity = 2048) {
    EXPECT_TRUE(hostsim::SendToReceiver(pair_, datagram.data(), datagram.size()));
    std::vector<uint8_t> buffer(static_cast<size_t>(capacity));
    uint8_t from[16];
    int32_t fromLength = 16;
    EXPECT_EQ(ReceiveHook(pair_.receiver, buffer.data(), capacity, 0, from, &fromLength),
              static_cast<int32_t>(datagram.size()));
    return Queued();
  }

  std::vector<Bytes> Queued() {
    std::vector<Bytes> replies;
    std::vector<uint8_t> reply(70000);
    for (int32_t size; (size = hostsim::ReceiveQueued(pair_.sender, reply.data(), reply.size())) >= 0;)
      replies.emplace_back(reply.begin(), reply.begin() + size);
    return replies;
  }

  // The cookie that a challenge hands out now.
  Cookie AskCookie() {
    const std::vector<Bytes> replies = Send(WithTrailer(StatusQuery(), kZeroCookie, 0xC0C0));
    EXPECT_EQ(replies.size(), 1u);
    if (replies.size() != 1 || !IsChallengeFor(replies[0], 0xC0C0)) {
      ADD_FAILURE() << "no challenge";
      return kZeroCookie;
    }
    return CookieOf(replies[0]);
  }

  const Loopback& pair() const { return pair_; }

  // The source as the server sees it.
  SenderAddress address() const {
    SenderAddress source{};
    EXPECT_TRUE(ReadIPv4SocketAddress(pair_.senderAddress, &source));
    return source;
  }

 private:
  Loopback pair_;
};

// Source addresses are not reused between tests, so that none draws on an
// allowance that an earlier test spent.
uint8_t NewOctet() {
  static uint32_t next = 2;
  EXPECT_LT(next, 255u) << "out of loopback addresses";
  return static_cast<uint8_t>(next++);
}

uint32_t NewPlayerId() {
  static uint32_t next = 7000;
  return next++;
}

class SourceProof : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = &HostSimulator::Start();
    static const bool attached = AttachModule();
    ASSERT_TRUE(attached);
    sim = &HostSimulator::Start();
    sim->SetServer(true);
    sim->Write<uint32_t>(hostsim::Var::OptionFlags, 0x28);
    Advance(kAllRefilled);
  }

  Source& NewSource() {
    sources.push_back(std::make_unique<Source>(NewOctet()));
    return *sources.back();
  }

  // A source at 127.0.network.host, another port each time: several at
  // one address are one machine's ports.
  Source& NewSourceAt(uint8_t network, uint8_t host) {
    sources.push_back(std::make_unique<Source>(Source::At{0x7F000000u | network << 8 | host}));
    return *sources.back();
  }

  // A named player with two weapons, the first wielded.
  hostsim::SimPlayer AddPlayer(const std::u16string& name, uint32_t id) {
    hostsim::PlayerSpec spec;
    spec.name = name;
    spec.objectId = id;
    const hostsim::SimPlayer player = sim->AddPlayer(spec);
    sim->SetWielded(player, sim->AddItem(player, {}));
    sim->AddItem(player, {});
    sim->AddItem(player, {3, 108, 17, true, true});  // a trap
    return player;
  }

  size_t Rolls() const { return sim->CallsTo(HostFn::Wield).size(); }
  size_t Traps() const { return sim->CallsTo(HostFn::PlaceTrap).size(); }
  size_t Walks() const { return sim->CallsTo(HostFn::FirstPlayer).size(); }

  HostSimulator* sim = nullptr;
  std::deque<std::unique_ptr<Source>> sources;
};

// SipHash-2-4's published vectors: key 00..0f, messages 00..n-1.
TEST(SipHash, GivesThePublishedVectors) {
  const uint64_t vectors[64] = {
      0x726fdb47dd0e0e31, 0x74f839c593dc67fd, 0x0d6c8009d9a94f5a, 0x85676696d7fb7e2d, 0xcf2794e0277187b7,
      0x18765564cd99a68d, 0xcbc9466e58fee3ce, 0xab0200f58b01d137, 0x93f5f5799a932462, 0x9e0082df0ba9e4b0,
      0x7a5dbbc594ddb9f3, 0xf4b32f46226bada7, 0x751e8fbc860ee5fb, 0x14ea5627c0843d90, 0xf723ca908e7af2ee,
      0xa129ca6149be45e5, 0x3f2acc7f57c29bdb, 0x699ae9f52cbe4794, 0x4bc1b3f0968dd39c, 0xbb6dc91da77961bd,
      0xbed65cf21aa2ee98, 0xd0f2cbb02e3b67c7, 0x93536795e3a33e88, 0xa80c038ccd5ccec8, 0xb8ad50c6f649af94,
      0xbce192de8a85b8ea, 0x17d835b85bbb15f3, 0x2f2e6163076bcfad, 0xde4daaaca71dc9a5, 0xa6a2506687956571,
      0xad87a3535c49ef28, 0x32d892fad841c342, 0x7127512f72f27cce, 0xa7f32346f95978e3, 0x12e0b01abb051238,
      0x15e034d40fa197ae, 0x314dffbe0815a3b4, 0x027990f029623981, 0xcadcd4e59ef40c4d, 0x9abfd8766a33735c,
      0x0e3ea96b5304a7d0, 0xad0c42d6fc585992, 0x187306c89bc215a9, 0xd4a60abcf3792b95, 0xf935451de4f21df2,
      0xa9538f0419755787, 0xdb9acddff56ca510, 0xd06c98cd5c0975eb, 0xe612a3cb9ecba951, 0xc766e62cfcadaf96,
      0xee64435a9752fe72, 0xa192d576b245165a, 0x0a8787bf8ecb74b2, 0x81b3e73d20b49b6f, 0x7fa8220ba3b2ecea,
      0x245731c13ca42499, 0xb78dbfaf3a8d83bd, 0xea1ad565322a1a0b, 0x60e61c23a3795013, 0x6606d7e446282b93,
      0x6ca4ecb15c5f91e1, 0x9f626da15c9625f3, 0xe51b38608ef25f57, 0x958a324ceb064572,
  };
  uint8_t key[16];
  uint8_t message[64];
  for (uint8_t i = 0; i < 64; ++i) {
    if (i < 16) key[i] = i;
    message[i] = i;
  }
  for (uint32_t n = 0; n < 64; ++n) EXPECT_EQ(SipHash24(key, message, n), vectors[n]) << n << " bytes";
}

// HalfSipHash-2-4's published vectors with a 32-bit result: key 00..07,
// messages 00..n-1. The sets' hash, HalfSipHash-1-3, runs the same code
// with fewer rounds.
TEST(SipHash, HalfSipHashGivesThePublishedVectors) {
  const uint32_t vectors[] = {
      0x5b9f35a9, 0xb85a4727, 0x03a662fa, 0x04e7fe8a, 0x89466e2a, 0x69b6fac5, 0x23fc6358, 0xc563cf8b,
      0x8f84b8d0, 0x79e706f8, 0x3479b094, 0x50300808, 0x2f87f057, 0xff63e677, 0x7cf8ffd6, 0x972bfe74,
      0x84acb5d9, 0x5b6474c4, 0x9b8d5b46, 0x87e3ef7b, 0x45104de3, 0xb3623f61, 0xfe67f370,
  };
  const uint8_t key[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  uint8_t message[sizeof vectors / sizeof vectors[0]];
  for (uint8_t i = 0; i < sizeof message; ++i) message[i] = i;
  for (uint32_t n = 0; n < sizeof message; ++n) EXPECT_EQ(HalfSipHash24(key, message, n), vectors[n]) << n << " bytes";
  // The one-word form gives what the general one gives for four bytes.
  for (uint32_t word : {0u, 0x03020100u, 0x0100007Fu, 0xFFFFFFFFu}) {
    uint8_t bytes[4];
    std::memcpy(bytes, &word, 4);
    EXPECT_EQ(HalfSipHash13OfWord(key, word), HalfSipHash13(key, bytes, 4)) << word;
  }
}

// Every request type that takes part, with each kind of cookie that is
// not the source's current one, gets one 16-byte challenge with its
// nonce, smaller than the request, and nothing else: no reply, no roll,
// no trap, no text passed on.
TEST_F(SourceProof, ACookieThatIsNotValidGetsOneChallengeAndNothingElse) {
  const uint32_t id = NewPlayerId();
  AddPlayer(u"Target", id);
  Source& client = NewSource();
  ASSERT_EQ(client.Send(TrapRequest(id)).size(), 0u) << "the player's machine makes itself known";
  Source& tool = NewSource();
  Source& other = NewSource();
  const Cookie othersCookie = other.AskCookie();
  Advance(2 * kSlot + 1);
  const Cookie stale = tool.AskCookie();
  Advance(2 * kSlot + 1);
  Cookie forged = tool.AskCookie();
  forged[3] ^= 0x40;
  // The tool's current cookie, right in its first four bytes and wrong in
  // its last four: every byte counts.
  Cookie secondHalfWrong = tool.AskCookie();
  secondHalfWrong[6] ^= 0x01;

  const std::vector<std::pair<const char*, Bytes>> requests = {
      {"StatusQuery", StatusQuery()},
      {"FindPlayer", FindPlayer("Target")},
      {"TextForPlayer", TextForPlayer("Target", "hello")},
      {"RollRequest", RollRequest(id)},
      {"TrapRequest", TrapRequest(id)},
  };
  const std::vector<std::pair<const char*, Cookie>> cookies = {
      {"zeros", kZeroCookie},
      {"stale", stale},
      {"forged", forged},
      {"right in its first half only", secondHalfWrong},
      {"another address's", othersCookie}};
  uint32_t nonce = 0x11110000;
  for (const auto& [type, request] : requests) {
    for (const auto& [kind, cookie] : cookies) {
      SCOPED_TRACE(std::string(type) + ", cookie " + kind);
      sim->ClearCalls();
      const Bytes datagram = WithTrailer(request, cookie, ++nonce);
      const std::vector<Bytes> replies = tool.Send(datagram);
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_TRUE(IsChallengeFor(replies[0], nonce));
      EXPECT_LT(replies[0].size(), datagram.size());
      EXPECT_EQ(Rolls() + Traps(), 0u);
      EXPECT_TRUE(sim->CallsTo(HostFn::ShowMessage).empty());
      EXPECT_TRUE(client.Queued().empty()) << "nothing passed on to the player";
    }
  }
}

// The gates come first: a query to a client or with messages off, a
// request with weapon roll off or naming no client's player, gets no
// challenge either.
TEST_F(SourceProof, ARequestStoppedByItsGatesIsNotChallenged) {
  const uint32_t id = NewPlayerId();
  AddPlayer(u"Gated", id);
  Source& tool = NewSource();
  struct Case {
    const char* what;
    bool server;
    uint32_t options;
    Bytes request;
  };
  const Case cases[] = {
      {"a status query to a client", false, 0x28, StatusQuery()},
      {"a lookup with messages off", true, 0x08, FindPlayer("Gated")},
      {"a text with messages off", true, 0x08, TextForPlayer("Gated", "x")},
      {"a roll with weapon roll off", true, 0x20, RollRequest(id)},
      {"a trap to a client", false, 0x28, TrapRequest(id)},
      {"a roll naming nobody", true, 0x28, RollRequest(id + 100000)},
      {"a trap naming a thing", true, 0x28, TrapRequest(0x51)},
  };
  sim->AddObject(0x51);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim->SetServer(c.server);
    sim->Write<uint32_t>(hostsim::Var::OptionFlags, c.options);
    EXPECT_TRUE(tool.Send(WithTrailer(c.request, kZeroCookie, 5)).empty());
  }
}

// With the cookie of its challenge a request is served, and its reply ends
// with the echo of its nonce: the status reply 72 + 18 n + 8 bytes,
// PlayerFound 30 bytes even when the host's buffer holds fewer, RollDone
// 12. A cookie is taken in its own slot and the next; past that the
// request is challenged again.
TEST_F(SourceProof, AValidCookieIsServedWithTheEchoInItsSlotAndTheNext) {
  const uint32_t id = NewPlayerId();
  AddPlayer(u"Echoed", id);
  AddPlayer(u"Second", NewPlayerId());
  Source& tool = NewSource();
  Source& client = NewSource();
  Cookie cookie = tool.AskCookie();

  std::vector<Bytes> replies = tool.Send(WithTrailer(StatusQuery(), cookie, 0xA1));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].size(), 72u + 18 * 2 + 8);
  EXPECT_TRUE(EndsWith(replies[0], Echo(0xA1)));
  EXPECT_EQ(replies[0][2], 3);

  const Bytes lookup = WithTrailer(FindPlayer("Echoed"), cookie, 0xA2);
  replies = tool.Send(lookup, static_cast<int32_t>(lookup.size()));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].size(), 30u);
  EXPECT_EQ(replies[0][2], 6);
  EXPECT_TRUE(EndsWith(replies[0], Echo(0xA2)));

  const Cookie clientCookie = client.AskCookie();
  replies = client.Send(WithTrailer(RollRequest(id), clientCookie, 0xA3));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], Bytes({0x3A, 0xF1, 0x02, 0x00, 0x4B, 0x56, 0x43, 0x31, 0xA3, 0, 0, 0}));

  // Into the next slot: still served, with the current cookie besides,
  // after the reply.
  Advance(kSlot);
  replies = tool.Send(WithTrailer(StatusQuery(), cookie, 0xA4));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(EndsWith(replies[0], Echo(0xA4)));
  EXPECT_TRUE(IsChallengeFor(replies[1], 0xA4));
  const Cookie renewed = CookieOf(replies[1]);
  EXPECT_NE(renewed, cookie);
  replies = tool.Send(WithTrailer(StatusQuery(), renewed, 0xA5));
  ASSERT_EQ(replies.size(), 1u) << "the renewed cookie is current: no second renewal";
  EXPECT_TRUE(EndsWith(replies[0], Echo(0xA5)));

  // Two slots on, the first cookie is stale.
  Advance(kSlot);
  replies = tool.Send(WithTrailer(StatusQuery(), cookie, 0xA6));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(IsChallengeFor(replies[0], 0xA6));
}

// The module's clock wraps after 49.7 days, cutting its last slot short;
// slot 0 follows it, and there a cookie of that last slot is still taken
// and renewed, as in any other next slot.
TEST_F(SourceProof, ACookieOfTheSlotBeforeTheClockWrapsIsTakenInTheNext) {
  AddPlayer(u"Wrapped", NewPlayerId());
  Source& tool = NewSource();
  g_now = 0xFFFFFFFFu - 1000;
  const Cookie cookie = tool.AskCookie();
  Advance(2000);
  ASSERT_LT(g_now, kSlot) << "past the wrap";
  std::vector<Bytes> replies = tool.Send(WithTrailer(StatusQuery(), cookie, 0x57));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(EndsWith(replies[0], Echo(0x57)));
  EXPECT_TRUE(IsChallengeFor(replies[1], 0x57));
  replies = tool.Send(WithTrailer(StatusQuery(), CookieOf(replies[1]), 0x58));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(EndsWith(replies[0], Echo(0x58)));
}

// Requests without a trailer are those of peers that predate the proof:
// answered exactly as before, without the echo; so is a request whose
// strings end inside where the trailer would be.
TEST_F(SourceProof, RequestsWithoutATrailerGetTheReplyOfBefore) {
  AddPlayer(u"Plain", NewPlayerId());
  Source& tool = NewSource();
  std::vector<Bytes> replies = tool.Send(StatusQuery());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].size(), 72u + 18);
  replies = tool.Send(FindPlayer("Plain"));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].size(), 22u);
  // The magic at the end, but the name runs into it: a legacy lookup of a
  // name nobody has.
  Bytes unterminated = Header(4);
  const Bytes tail = WithTrailer({}, kZeroCookie, 1);
  unterminated.insert(unterminated.end(), {'P', 'l'});
  unterminated.insert(unterminated.end(), tail.begin(), tail.end());
  EXPECT_TRUE(tool.Send(unterminated).empty());
  // Bytes after a status query's header that do not begin with the magic.
  Bytes padded = WithTrailer(StatusQuery(), kZeroCookie, 1);
  padded[4] = 'X';
  replies = tool.Send(padded);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].size(), 72u + 18);
}

// A request that acts, with the previous slot's cookie, is carried out
// once, its reply (a roll's RollDone) first, and then renews the cookie
// (outside the challenges' allowance: the source's own share is spent
// here); the next request with the
// renewed cookie is carried out with no renewal.
TEST_F(SourceProof, ARequestThatActsWithTheLastSlotsCookieIsCarriedOutAndRenewed) {
  const uint32_t id = NewPlayerId();
  AddPlayer(u"Actor", id);
  Source& client = NewSource();
  Source& tool = NewSource();
  const Cookie clientCookie = client.AskCookie();
  ASSERT_EQ(client.Send(WithTrailer(TrapRequest(id), clientCookie, 1)).size(), 0u);
  ASSERT_EQ(Traps(), 1u) << "bound";
  struct Case {
    const char* what;
    Source* source;
    std::function<Bytes()> request;
    std::function<size_t()> done;
    size_t replies;  // before the renewal
  };
  const Case cases[] = {
      {"RollRequest", &client, [&] { return RollRequest(id); }, [&] { return Rolls(); }, 1},
      {"TrapRequest", &client, [&] { return TrapRequest(id); }, [&] { return Traps(); }, 0},
      {"TextForPlayer", &tool, [&] { return TextForPlayer("Actor", "hi"); },
       [&] { return client.Queued().size(); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Advance(kAllRefilled);
    const Cookie cookie = c.source->AskCookie();
    Advance(kSlot);
    for (int i = 0; i < 810; ++i) c.source->Send(WithTrailer(StatusQuery(), kZeroCookie, 1));
    ASSERT_TRUE(c.source->Send(WithTrailer(StatusQuery(), kZeroCookie, 1)).empty()) << "the share is spent";
    sim->ClearCalls();
    client.Queued();
    std::vector<Bytes> replies = c.source->Send(WithTrailer(c.request(), cookie, 0x70));
    EXPECT_EQ(c.done(), 1u);
    ASSERT_EQ(replies.size(), c.replies + 1);
    for (size_t i = 0; i < c.replies; ++i) EXPECT_FALSE(IsChallengeFor(replies[i], 0x70));
    ASSERT_TRUE(IsChallengeFor(replies.back(), 0x70)) << "the renewal comes last";
    const Cookie renewed = CookieOf(replies.back());
    EXPECT_NE(renewed, cookie);
    sim->ClearCalls();
    client.Queued();
    replies = c.source->Send(WithTrailer(c.request(), renewed, 0x71));
    EXPECT_EQ(c.done(), 1u);
    EXPECT_EQ(replies.size(), c.replies);
    for (const Bytes& reply : replies) EXPECT_FALSE(IsChallengeFor(reply, 0x71));
  }
}

// A source's challenges come from the fuller of its two sets, each 400 at
// once and then 200 a second: 800 at once, 400 a second when the sets
// differ (half that when they are one).
TEST_F(SourceProof, ASourceIsChallengedFromItsTwoSetsAlone) {
  Source& forger = NewSource();
  const ChallengeSets sets = ChallengeSetsOf(forger.address());
  const int share = sets.first == sets.second ? 1 : 2;
  auto challenges = [&](int count) {
    int sent = 0;
    for (int i = 0; i < count; ++i) sent += static_cast<int>(forger.Send(WithTrailer(StatusQuery(), kZeroCookie, 9)).size());
    return sent;
  };
  EXPECT_EQ(challenges(share * 400 + 30), share * 400);
  Advance(250);
  EXPECT_EQ(challenges(share * 50 + 20), share * 50);
}

// The shares of the challenges, drawn directly for made-up sources with
// the clock held: what one source or a flood from everywhere takes, what
// it leaves a source that shares one set with it or none, and the cap of
// all sources together, 4,000 at once and 40,000 a second.
TEST_F(SourceProof, ChallengesAreSharedOutBySourceUnderAnOverallCap) {
  uint32_t made = 0x0A000000u;
  auto newSource = [&] { ++made; return SenderAddress{made * 2654435761u, static_cast<uint16_t>(made)}; };
  // A source whose sets are neither of these, or whose first is first's.
  auto apartFrom = [&](const ChallengeSets& taken) {
    for (;;) {
      const SenderAddress source = newSource();
      const ChallengeSets sets = ChallengeSetsOf(source);
      const auto in = [&](uint32_t set) { return set == taken.first || set == taken.second; };
      if (!in(sets.first) && !in(sets.second)) return source;
    }
  };
  auto sharingOne = [&](const ChallengeSets& taken) {
    for (;;) {
      const SenderAddress source = newSource();
      const ChallengeSets sets = ChallengeSetsOf(source);
      if (sets.first == taken.first && sets.second != taken.first && sets.second != taken.second) return source;
    }
  };

  // The overall cap: sources from everywhere, within one millisecond.
  int drawn = 0;
  for (int i = 0; i < 6000; ++i) drawn += DrawChallengeAllowance(newSource()) ? 1 : 0;
  EXPECT_EQ(drawn, 4000);
  Advance(10);
  drawn = 0;
  for (int i = 0; i < 1000; ++i) drawn += DrawChallengeAllowance(newSource()) ? 1 : 0;
  EXPECT_EQ(drawn, 400) << "40,000 a second";

  struct Case {
    const char* flood;
    uint32_t perMillisecond;  // the flood's rate
    bool oneSource;           // else a new forged source for each request
    bool victimSharesASet;
  };
  const Case cases[] = {
      {"5,000 a second from one source", 5, true, false},
      {"5,000 a second from one source, a victim in one of its sets", 5, true, true},
      {"20,000 a second from forged sources", 20, false, false},
      {"30,000 a second from forged sources", 30, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flood);
    Advance(kAllRefilled);
    const SenderAddress flooder = newSource();
    const ChallengeSets flooded = ChallengeSetsOf(flooder);
    const SenderAddress victim = c.victimSharesASet ? sharingOne(flooded) : apartFrom(flooded);
    int floodDrawn = 0;
    int victimDrawn = 0;
    // Five seconds; the victim asks every 100 ms.
    for (uint32_t ms = 0; ms < 5000; ++ms) {
      for (uint32_t i = 0; i < c.perMillisecond; ++i)
        floodDrawn += DrawChallengeAllowance(c.oneSource ? flooder : newSource()) ? 1 : 0;
      if (ms % 100 == 0) victimDrawn += DrawChallengeAllowance(victim) ? 1 : 0;
      Advance(1);
    }
    EXPECT_EQ(victimDrawn, 50);
    if (c.oneSource) {
      EXPECT_LE(floodDrawn, 2 * (400 + 200 * 5)) << "no more than its two sets";
    } else {
      EXPECT_EQ(floodDrawn, static_cast<int>(c.perMillisecond * 5000)) << "below the cap, every one";
    }
  }
}

// Past the overall cap a flood from everywhere still takes challenges
// from everyone alike: a source then gets about the share the cap leaves.
TEST_F(SourceProof, AFloodAboveTheCapLeavesEverySourceItsShareOfTheCap) {
  uint32_t made = 0x0B000000u;
  const SenderAddress victim{0x0B0000FFu, 4242};
  int victimDrawn = 0;
  for (uint32_t ms = 0; ms < 2000; ++ms) {
    // The victim's request comes at another place of each millisecond's
    // 80 in turn.
    const uint32_t victimAt = ms % 10 == 0 ? (ms / 10) % 8 * 10 : 80;
    for (uint32_t i = 0; i < 80; ++i) {
      if (i == victimAt) victimDrawn += DrawChallengeAllowance(victim) ? 1 : 0;
      ++made;
      DrawChallengeAllowance(SenderAddress{made * 2654435761u, static_cast<uint16_t>(made)});
    }
    Advance(1);
  }
  // 80,000 a second against 40,000: about half of its 200.
  EXPECT_GT(victimDrawn, 200 / 4);
  EXPECT_LT(victimDrawn, 200 * 3 / 4);
}

// A roll or trap request whose cookie is not valid spends nothing of its
// source's share when its id names no object, or the server's own player:
// the whole share is still there after a thousand of them.
TEST_F(SourceProof, ARequestNamingNoPlayerSpendsNoChallenge) {
  const uint32_t own = NewPlayerId();
  sim->SetLocalPlayer(AddPlayer(u"Host", own));
  struct Case {
    const char* what;
    std::function<Bytes()> request;
  };
  const uint32_t nobody = NewPlayerId() + 500000;
  const Case cases[] = {
      {"a roll naming no object", [&] { return RollRequest(nobody); }},
      {"a trap naming no object", [&] { return TrapRequest(nobody); }},
      {"a roll naming the server's own player", [&] { return RollRequest(own); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Advance(kAllRefilled);
    Source& source = NewSource();
    const ChallengeSets sets = ChallengeSetsOf(source.address());
    const int share = sets.first == sets.second ? 400 : 800;
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(source.Send(WithTrailer(c.request(), kZeroCookie, 3)).empty());
    int challenged = 0;
    for (int i = 0; i < share; ++i) challenged += static_cast<int>(source.Send(WithTrailer(StatusQuery(), kZeroCookie, 4)).size());
    EXPECT_EQ(challenged, share);
  }
}

// A client whose cookie expired is challenged from its binding's own
// allowance (20, then 10 a second, with its requests): not from its
// source's share of the challenges, which its own port may have spent,
// nor from anything that a flood naming its player from elsewhere spends.
// Its repeat with the new cookie rolls.
TEST_F(SourceProof, AClientWhoseCookieExpiredIsChallengedFromItsBindingsAllowance) {
  const uint32_t id = NewPlayerId();
  AddPlayer(u"Expired", id);
  Source& client = NewSource();
  const Cookie first = client.AskCookie();
  ASSERT_EQ(client.Send(WithTrailer(TrapRequest(id), first, 1)).size(), 0u);
  ASSERT_EQ(Traps(), 1u) << "bound, validated";
  Advance(2 * kSlot + 1);
  // Its share of the challenges spent from its own port, and a flood of
  // zero cookies naming its player from 40 other sources.
  for (int i = 0; i < 810; ++i) client.Send(WithTrailer(StatusQuery(), kZeroCookie, 2));
  ASSERT_TRUE(client.Send(WithTrailer(StatusQuery(), kZeroCookie, 2)).empty()) << "the share is spent";
  for (int n = 0; n < 40; ++n) {
    Source& forger = NewSource();
    for (int i = 0; i < 5; ++i) forger.Send(WithTrailer(RollRequest(id), kZeroCookie, 3));
  }
  sim->ClearCalls();
  std::vector<Bytes> replies = client.Send(WithTrailer(RollRequest(id), first, 0x5A));
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_TRUE(IsChallengeFor(replies[0], 0x5A));
  EXPECT_EQ(Rolls(), 0u);
  replies = client.Send(WithTrailer(RollRequest(id), CookieOf(replies[0]), 0x5B));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(EndsWith(replies[0], Echo(0x5B)));
  EXPECT_EQ(Rolls(), 1u);

  // The binding's allowance is the limit: 20 at once with its requests.
  Advance(kAllRefilled + 2 * kSlot);
  int challenged = 0;
  for (int i = 0; i < 25; ++i) challenged += static_cast<int>(client.Send(WithTrailer(TrapRequest(id), first, 6)).size());
  EXPECT_EQ(challenged, 20);
}

// The renewal of a cookie in its next slot comes outside the challenges'
// allowance: a source whose own share is spent still renews.
TEST_F(SourceProof, RenewingACookieDoesNotDependOnTheChallengeLimit) {
  AddPlayer(u"Renew", NewPlayerId());
  Source& tool = NewSource();
  const Cookie cookie = tool.AskCookie();
  Advance(kSlot);
  for (int i = 0; i < 810; ++i) tool.Send(WithTrailer(StatusQuery(), kZeroCookie, 1));
  EXPECT_TRUE(tool.Send(WithTrailer(StatusQuery(), kZeroCookie, 1)).empty()) << "the share is spent";
  const std::vector<Bytes> replies = tool.Send(WithTrailer(StatusQuery(), cookie, 0xB0));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(IsChallengeFor(replies[1], 0xB0));
  EXPECT_EQ(tool.Send(WithTrailer(StatusQuery(), CookieOf(replies[1]), 0xB1)).size(), 1u);
}

// Validated queries draw on allowances of their own: a flood of queries
// without proof that spends every allowance of unvalidated sources costs
// a validated tool no answer, and the tool's own limits are 10 then 1 a
// second.
TEST_F(SourceProof, ValidatedSourcesAreServedApartFromAForgedFlood) {
  AddPlayer(u"Apart", NewPlayerId());
  Source& tool = NewSource();
  Source& second = NewSource();
  const Cookie cookie = tool.AskCookie();
  const Cookie secondCookie = second.AskCookie();
  Source& forger = NewSource();
  int forgedAnswers = 0;
  for (int i = 0; i < 40; ++i) forgedAnswers += static_cast<int>(forger.Send(StatusQuery()).size());
  ASSERT_EQ(forgedAnswers, 10);
  // Flooding from the tool's own address, without proof, spends the
  // unvalidated allowances further.
  for (int i = 0; i < 30; ++i) tool.Send(FindPlayer("Apart"));

  auto answered = [](Source& source, const Cookie& c, int count) {
    int served = 0;
    for (int i = 0; i < count; ++i) {
      for (const Bytes& reply : source.Send(WithTrailer(StatusQuery(), c, 0xD0 + i)))
        served += EndsWith(reply, Echo(0xD0 + i)) ? 1 : 0;
    }
    return served;
  };
  EXPECT_EQ(answered(tool, cookie, 12), 10);
  EXPECT_EQ(answered(second, secondCookie, 12), 10);
  Advance(1000);
  EXPECT_EQ(answered(tool, cookie, 3), 1);
}

// All validated sources together: 200 at once, then 100 a second; within
// that each address has its own 10 and then 1 a second. 40 addresses that
// ask twice a second are all served while their bursts last.
TEST_F(SourceProof, ValidatedSourcesTogetherHave200AtOnceAnd100ASecond) {
  auto address = [](uint32_t n) { return 0x0C000000u + n * 0x01010101u; };
  int drawn = 0;
  for (uint32_t n = 0; n < 20; ++n) {
    for (int i = 0; i < 10; ++i) drawn += DrawReplyAllowance(address(n), SourceProven::Yes) ? 1 : 0;
  }
  EXPECT_EQ(drawn, 200);
  EXPECT_FALSE(DrawReplyAllowance(address(20), SourceProven::Yes)) << "all together spent";
  Advance(100);
  drawn = 0;
  for (int i = 0; i < 12; ++i) drawn += DrawReplyAllowance(address(20), SourceProven::Yes) ? 1 : 0;
  EXPECT_EQ(drawn, 10) << "100 a second";

  Advance(kAllRefilled);
  int refused = 0;
  for (uint32_t ms = 0; ms < 5000; ms += 500) {
    for (uint32_t n = 100; n < 140; ++n) refused += DrawReplyAllowance(address(n), SourceProven::Yes) ? 0 : 1;
    Advance(500);
  }
  EXPECT_EQ(refused, 0) << "40 addresses, twice a second, for 5 s";
}

// Every reply to an unvalidated source draws its bytes from one budget:
// 8 KB at once, then 2 KB a second. A reply that does not fit is not
// sent; replies to validated sources are outside it. A status reply
// without proof carries the first 64 players, 1,224 bytes.
TEST_F(SourceProof, RepliesToUnvalidatedSourcesShareOneByteBudget) {
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "B" + std::to_string(i);
    AddPlayer(std::u16string(name.begin(), name.end()), NewPlayerId());
  }
  const size_t replySize = 72 + 18 * 64;
  std::vector<Source*> tools;
  for (int i = 0; i < 9; ++i) tools.push_back(&NewSource());
  size_t reflected = 0;
  for (int i = 0; i < 7; ++i) {
    for (const Bytes& reply : tools[i]->Send(StatusQuery())) reflected += reply.size();
  }
  EXPECT_EQ(reflected, 6 * replySize) << "six replies fit 8 KB, a seventh does not";
  const std::vector<Bytes> found = tools[0]->Send(FindPlayer("B7"));
  ASSERT_EQ(found.size(), 1u) << "a PlayerFound fits what is left";

  Source& validated = NewSource();
  const Cookie cookie = validated.AskCookie();
  const std::vector<Bytes> replies = validated.Send(WithTrailer(StatusQuery(), cookie, 1));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].size(), 72 + 18 * 1000 + 8u) << "the whole roster, outside the budget";

  // 2 KB a second: 0.15 s later what is left and earned still falls short
  // of a whole reply, 0.05 s later it covers one.
  const size_t left = 8192 - 6 * replySize - 22;
  Advance(150);
  ASSERT_LT(left + 2048 * 15 / 100, replySize);
  EXPECT_TRUE(tools[7]->Send(StatusQuery()).empty());
  Advance(50);
  ASSERT_GE(left + 2048 * 20 / 100, replySize);
  EXPECT_EQ(tools[8]->Send(StatusQuery()).size(), 1u);
}

// A tool without the trailer that asks a full server once every 10 s is
// answered every time, with the first 64 players.
TEST_F(SourceProof, ALegacyToolAskingEveryTenSecondsIsAlwaysAnswered) {
  for (int i = 0; i < 3635; ++i) {
    const std::string name = "T" + std::to_string(i);
    AddPlayer(std::u16string(name.begin(), name.end()), NewPlayerId());
  }
  Source& tool = NewSource();
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const std::vector<Bytes> replies = tool.Send(StatusQuery());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].size(), 72u + 18 * 64);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(replies[0].data()) + 72 + 18 * 63 + 2), "T63");
    Advance(10000);
  }
}

// The largest status reply with the echo still fits one datagram of
// 65,507 bytes: 3634 players, 65,492 bytes.
TEST_F(SourceProof, TheLargestEchoedStatusReplyFitsOneDatagram) {
  for (int i = 0; i < 3636; ++i) {
    const std::string name = "L" + std::to_string(i);
    AddPlayer(std::u16string(name.begin(), name.end()), NewPlayerId());
  }
  Source& tool = NewSource();
  const Cookie cookie = tool.AskCookie();
  const std::vector<Bytes> replies = tool.Send(WithTrailer(StatusQuery(), cookie, 0x3634));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].size(), 72u + 18 * 3634 + 8);
  EXPECT_TRUE(EndsWith(replies[0], Echo(0x3634)));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(replies[0].data()) + 72 + 18 * 3633 + 2), "L3633");
}

// Validated replies are built in a few static buffers, claimed by the
// threads that answer; while every one is taken a validated status query
// goes unanswered, one without proof is still answered from the stack,
// and a buffer given back serves the next query.
TEST_F(SourceProof, AValidatedQueryFindingEveryReplyBufferTakenGoesUnanswered) {
  AddPlayer(u"Busy", NewPlayerId());
  Source& tool = NewSource();
  Source& legacy = NewSource();
  const Cookie cookie = tool.AskCookie();
  std::vector<RosterEntry*> taken;
  for (RosterEntry* buffer; (buffer = ClaimStatusReplyBuffer()) != nullptr;) taken.push_back(buffer);
  ASSERT_EQ(taken.size(), kStatusReplyBuffers);
  EXPECT_TRUE(tool.Send(WithTrailer(StatusQuery(), cookie, 0x51)).empty());
  std::vector<Bytes> replies = legacy.Send(StatusQuery());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].size(), 72u + 18);
  ReleaseStatusReplyBuffer(taken.back());
  taken.pop_back();
  replies = tool.Send(WithTrailer(StatusQuery(), cookie, 0x52));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(EndsWith(replies[0], Echo(0x52)));
  RosterEntry* again = ClaimStatusReplyBuffer();
  ASSERT_NE(again, nullptr) << "the query gave its buffer back";
  taken.push_back(again);
  EXPECT_TRUE(tool.Send(WithTrailer(StatusQuery(), cookie, 0x53)).empty());
  for (RosterEntry* buffer : taken) ReleaseStatusReplyBuffer(buffer);
}

// The sets of the source table come from a hash under the process's
// secret: addresses that share one set under a public hash of the address
// (one anyone can compute: a fixed mixer, or the sets' own HalfSipHash-1-3
// under a key of zeros, as a key never drawn would leave it) are spread
// over the sets.
TEST_F(SourceProof, NoPublicHashTellsWhichAddressesShareASet) {
  auto mixer = [](uint32_t address) {
    uint32_t hash = address ^ (address >> 16);
    hash *= 0x45D9F3Bu;
    hash ^= hash >> 16;
    hash *= 0x45D9F3Bu;
    hash ^= hash >> 16;
    return hash % kReplySourceSets;
  };
  auto zeroKeyed = [](uint32_t address) {
    static const uint8_t kZeros[kHalfSipHashKeySize] = {};
    return HalfSipHash13OfWord(kZeros, address) % kReplySourceSets;
  };
  const std::vector<std::pair<const char*, std::function<uint32_t(uint32_t)>>> publicHashes = {
      {"a fixed mixer", mixer}, {"HalfSipHash-1-3 under zeros", zeroKeyed}};
  for (const auto& [what, publicHash] : publicHashes) {
    SCOPED_TRACE(what);
    for (uint32_t target = 0; target < 4; ++target) {
      std::set<uint32_t> sets;
      int found = 0;
      for (uint32_t host = 1; found < 9; ++host) {
        const uint32_t address = 0x0000000Au | (host >> 8) << 16 | (host & 0xFF) << 24;  // 10.0.x.y
        if (publicHash(address) != target) continue;
        sets.insert(ReplySourceSetOf(address));
        ++found;
      }
      EXPECT_GE(sets.size(), 3u) << "nine addresses of one public set";
    }
  }
}

// Eight forged addresses that share a querier's set keep every way of it
// owing, at one query a second each; the querier, validated, draws on the
// other table and is answered every time.
TEST_F(SourceProof, AFloodAimedAtAQueriersSetDoesNotSilenceIt) {
  AddPlayer(u"Aimed", NewPlayerId());
  Source& querier = NewSource();
  const Cookie cookie = querier.AskCookie();
  uint32_t querierAddress = 0;
  std::memcpy(&querierAddress, querier.pair().senderAddress + 4, 4);
  std::vector<uint32_t> aimed;
  for (uint32_t host = 1; aimed.size() < kReplySourceWays; ++host) {
    const uint32_t address = 0x0000000Au | (host >> 8) << 16 | (host & 0xFF) << 24;  // 10.0.x.y
    if (ReplySourceSetOf(address) == ReplySourceSetOf(querierAddress)) aimed.push_back(address);
  }
  for (uint32_t address : aimed) {
    for (int i = 0; i < 10; ++i) DrawReplyAllowance(address);
  }
  int served = 0;
  for (uint32_t second = 0; second < 20; ++second) {
    for (uint32_t address : aimed) DrawReplyAllowance(address);
    for (const Bytes& reply : querier.Send(WithTrailer(StatusQuery(), cookie, second)))
      served += EndsWith(reply, Echo(second)) ? 1 : 0;
    Advance(1000);
  }
  EXPECT_EQ(served, 20);
}

// Players belong to the machine that proves it: a forged request without
// proof that binds a player first is overruled by the player's own
// validated request, which then keeps the player against requests without
// proof, from anywhere, and against other validated sources while the
// player is there.
TEST_F(SourceProof, AValidatedRequestTakesAPlayerBackAndKeepsIt) {
  const uint32_t id = NewPlayerId();
  const hostsim::SimPlayer player = AddPlayer(u"Owned", id);
  Source& forger = NewSource();
  Source& client = NewSource();
  Source& rival = NewSource();
  forger.Send(TrapRequest(id));
  ASSERT_EQ(Traps(), 1u) << "an unbound player is bound by a request without proof";

  const Cookie cookie = client.AskCookie();
  std::vector<Bytes> replies = client.Send(WithTrailer(RollRequest(id), cookie, 0xE1));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(EndsWith(replies[0], Echo(0xE1)));
  EXPECT_EQ(Rolls(), 1u);

  sim->ClearCalls();
  forger.Send(TrapRequest(id));
  forger.Send(RollRequest(id));
  EXPECT_TRUE(client.Send(RollRequest(id)).empty()) << "the client's own address, without proof";
  const Cookie rivalCookie = rival.AskCookie();
  EXPECT_TRUE(rival.Send(WithTrailer(RollRequest(id), rivalCookie, 0xE2)).empty());
  EXPECT_EQ(Rolls() + Traps(), 0u);
  replies = client.Send(WithTrailer(TrapRequest(id), cookie, 0xE3));
  EXPECT_TRUE(replies.empty()) << "a trap has no answer";
  EXPECT_EQ(Traps(), 1u);

  // The player leaves and the id names a newcomer: the binding held for
  // the one who left.
  sim->RemovePlayer(player);
  AddPlayer(u"Newcomer", id);
  sim->ClearCalls();
  replies = rival.Send(WithTrailer(RollRequest(id), rivalCookie, 0xE4));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(Rolls(), 1u);
}

// Forged sources that name every player before their clients do bind
// them all; each client gets its player back with its first validated
// request, and is not held back by a player that a forged request bound
// to the client's own address.
TEST_F(SourceProof, EveryClientGetsItsPlayerBackFromASweep) {
  std::vector<uint32_t> ids;
  for (int i = 0; i < 6; ++i) {
    ids.push_back(NewPlayerId());
    AddPlayer(u"Swept" + std::u16string(1, static_cast<char16_t>(u'0' + i)), ids.back());
  }
  std::vector<Source*> clients;
  for (size_t i = 0; i < ids.size(); ++i) clients.push_back(&NewSource());
  for (uint32_t id : ids) NewSource().Send(TrapRequest(id));
  ASSERT_EQ(Traps(), ids.size());
  // One more forged player, bound to the last client's own address.
  const uint32_t decoy = NewPlayerId();
  AddPlayer(u"Decoy", decoy);
  clients.back()->Send(TrapRequest(decoy));
  ASSERT_EQ(Traps(), ids.size() + 1);

  sim->ClearCalls();
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    const Cookie cookie = clients[i]->AskCookie();
    const std::vector<Bytes> replies = clients[i]->Send(WithTrailer(RollRequest(ids[i]), cookie, 0xF0 + i));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(EndsWith(replies[0], Echo(0xF0 + static_cast<uint32_t>(i))));
  }
  EXPECT_EQ(Rolls(), ids.size());
}

// A player bound by a request without proof is taken by its own machine's
// first validated request from the same address and port: the binding is
// validated from then on, and a request without proof from that address
// and port is refused like any other.
TEST_F(SourceProof, AMachineThatProvesItselfKeepsItsPlayerAgainstItsOwnRequestsWithoutProof) {
  const uint32_t id = NewPlayerId();
  AddPlayer(u"Upgraded", id);
  Source& machine = NewSource();
  machine.Send(TrapRequest(id));
  ASSERT_EQ(Traps(), 1u) << "bound without proof";
  const Cookie cookie = machine.AskCookie();
  machine.Send(WithTrailer(TrapRequest(id), cookie, 0x61));
  ASSERT_EQ(Traps(), 2u) << "confirmed with proof";
  sim->ClearCalls();
  machine.Send(TrapRequest(id));
  EXPECT_TRUE(machine.Send(RollRequest(id)).empty());
  EXPECT_EQ(Traps() + Rolls(), 0u) << "without proof, refused";
  machine.Send(WithTrailer(TrapRequest(id), cookie, 0x62));
  EXPECT_EQ(Traps(), 1u);
}

// One address holds at most 4 players, whatever its ports and cookies: 15
// validated ports of one address bind 4 players, and the other 11 players'
// own validated clients are served. The 4 taken players' clients are
// refused while the address keeps using its bindings; once it has sent
// nothing for 30 s, every client takes its player back.
TEST_F(SourceProof, OneAddressBindsAtMostFourPlayersAndLosesThemWhenIdle) {
  std::vector<uint32_t> ids;
  for (int i = 0; i < 15; ++i) {
    ids.push_back(NewPlayerId());
    AddPlayer(u"Port" + std::u16string(1, static_cast<char16_t>(u'a' + i)), ids.back());
  }
  std::vector<Source*> ports;
  std::vector<Source*> clients;
  for (int i = 0; i < 15; ++i) ports.push_back(&NewSourceAt(3, 1));
  for (int i = 0; i < 15; ++i) clients.push_back(&NewSourceAt(4, static_cast<uint8_t>(1 + i)));
  // A trap request with a fresh cookie from source for player i, a second
  // after the last so that no address's allowance decides: whether the
  // trap was placed.
  auto placed = [&](Source& source, size_t i) {
    Advance(1000);
    const Cookie cookie = source.AskCookie();
    sim->ClearCalls();
    source.Send(WithTrailer(TrapRequest(ids[i]), cookie, 0x9000));
    return Traps() == 1;
  };
  int bound = 0;
  for (size_t i = 0; i < ports.size(); ++i) bound += placed(*ports[i], i) ? 1 : 0;
  EXPECT_EQ(bound, 4);
  int served = 0;
  for (size_t i = 4; i < clients.size(); ++i) served += placed(*clients[i], i) ? 1 : 0;
  EXPECT_EQ(served, 11) << "the other players' own clients";

  // The address asks for its 4 players every 10 s for a minute: their
  // clients are refused meanwhile.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    Advance(2000);
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(placed(*ports[i], i));
    for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(placed(*clients[i], i));
  }
  // It stops: at 25 s idle its bindings hold, from 30 s each client takes
  // its player back, and the address cannot take it again.
  Advance(25000 - 8000);
  for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(placed(*clients[i], i)) << "25 s idle and more";
  Advance(30000 - 25000 - 4000);
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(placed(*clients[i], i)) << "30 s idle and more";
  for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(placed(*ports[i], i)) << "the clients' bindings are in use";
}

// A request refused because its address holds its most players leaves
// the table as it was: the player it named stays bound to its own
// machine, even when that binding is idle and could have been taken.
TEST_F(SourceProof, ACrowdedAddressLeavesThePlayerItAskedForWithItsMachine) {
  std::vector<uint32_t> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(NewPlayerId());
    AddPlayer(u"Crowd" + std::u16string(1, static_cast<char16_t>(u'a' + i)), ids.back());
  }
  auto placed = [&](Source& source, uint32_t id, bool withProof) {
    Advance(1000);
    const Bytes request = withProof ? WithTrailer(TrapRequest(id), source.AskCookie(), 0x88) : TrapRequest(id);
    sim->ClearCalls();
    source.Send(request);
    return Traps() == 1;
  };
  Source& machine = NewSourceAt(9, 1);
  ASSERT_TRUE(placed(machine, ids[4], true));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(placed(NewSourceAt(8, 1), ids[i], true));
  Advance(30000);
  EXPECT_FALSE(placed(NewSourceAt(8, 1), ids[4], true)) << "a fifth player for the address";
  EXPECT_FALSE(placed(NewSourceAt(10, 1), ids[4], false)) << "still bound: no request without proof binds it";
  EXPECT_TRUE(placed(machine, ids[4], true));
}

// One /24 holds at most 16 players, whatever its addresses: 17 addresses
// of 127.0.5.0/24 bind 16, an address of another /24 binds the last
// player, and a player who leaves makes room in the /24.
TEST_F(SourceProof, OneNetworkBindsAtMostSixteenPlayers) {
  std::vector<uint32_t> ids;
  std::vector<hostsim::SimPlayer> players;
  for (int i = 0; i < 18; ++i) {
    ids.push_back(NewPlayerId());
    players.push_back(AddPlayer(u"Net" + std::u16string(1, static_cast<char16_t>(u'a' + i)), ids.back()));
  }
  std::vector<Source*> machines;
  for (int i = 0; i < 17; ++i) machines.push_back(&NewSourceAt(5, static_cast<uint8_t>(1 + i)));
  machines.push_back(&NewSourceAt(6, 1));
  auto trapped = [&](size_t i) {
    sim->ClearCalls();
    machines[i]->Send(WithTrailer(TrapRequest(ids[i]), machines[i]->AskCookie(), 0x77));
    return Traps() == 1;
  };
  int bound = 0;
  for (size_t i = 0; i < 17; ++i) bound += trapped(i) ? 1 : 0;
  EXPECT_EQ(bound, 16);
  EXPECT_FALSE(trapped(16)) << "the 17th of the /24";
  EXPECT_TRUE(trapped(17)) << "another /24";
  sim->RemovePlayer(players[0]);
  EXPECT_TRUE(trapped(16)) << "a player of the /24 left";
}

// A bound source draws on its binding's allowance, 20 then 10 a second,
// and while its binding names the player's object the players are not
// walked again.
TEST_F(SourceProof, ABoundSourceIsLimitedAndNotWalkedForAgain) {
  const uint32_t id = NewPlayerId();
  for (int i = 0; i < 30; ++i) AddPlayer(u"Other", NewPlayerId());
  AddPlayer(u"Bound", id);
  for (const bool validated : {true, false}) {
    SCOPED_TRACE(validated ? "validated" : "without proof");
    Source& machine = NewSource();
    const uint32_t player = validated ? id : NewPlayerId();
    if (!validated) AddPlayer(u"Plain", player);
    Advance(kAllRefilled);
    const Cookie cookie = machine.AskCookie();
    auto request = [&](uint32_t nonce) {
      return validated ? WithTrailer(TrapRequest(player), cookie, nonce) : TrapRequest(player);
    };
    sim->ClearCalls();
    machine.Send(request(0));
    ASSERT_EQ(Traps(), 1u) << "bound";
    sim->ClearCalls();
    for (uint32_t i = 1; i < 25; ++i) machine.Send(request(i));
    EXPECT_EQ(Traps(), 19u) << "20 in all, the binding's own request among them";
    EXPECT_EQ(Walks(), 0u);
    sim->ClearCalls();
    Advance(1000);
    for (uint32_t i = 0; i < 15; ++i) machine.Send(request(100 + i));
    EXPECT_EQ(Traps(), 10u);
    sim->ClearCalls();
  }
}

}  // namespace
