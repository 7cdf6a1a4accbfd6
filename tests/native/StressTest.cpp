// Eight host threads read datagrams through the hook in the slot, each on
// its own sockets, while another thread delivers notices and clicks the
// options window's checkboxes and the host flips bits of its own in the
// option word. Every datagram comes back with its count, ordinary ones
// unchanged and extension packets blanked; every text is shown once; every
// reply is whole and reaches its own sender; and at the end each option bit
// holds what its flips add up to, the host's bits included.
#include <gtest/gtest.h>

#include <atomic>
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

using hostsim::HostFn;
using hostsim::HostSimulator;
using Bytes = std::vector<uint8_t>;

namespace {

inline constexpr int kHookThreads = 8;
inline constexpr int kRoundsPerThread = 1500;  // five datagrams a round
inline constexpr int kNoticeRounds = 20000;
inline constexpr int kHostFlips = 400000;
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

Bytes RollRequest(uint32_t playerId) {
  Bytes bytes = Header(0);
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(playerId >> shift));
  bytes.push_back(0x11);
  return bytes;
}

struct HookThreadResult {
  int datagrams = 0;
  int wrongCount = 0;
  int wrongContent = 0;
  int statusReplies = 0;
  int rollReplies = 0;
  int malformedReplies = 0;
};

bool IsNeutral(const uint8_t* buffer) { return std::memcmp(buffer, NeutralPacket, 16) == 0; }

// One host thread: each round an ordinary datagram, a ShowText, a roll
// request for its own player, a status query and one more ordinary
// datagram, each read through the slot; replies are drained as they come.
void RunHookThread(int index, const hostsim::Loopback& loopback, uint32_t players, HookThreadResult* result) {
  const uint32_t playerId = kPlayerIdBase + static_cast<uint32_t>(index);
  for (int round = 0; round < kRoundsPerThread; ++round) {
    Bytes ordinary(40 + (round % 200), static_cast<uint8_t>(index + 1));
    ordinary[0] = 0x3A;  // half of the magic
    const std::string text = "t" + std::to_string(index) + "-" + std::to_string(round);
    const std::vector<Bytes> datagrams = {ordinary, WithText(Header(7), text), RollRequest(playerId),
                                          Header(3), Bytes(3, 0xF1)};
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
    uint8_t reply[2048];
    for (int32_t size; (size = hostsim::ReceiveQueued(loopback.sender, reply, sizeof reply)) >= 0;) {
      if (size == 4 && std::memcmp(reply, "\x3A\xF1\x02\x00", 4) == 0) {
        ++result->rollReplies;
      } else if (size == static_cast<int32_t>(StatusReplySize(players)) && reply[2] == 3 && reply[3] == 0) {
        ++result->statusReplies;
      } else {
        ++result->malformedReplies;
      }
    }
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
      const hostsim::SimPlayer player = sim->AddPlayer(spec);
      sim->SetWielded(player, sim->AddItem(player, {}));
      sim->AddItem(player, {});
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

  HostSimulator* sim = nullptr;
  std::unique_ptr<hostsim::SimWindowHost> window;
  ShownTexts shown;
};

TEST_F(Stress, HookThreadsNoticesAndOptionChangesTogether) {
  ScopedTestDirectory directory;
  std::vector<hostsim::Loopback> sockets(kHookThreads);
  for (int i = 0; i < kHookThreads; ++i)
    ASSERT_TRUE(hostsim::OpenLoopback(&sockets[i], static_cast<uint8_t>(40 + i)));

  // The window opens with F8, before the threads start.
  OnLibraryNotice(417, 0x0200u | 0x42, 0, 0);
  ASSERT_NE(OptionsWindow, 0u);
  const uint32_t before = sim->Read<uint32_t>(hostsim::Var::OptionFlags);

  std::atomic<bool> go{false};
  std::vector<HookThreadResult> results(kHookThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kHookThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      RunHookThread(i, sockets[i], kHookThreads, &results[i]);
    });
  }
  // Notices, and clicks on the five checkboxes, counted per bit.
  uint32_t moduleFlips[6] = {};
  threads.emplace_back([&] {
    while (!go.load()) std::this_thread::yield();
    const uint32_t events[5] = {window->EventData(1520), window->EventData(1521), window->EventData(1522),
                                window->EventData(1523), window->EventData(1524)};
    const uint32_t codes[] = {261, 263, 258, 300};
    for (int round = 0; round < kNoticeRounds; ++round) {
      OnLibraryNotice(codes[round % 4], 0, 0, 0);
      const int box = round % 5;
      OptionsWindowEvent(0, hostsim::kWindowClickEvent, events[box]);
      ++moduleFlips[box + 1];
    }
  });
  // The host's own flips, by locked byte operations as the host does them.
  int hostFlips = 0;
  threads.emplace_back([&] {
    while (!go.load()) std::this_thread::yield();
    auto* word = static_cast<uint8_t*>(HostPointer(hostsim::Var::OptionFlags));
    for (; hostFlips < kHostFlips; ++hostFlips) {
      __atomic_fetch_xor(&word[0], hostFlips % 2 == 0 ? kHostLowBit : kHostHighBit, __ATOMIC_SEQ_CST);
      __atomic_fetch_xor(&word[1], kHostNextByteBit, __ATOMIC_SEQ_CST);
    }
  });
  go.store(true);
  for (std::thread& thread : threads) thread.join();

  // Every datagram came back whole and was handled once.
  int datagrams = 0;
  int statusReplies = 0;
  int rollReplies = 0;
  for (int i = 0; i < kHookThreads; ++i) {
    SCOPED_TRACE("thread " + std::to_string(i));
    EXPECT_EQ(results[i].datagrams, kRoundsPerThread * 5);
    EXPECT_EQ(results[i].wrongCount, 0);
    EXPECT_EQ(results[i].wrongContent, 0);
    EXPECT_EQ(results[i].malformedReplies, 0);
    EXPECT_LE(results[i].rollReplies, kRoundsPerThread);
    datagrams += results[i].datagrams;
    statusReplies += results[i].statusReplies;
    rollReplies += results[i].rollReplies;
  }
  EXPECT_EQ(datagrams, kHookThreads * kRoundsPerThread * 5);
  EXPECT_GT(rollReplies, 0) << "weapon roll was on for part of the run";
  EXPECT_LE(statusReplies, kHookThreads * kRoundsPerThread);
  {
    std::lock_guard<std::mutex> guard(shown.lock);
    size_t texts = 0;
    for (const auto& entry : shown.count) {
      if (entry.first.empty() || entry.first[0] != 't') continue;
      EXPECT_EQ(entry.second, 1) << entry.first;
      ++texts;
    }
    EXPECT_EQ(texts, static_cast<size_t>(kHookThreads * kRoundsPerThread));
  }

  // Each bit is what its flips add up to: the module's by the clicks, the
  // host's by its own operations; nothing was lost either way.
  uint32_t expected = before;
  for (int k = 1; k <= 5; ++k) {
    if (moduleFlips[k] % 2 != 0) expected ^= 1u << k;
  }
  if ((kHostFlips + 1) / 2 % 2 != 0) expected ^= kHostLowBit;
  if (kHostFlips / 2 % 2 != 0) expected ^= kHostHighBit;
  if (kHostFlips % 2 != 0) expected ^= static_cast<uint32_t>(kHostNextByteBit) << 8;
  EXPECT_EQ(hostFlips, kHostFlips);
  EXPECT_EQ(sim->Read<uint32_t>(hostsim::Var::OptionFlags), expected);

  for (auto& socket : sockets) hostsim::CloseLoopback(&socket);
}

}  // namespace
