// Eight host threads read datagrams through the hook in the slot, each on
// its own sockets, while another thread delivers notices and clicks the
// options window's checkboxes and the host flips bits of its own in the
// option word. Every datagram comes back with its count, ordinary ones
// unchanged and extension packets blanked; every text is shown once; every
// reply is whole and reaches its own sender, which counts it: a roll is
// confirmed exactly when the host's weapon changed, and status answers stay
// within what the reply limits allow for the time the run took. At the end
// each option bit holds what its flips add up to, the host's bits included.
//
// KORVANE_STRESS_ROUNDS in the environment sets the rounds of each hook
// thread (the other threads scale with it), for runs under valgrind.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestDirectory.h"
#include "host/HostMemory.h"
#include "hostsim/HostSim.h"
#include "hostsim/Loopback.h"
#include "hostsim/SimWindow.h"
#include "module/NoticeEntry.h"
#include "options/OptionsWindow.h"
#include "protocol/ExtPacket.h"
#include "protocol/ReceiveHook.h"
#include "protocol/UnvalidatedReplyBudget.h"

using hostsim::HostFn;
using hostsim::HostSimulator;
using Bytes = std::vector<uint8_t>;

namespace {

inline constexpr int kHookThreads = 8;
inline constexpr int kDefaultRounds = 1500;  // five datagrams a round
// For every three rounds of a hook thread, the notice thread's rounds and
// the host's flips. Each of the five boxes is then clicked an even number
// of times: the options end as they began, so that whatever part of the
// run comes after the clicks is answered.
inline constexpr int kNoticeRoundsPerThreeRounds = 40;
inline constexpr int kHostFlipsPerThreeRounds = 800;
// Reply limits: a burst, then so many a second; per source and for all.
inline constexpr int kSourceBurst = 10;
inline constexpr int kSourcePerSecond = 1;
inline constexpr int kAllBurst = 20;
inline constexpr int kAllPerSecond = 20;
// Texts shown, from all sources together.
inline constexpr int kTextBurst = 3;
inline constexpr int kTextsPerSecond = 2;
inline constexpr uint32_t kPlayerIdBase = 3000;
inline constexpr uint8_t kHostLowBit = 0x01;   // host bit in the module's byte
inline constexpr uint8_t kHostHighBit = 0x40;  // another one there
inline constexpr uint8_t kHostNextByteBit = 0x10;

// How often each text was shown (the texts here are ASCII).
struct ShownTexts {
  std::mutex lock;
  std::map<std::string, int> count;
};

Bytes Header(uint16_t type) {
  return {0x3A, 0xF1, static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8)};
}

Bytes WithText(Bytes bytes, const std::string& text) {
  bytes.insert(bytes.end(), text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

// A multiple of three, at least three.
int RoundsPerThread() {
  const char* text = std::getenv("KORVANE_STRESS_ROUNDS");
  const int rounds = text != nullptr ? std::atoi(text) : kDefaultRounds;
  return rounds < 3 ? 3 : rounds / 3 * 3;
}

// A roll key request: forward or backward by the round.
Bytes RollRequest(uint32_t playerId, bool forward) {
  Bytes bytes = Header(0);
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(playerId >> shift));
  bytes.push_back(forward ? 0x11 : 0x10);
  return bytes;
}

// Lets every thread go at once.
class StartGate {
 public:
  void Open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    opened_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> guard(lock_);
    opened_.wait(guard, [this] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable opened_;
  bool open_ = false;
};

struct HookThreadResult {
  int datagrams = 0;
  int wrongCount = 0;
  int wrongContent = 0;
  int statusReplies = 0;
  int rollReplies = 0;
  int malformedReplies = 0;
  int unlikeStatusReplies = 0;  // not the reference bytes, the option word aside
};

bool IsNeutral(const uint8_t* buffer) { return std::memcmp(buffer, NeutralPacket, 16) == 0; }

// A status reply as the reference has it; the option word may differ, as
// the options change while the threads run.
bool IsLikeReference(const uint8_t* reply, const Bytes& reference) {
  return std::memcmp(reply, reference.data(), ExtOffset::OptionWord) == 0 &&
         std::memcmp(reply + ExtOffset::Status, reference.data() + ExtOffset::Status,
                     reference.size() - ExtOffset::Status) == 0;
}

// Takes every reply queued for the thread's sender and counts it.
void DrainReplies(const hostsim::Loopback& loopback, const Bytes& reference, HookThreadResult* result) {
  uint8_t reply[2048];
  for (int32_t size; (size = hostsim::ReceiveQueued(loopback.sender, reply, sizeof reply)) >= 0;) {
    if (size == 4 && std::memcmp(reply, "\x3A\xF1\x02\x00", 4) == 0) {
      ++result->rollReplies;
    } else if (size == static_cast<int32_t>(reference.size()) && reply[2] == 3 && reply[3] == 0) {
      ++result->statusReplies;
      if (!IsLikeReference(reply, reference)) ++result->unlikeStatusReplies;
    } else {
      ++result->malformedReplies;
    }
  }
}

// One host thread: each round an ordinary datagram, a ShowText, a roll
// request for its own player (forward in even rounds, backward in odd
// ones), a status query and one more ordinary datagram, each read through
// the slot; replies are drained as they come.
void RunHookThread(int index, int rounds, const hostsim::Loopback& loopback, const Bytes& reference,
                   HookThreadResult* result) {
  const uint32_t playerId = kPlayerIdBase + static_cast<uint32_t>(index);
  for (int round = 0; round < rounds; ++round) {
    Bytes ordinary(40 + (round % 200), static_cast<uint8_t>(index + 1));
    ordinary[0] = 0x3A;  // half of the magic
    const std::string text = "t" + std::to_string(index) + "-" + std::to_string(round);
    const std::vector<Bytes> datagrams = {ordinary, WithText(Header(7), text),
                                          RollRequest(playerId, round % 2 == 0), Header(3), Bytes(3, 0xF1)};
    for (const Bytes& datagram : datagrams) {
      if (!hostsim::SendToReceiver(loopback, datagram.data(), datagram.size())) {
        ++result->wrongCount;
        continue;
      }
      uint8_t buffer[1500];
      std::memset(buffer, 0xEE, sizeof buffer);
      uint8_t from[16];
      int32_t fromLength = sizeof from;
      const int32_t received =
          hostsim::ReceiveThroughSlot(loopback.receiver, buffer, sizeof buffer, 0, from, &fromLength);
      ++result->datagrams;
      if (received != static_cast<int32_t>(datagram.size()) || fromLength != 16) {
        ++result->wrongCount;
        continue;
      }
      // An extension packet is blanked (its reply may use the rest of the
      // buffer); an ordinary datagram is as sent, with nothing after it.
      const bool extension = datagram.size() >= 2 && datagram[0] == 0x3A && datagram[1] == 0xF1;
      const bool intact = extension ? IsNeutral(buffer)
                                    : std::memcmp(buffer, datagram.data(), datagram.size()) == 0 &&
                                          buffer[datagram.size()] == 0xEE;
      if (!intact) ++result->wrongContent;
    }
    DrainReplies(loopback, reference, result);
  }
}

class Stress : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = &HostSimulator::Start();
    sim->SetServer(true);
    sim->Write<uint32_t>(hostsim::Var::OptionFlags, 0x28);
    sim->Write<uint32_t>(hostsim::Var::RecvfromSlot, AddressOf(&ReceiveHook));
    window = std::make_unique<hostsim::SimWindowHost>(*sim, hostsim::OptionsLayoutControls());
    OptionsWindow = 0;
    for (int i = 0; i < kHookThreads; ++i) {
      hostsim::PlayerSpec spec;
      spec.name = u"Player" + std::u16string(1, static_cast<char16_t>(u'A' + i));
      spec.objectId = kPlayerIdBase + static_cast<uint32_t>(i);
      players[i] = sim->AddPlayer(spec);
      firstItems[i] = sim->AddItem(players[i], {});
      secondItems[i] = sim->AddItem(players[i], {});
      sim->SetWielded(players[i], firstItems[i]);
    }
    sim->OnCall(HostFn::ShowMessage, [texts = &shown](const hostsim::HostCall& call) -> uint32_t {
      const auto* units = reinterpret_cast<const uint16_t*>(static_cast<uintptr_t>(call.Arg(0)));
      std::string text;
      for (; *units != 0; ++units) text.push_back(static_cast<char>(*units));
      std::lock_guard<std::mutex> guard(texts->lock);
      ++texts->count[text];
      return 0;
    });
  }
  void TearDown() override { OptionsWindow = 0; }

  // Host calls of fn whose first argument is the entity of player i.
  int CallsForPlayer(HostFn fn, int i) const {
    int count = 0;
    for (const hostsim::HostCall& call : sim->CallsTo(fn)) {
      if (call.Arg(0) == AddressOf(players[i].entity)) ++count;
    }
    return count;
  }

  HostSimulator* sim = nullptr;
  std::unique_ptr<hostsim::SimWindowHost> window;
  ShownTexts shown;
  hostsim::SimPlayer players[kHookThreads];
  uint8_t* firstItems[kHookThreads] = {};
  uint8_t* secondItems[kHookThreads] = {};
};

TEST_F(Stress, HookThreadsNoticesAndOptionChangesTogether) {
  const int rounds = RoundsPerThread();
  const int noticeRounds = rounds / 3 * kNoticeRoundsPerThreeRounds;
  const int totalHostFlips = rounds / 3 * kHostFlipsPerThreeRounds;
  ScopedTestDirectory directory;
  std::vector<hostsim::Loopback> sockets(kHookThreads + 1);
  for (int i = 0; i <= kHookThreads; ++i)
    ASSERT_TRUE(hostsim::OpenLoopback(&sockets[i], static_cast<uint8_t>(40 + i)));
  const auto started = std::chrono::steady_clock::now();

  // The reference status reply, drawn from a source of its own before the
  // threads start: every player of the roster, each once.
  const Bytes statusQuery = Header(3);
  Bytes reference(2048);
  {
    const hostsim::Loopback& source = sockets[kHookThreads];
    ASSERT_TRUE(hostsim::SendToReceiver(source, statusQuery.data(), statusQuery.size()));
    uint8_t buffer[1500];
    uint8_t from[16];
    int32_t fromLength = sizeof from;
    ASSERT_EQ(hostsim::ReceiveThroughSlot(source.receiver, buffer, sizeof buffer, 0, from, &fromLength), 4);
    const int32_t size = hostsim::ReceiveQueued(source.sender, reference.data(), reference.size());
    ASSERT_EQ(size, static_cast<int32_t>(StatusReplySize(kHookThreads)));
    reference.resize(static_cast<size_t>(size));
    std::map<std::string, int> names;
    for (int i = 0; i < kHookThreads; ++i)
      ++names[reinterpret_cast<const char*>(&reference[ExtOffset::Roster + i * kRosterEntrySize + 2])];
    for (int i = 0; i < kHookThreads; ++i)
      EXPECT_EQ(names[std::string("Player") + static_cast<char>('A' + i)], 1) << i;
  }

  // The window opens with F8, before the threads start.
  OnLibraryNotice(417, 0x0200u | 0x42, 0, 0);
  ASSERT_NE(OptionsWindow, 0u);
  const uint32_t before = sim->Read<uint32_t>(hostsim::Var::OptionFlags);

  StartGate gate;
  std::vector<HookThreadResult> results(kHookThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kHookThreads; ++i) {
    threads.emplace_back([&, i] {
      gate.Wait();
      RunHookThread(i, rounds, sockets[i], reference, &results[i]);
    });
  }
  // Notices, and clicks on the five checkboxes, counted per bit.
  uint32_t moduleFlips[6] = {};
  threads.emplace_back([&] {
    gate.Wait();
    const uint32_t events[5] = {window->EventData(1520), window->EventData(1521), window->EventData(1522),
                                window->EventData(1523), window->EventData(1524)};
    const uint32_t codes[] = {261, 263, 258, 300};
    for (int round = 0; round < noticeRounds; ++round) {
      OnLibraryNotice(codes[round % 4], 0, 0, 0);
      const int box = round % 5;
      OptionsWindowEvent(0, hostsim::kWindowClickEvent, events[box]);
      ++moduleFlips[box + 1];
    }
  });
  // The host's own flips, by locked byte operations as the host does them.
  int hostFlips = 0;
  threads.emplace_back([&] {
    gate.Wait();
    auto* word = static_cast<uint8_t*>(HostPointer(hostsim::Var::OptionFlags));
    for (; hostFlips < totalHostFlips; ++hostFlips) {
      __atomic_fetch_xor(&word[0], hostFlips % 2 == 0 ? kHostLowBit : kHostHighBit, __ATOMIC_SEQ_CST);
      __atomic_fetch_xor(&word[1], kHostNextByteBit, __ATOMIC_SEQ_CST);
    }
  });
  gate.Open();
  for (std::thread& thread : threads) thread.join();
  // Replies still on their way count too.
  for (int i = 0; i < kHookThreads; ++i) DrainReplies(sockets[i], reference, &results[i]);
  const auto elapsedMs = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count());

  // Every datagram came back whole and was handled once; every reply went
  // to the sender of its request. Each roll changed the host's weapon once:
  // with two items, forward from the first and backward from the second, so
  // the weapon in hand tells the parity. A roll is confirmed unless the
  // replies to sources without proof had spent their byte budget.
  int statusReplies = 1;  // the reference
  int rollReplies = 0;
  int rolls = 0;
  // Per second the clock adds to a burst; one more for the clock's rounding.
  const int sourceLimit = kSourceBurst + kSourcePerSecond * (elapsedMs + 1) / 1000;
  const int allLimit = kAllBurst + kAllPerSecond * (elapsedMs + 1) / 1000;
  for (int i = 0; i < kHookThreads; ++i) {
    SCOPED_TRACE("thread " + std::to_string(i));
    const HookThreadResult& result = results[i];
    EXPECT_EQ(result.datagrams, rounds * 5);
    EXPECT_EQ(result.wrongCount, 0);
    EXPECT_EQ(result.wrongContent, 0);
    EXPECT_EQ(result.malformedReplies, 0);
    EXPECT_EQ(result.unlikeStatusReplies, 0);
    const int wields = CallsForPlayer(HostFn::Wield, i);
    EXPECT_EQ(CallsForPlayer(HostFn::Unwield, i), wields);
    EXPECT_LE(result.rollReplies, wields) << "a confirmation of a roll that was not carried out";
    const uint8_t* wielded = wields % 2 == 0 ? firstItems[i] : secondItems[i];
    EXPECT_EQ(PointerAt(players[i].character, hostsim::Layout::kCharacterWielded), wielded);
    EXPECT_LE(result.statusReplies, sourceLimit) << "in " << elapsedMs << " ms";
    statusReplies += result.statusReplies;
    rollReplies += result.rollReplies;
    rolls += wields;
  }
  EXPECT_GT(rollReplies, 0) << "weapon roll was on for part of the run";
  if (rollReplies < rolls) {
    // A confirmation is held back only when what was left of the budget
    // could not take its 4 bytes: by then the replies had used its burst.
    const int64_t sent = static_cast<int64_t>(statusReplies) * static_cast<int64_t>(reference.size()) +
                         4 * static_cast<int64_t>(rollReplies);
    EXPECT_GE(sent, static_cast<int64_t>(kUnvalidatedReplyBurstBytes) - 4)
        << rolls - rollReplies << " rolls unconfirmed with the byte budget not spent";
  }
  EXPECT_GT(statusReplies, 1) << "extension messages were on for part of the run";
  EXPECT_LE(statusReplies, allLimit) << "in " << elapsedMs << " ms";
  // Each text shown is one that was sent, shown once; together they are
  // as many as the texts' allowance gave out over the run.
  {
    std::lock_guard<std::mutex> guard(shown.lock);
    int texts = 0;
    for (const auto& entry : shown.count) {
      if (entry.first.empty() || entry.first[0] != 't') continue;
      EXPECT_EQ(entry.second, 1) << entry.first;
      ++texts;
    }
    EXPECT_GE(texts, kTextBurst);
    EXPECT_LE(texts, kTextBurst + kTextsPerSecond * (elapsedMs + 1) / 1000 + 1)
        << "in " << elapsedMs << " ms";
  }

  // Each bit is what its flips add up to: the module's by the clicks, the
  // host's by its own operations; nothing was lost either way.
  uint32_t expected = before;
  for (int k = 1; k <= 5; ++k) {
    if (moduleFlips[k] % 2 != 0) expected ^= 1u << k;
  }
  if ((totalHostFlips + 1) / 2 % 2 != 0) expected ^= kHostLowBit;
  if (totalHostFlips / 2 % 2 != 0) expected ^= kHostHighBit;
  if (totalHostFlips % 2 != 0) expected ^= static_cast<uint32_t>(kHostNextByteBit) << 8;
  EXPECT_EQ(hostFlips, totalHostFlips);
  EXPECT_EQ(sim->Read<uint32_t>(hostsim::Var::OptionFlags), expected);

  for (auto& socket : sockets) hostsim::CloseLoopback(&socket);
}

}  // namespace
