// The state that the server keeps across datagrams: which source speaks for
// which player, and how many answers each source may still draw. Both live
// for the whole process, so these tests have a program of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "host/HostMemory.h"
#include "hostsim/HostSim.h"
#include "hostsim/Loopback.h"
#include "protocol/ReceiveHook.h"
#include "protocol/SenderBindings.h"

using hostsim::HostFn;
using hostsim::HostSimulator;

namespace {

// What the host's object lookup answers for the id now.
const uint8_t* ObjectOf(uint32_t id) {
  for (const hostsim::SimPlayer& player : HostSimulator::Get().Players()) {
    if (player.objectId == id) return player.object;
  }
  return nullptr;
}

SenderAddress Source(uint32_t n) { return SenderAddress{0x0100007Fu + (n << 24), static_cast<uint16_t>(n)}; }

TEST(SenderBindings, AFullTableMakesRoomOnlyByDroppingPlayersWhoLeft) {
  HostSimulator& sim = HostSimulator::Start();
  std::vector<hostsim::SimPlayer> players;
  for (uint32_t id = 1; id <= kSenderBindingCapacity + 1; ++id) {
    hostsim::PlayerSpec spec;
    spec.objectId = id;
    players.push_back(sim.AddPlayer(spec));
  }
  for (uint32_t id = 1; id <= kSenderBindingCapacity; ++id)
    ASSERT_TRUE(AcceptRequestSender(id, ObjectOf(id), Source(id)));

  const uint32_t latecomer = kSenderBindingCapacity + 1;
  EXPECT_FALSE(AcceptRequestSender(latecomer, ObjectOf(latecomer), Source(latecomer)))
      << "full, and everyone is still here";
  EXPECT_TRUE(AcceptRequestSender(7, ObjectOf(7), Source(7))) << "bound players keep their place";

  // Player 9 leaves: its place goes to the latecomer.
  sim.OnCall(HostFn::ObjectById, [&](const hostsim::HostCall& call) -> uint32_t {
    const uint32_t id = call.Arg(0);
    return id == 9 || id == 0 || id > latecomer ? 0 : AddressOf(players[id - 1].object);
  });
  EXPECT_TRUE(AcceptRequestSender(latecomer, ObjectOf(latecomer), Source(latecomer)));
  SenderAddress found{};
  EXPECT_FALSE(FindPlayerSender(9, ObjectOf(9), &found));
  ASSERT_TRUE(FindPlayerSender(latecomer, ObjectOf(latecomer), &found));
  EXPECT_EQ(found, Source(latecomer));
  ASSERT_TRUE(FindPlayerSender(10, ObjectOf(10), &found));
  EXPECT_EQ(found, Source(10));
}

TEST(SenderBindings, ABindingHoldsUntilItsPlayerIsForgotten) {
  HostSimulator& sim = HostSimulator::Start();
  for (uint32_t id : {900u, 901u}) {
    hostsim::PlayerSpec spec;
    spec.objectId = id;
    sim.AddPlayer(spec);
  }
  ASSERT_TRUE(AcceptRequestSender(900, ObjectOf(900), Source(90)));
  EXPECT_FALSE(AcceptRequestSender(900, ObjectOf(900), Source(91))) << "another source, same player";
  EXPECT_FALSE(AcceptRequestSender(901, ObjectOf(901), Source(90))) << "the source speaks for player 900";
  ForgetPlayerSender(900);
  EXPECT_TRUE(AcceptRequestSender(900, ObjectOf(900), Source(91)));
  EXPECT_TRUE(AcceptRequestSender(901, ObjectOf(901), Source(90)));
}

// The host may take a while to answer, or call back into the module: no
// host function is called while the bindings' lock is held. The host's
// object lookup here checks, from another thread, that the bindings can be
// read while it runs.
TEST(SenderBindings, TheHostIsAskedWithTheTableUnlocked) {
  HostSimulator& sim = HostSimulator::Start();
  std::vector<hostsim::SimPlayer> players;
  for (uint32_t id = 3000; id < 3000 + kSenderBindingCapacity + 2; ++id) {
    hostsim::PlayerSpec spec;
    spec.objectId = id;
    players.push_back(sim.AddPlayer(spec));
  }
  std::atomic<int> lookups{0};
  std::atomic<int> lockedLookups{0};
  sim.OnCall(HostFn::ObjectById, [&](const hostsim::HostCall& call) -> uint32_t {
    const uint8_t* object = ObjectOf(call.Arg(0));
    if (++lookups > 1 && lockedLookups.load() > 0) return AddressOf(object);  // one hang is enough
    // The reader waits for the lock as long as it is held: it is left to
    // finish on its own, once the lock is free.
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> done = finished->get_future();
    std::thread([finished] {
      SenderAddress ignored{};
      FindPlayerSender(1, nullptr, &ignored);
      finished->set_value();
    }).detach();
    if (done.wait_for(std::chrono::seconds(2)) != std::future_status::ready) ++lockedLookups;
    return AddressOf(object);
  });
  auto object = [&](uint32_t id) { return players[id - 3000].object; };

  // A source bound to a present player asks for another one.
  ASSERT_TRUE(AcceptRequestSender(3000, object(3000), Source(200)));
  EXPECT_FALSE(AcceptRequestSender(3001, object(3001), Source(200)));
  // A full table, whose players are all present, turns a newcomer away.
  for (uint32_t id = 3001; id < 3000 + kSenderBindingCapacity; ++id)
    ASSERT_TRUE(AcceptRequestSender(id, object(id), Source(id)));
  const uint32_t latecomer = 3000 + kSenderBindingCapacity;
  EXPECT_FALSE(AcceptRequestSender(latecomer, object(latecomer), Source(latecomer)));

  EXPECT_GT(lookups.load(), static_cast<int>(kSenderBindingCapacity)) << "the full table was looked through";
  EXPECT_EQ(lockedLookups.load(), 0);
}

// Status queries through the hook from several source addresses.
class ReplyLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = &HostSimulator::Start();
    sim->SetServer(true);
    sim->Write<uint32_t>(hostsim::Var::OptionFlags, 0x20);
    hostsim::PlayerSpec spec;
    spec.name = u"Someone";
    spec.objectId = 77;
    sim->AddPlayer(spec);
    for (uint8_t octet : {31, 32, 33, 34}) {
      sources.emplace_back();
      ASSERT_TRUE(hostsim::OpenLoopback(&sources.back(), octet));
    }
  }
  void TearDown() override {
    for (auto& source : sources) hostsim::CloseLoopback(&source);
  }

  // How many of count queries from a source were answered; a status query
  // unless another datagram is given.
  int Answered(const hostsim::Loopback& source, int count,
               std::vector<uint8_t> query = {0x3A, 0xF1, 0x03, 0x00}) {
    int answered = 0;
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(hostsim::SendToReceiver(source, query.data(), query.size()));
      uint8_t buffer[512];
      uint8_t from[16];
      int32_t fromLength = 16;
      EXPECT_EQ(ReceiveHook(source.receiver, buffer, sizeof buffer, 0, from, &fromLength),
                static_cast<int32_t>(query.size()));
      uint8_t reply[512];
      if (hostsim::ReceiveQueued(source.sender, reply, sizeof reply) > 0) ++answered;
    }
    return answered;
  }

  HostSimulator* sim = nullptr;
  std::vector<hostsim::Loopback> sources;
};

TEST_F(ReplyLimits, EachSourceHasABurstOfTenAndAllTogetherOfTwenty) {
  EXPECT_EQ(Answered(sources[0], 12), 10);
  EXPECT_EQ(Answered(sources[1], 12), 10);
  EXPECT_EQ(Answered(sources[2], 1), 0) << "twenty answers went out just now";

  // A second later each source has earned one more answer, and all
  // together twenty.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(Answered(sources[0], 3), 1);
  EXPECT_EQ(Answered(sources[2], 12), 10);
}

TEST_F(ReplyLimits, OnlyAnswersSentAreCounted) {
  // Whatever ran before in this program, a second gives all sources their
  // whole allowance back.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::vector<uint8_t> findNobody = {0x3A, 0xF1, 0x04, 0x00, 'N', 'o', 'b', 'o', 'd', 'y', 0};
  EXPECT_EQ(Answered(sources[3], 15, findNobody), 0);
  EXPECT_EQ(Answered(sources[3], 12), 10) << "lookups that found nobody took none of the burst";
}

}  // namespace
