// The state that the server keeps across datagrams: which source speaks for
// which player, and how many answers each source may still draw. Both live
// for the whole process, so these tests have a program of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/HostMemory.h"
#include "hostsim/HostSim.h"
#include "hostsim/Loopback.h"
#include "module/NoticeEntry.h"
#include "protocol/ReceiveHook.h"
#include "protocol/ReplyRateLimit.h"
#include "protocol/SenderBindings.h"
#include "protocol/SourceSecret.h"

using hostsim::HostFn;
using hostsim::HostSimulator;
using Bytes = std::vector<uint8_t>;

namespace {

// What the host's object lookup answers for the id now.
const uint8_t* ObjectOf(uint32_t id) {
  for (const hostsim::SimPlayer& player : HostSimulator::Get().Players()) {
    if (player.objectId == id) return player.object;
  }
  return nullptr;
}

// A player of the host under the id, without a name.
hostsim::SimPlayer AddPlayerWithId(HostSimulator& sim, uint32_t id) {
  hostsim::PlayerSpec spec;
  spec.objectId = id;
  return sim.AddPlayer(spec);
}

// Source n, for n below 65,536: 10.x.y.1 with its own /24 and port n, so
// that no address or /24 holds its most players here.
SenderAddress Source(uint32_t n) {
  return SenderAddress{0x0100000Au | (n >> 8 & 0xFF) << 8 | (n & 0xFF) << 16, static_cast<uint16_t>(n)};
}

TEST(SenderBindings, AFullTableMakesRoomOnlyByDroppingPlayersWhoLeft) {
  HostSimulator& sim = HostSimulator::Start();
  std::vector<hostsim::SimPlayer> players;
  for (uint32_t id = 1; id <= kSenderBindingCapacity + 1; ++id) players.push_back(AddPlayerWithId(sim, id));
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
  for (uint32_t id : {900u, 901u}) AddPlayerWithId(sim, id);
  ASSERT_TRUE(AcceptRequestSender(900, ObjectOf(900), Source(90)));
  EXPECT_FALSE(AcceptRequestSender(900, ObjectOf(900), Source(91))) << "another source, same player";
  EXPECT_FALSE(AcceptRequestSender(901, ObjectOf(901), Source(90))) << "the source speaks for player 900";
  ForgetPlayerSender(900);
  EXPECT_TRUE(AcceptRequestSender(900, ObjectOf(900), Source(91)));
  EXPECT_TRUE(AcceptRequestSender(901, ObjectOf(901), Source(90)));
}

// A second thread that reads the bindings whenever it is asked to, and
// tells whether the read finished: it cannot while the bindings' lock is
// held. Its state is kept under a mutex, which valgrind's race detectors
// understand as well as the sanitizers do.
class BindingsReader {
 public:
  BindingsReader() : thread_([this] { Serve(); }) {}
  ~BindingsReader() {
    Post(Request::Stop);
    thread_.join();
  }

  // True when a read of the bindings, started now, finished within the
  // wait; a read that did not is left to finish once the lock is free.
  bool ReadsWithin(std::chrono::milliseconds wait) {
    Post(Request::Read);
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (request_ == Request::None) return true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }

 private:
  enum class Request { None, Read, Stop };

  void Post(Request request) {
    std::lock_guard<std::mutex> guard(mutex_);
    request_ = request;
  }

  void Serve() {
    for (;;) {
      Request request;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        request = request_;
      }
      if (request == Request::Stop) return;
      if (request == Request::Read) {
        SenderAddress ignored{};
        FindPlayerSender(1, nullptr, &ignored);
        std::lock_guard<std::mutex> guard(mutex_);
        if (request_ == Request::Read) request_ = Request::None;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

  std::mutex mutex_;
  Request request_ = Request::None;
  std::thread thread_;
};

// The host may take a while to answer, or call back into the module: no
// host function is called while the bindings' lock is held. Every object
// lookup of the host here checks, from another thread, that the bindings
// can be read while it runs.
TEST(SenderBindings, TheHostIsAskedWithTheTableUnlocked) {
  HostSimulator& sim = HostSimulator::Start();
  std::vector<hostsim::SimPlayer> players;
  for (uint32_t id = 3000; id < 3000 + kSenderBindingCapacity + 2; ++id)
    players.push_back(AddPlayerWithId(sim, id));
  int lookups = 0;
  int lockedLookups = 0;
  BindingsReader reader;
  sim.OnCall(HostFn::ObjectById, [&](const hostsim::HostCall& call) -> uint32_t {
    const uint8_t* object = ObjectOf(call.Arg(0));
    ++lookups;
    // One hang is enough: the reader then waits for the lock to come free.
    if (lockedLookups == 0 && !reader.ReadsWithin(std::chrono::seconds(2))) ++lockedLookups;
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

  EXPECT_GT(lookups, static_cast<int>(kSenderBindingCapacity)) << "the full table was looked through";
  EXPECT_EQ(lockedLookups, 0);
}

// What the bindings should hold, kept beside the module's table as the
// test's players join and leave the host, and checked against it through
// the module's own lookups. A player's binding holds its source until the
// module drops it: when the player is forgotten, when its id names another
// object or its source asks for another player, or when a full table makes
// room by dropping every player who left.
class ExpectedBindings {
 public:
  explicit ExpectedBindings(HostSimulator& sim) : sim_(sim) {}

  // A player of the host under id asks from source, which is new or bound
  // to a player who left, and is bound unless the table is full of players
  // still here.
  void Join(uint32_t id, const SenderAddress& source) {
    const hostsim::SimPlayer player = AddPlayerWithId(sim_, id);
    present_[id] = player;
    const std::optional<uint32_t> other = BoundIdOf(source);
    const bool sourceTaken = other.has_value() && *other != id && HasNotLeft(*other);
    const bool full = bound_.count(id) == 0 && !other.has_value() && bound_.size() == kSenderBindingCapacity;
    if (full) DropPlayersWhoLeft();
    if (!sourceTaken) {
      Drop(id);
      if (other.has_value()) Drop(*other);
    }
    const bool room = !sourceTaken && bound_.size() < kSenderBindingCapacity;
    if (room) {
      bound_[id] = Binding{source, player.object};
      dropped_.erase(id);
    }
    EXPECT_EQ(AcceptRequestSender(id, player.object, source), room) << "player " << id;
  }

  // The player leaves the host; the table keeps its binding for now.
  void Leave(uint32_t id) {
    sim_.RemovePlayer(present_.at(id));
    present_.erase(id);
  }

  void Forget(uint32_t id) {
    ForgetPlayerSender(id);
    Drop(id);
  }

  void ForgetEveryone() {
    std::vector<uint32_t> ids;
    for (const auto& entry : bound_) ids.push_back(entry.first);
    for (uint32_t id : ids) Forget(id);
  }

  bool IsFull() const { return bound_.size() == kSenderBindingCapacity; }
  std::vector<uint32_t> PresentIds() const {
    std::vector<uint32_t> ids;
    for (const auto& entry : present_) ids.push_back(entry.first);
    return ids;
  }

  // Every bound player is bound to its own source only, found for the
  // object it was bound for; every dropped player is bound nowhere.
  void ExpectModuleAgrees() const {
    const SenderAddress stranger = Source(0xFFFF);
    for (const auto& [id, binding] : bound_) {
      EXPECT_TRUE(IsBoundSender(id, binding.source)) << "player " << id << " lost its binding";
      EXPECT_FALSE(IsBoundSender(id, stranger)) << "player " << id;
      SenderAddress found{};
      EXPECT_TRUE(FindPlayerSender(id, binding.object, &found) && found == binding.source) << "player " << id;
    }
    for (const auto& [id, source] : dropped_) {
      EXPECT_FALSE(IsBoundSender(id, source)) << "player " << id << " kept a dropped binding";
      SenderAddress found{};
      EXPECT_FALSE(FindPlayerSender(id, ObjectOf(id), &found)) << "player " << id;
    }
  }

 private:
  struct Binding {
    SenderAddress source;
    const uint8_t* object;
  };

  std::optional<uint32_t> BoundIdOf(const SenderAddress& source) const {
    for (const auto& entry : bound_) {
      if (entry.second.source == source) return entry.first;
    }
    return std::nullopt;
  }

  void Drop(uint32_t id) {
    auto binding = bound_.find(id);
    if (binding == bound_.end()) return;
    dropped_[id] = binding->second.source;
    bound_.erase(binding);
  }

  // The player bound under id is still the one the id names.
  bool HasNotLeft(uint32_t id) const {
    return present_.count(id) != 0 && present_.at(id).object == bound_.at(id).object;
  }

  void DropPlayersWhoLeft() {
    std::vector<uint32_t> left;
    for (const auto& entry : bound_) {
      if (!HasNotLeft(entry.first)) left.push_back(entry.first);
    }
    for (uint32_t id : left) Drop(id);
  }

  HostSimulator& sim_;
  std::map<uint32_t, hostsim::SimPlayer> present_;
  std::map<uint32_t, Binding> bound_;
  std::map<uint32_t, SenderAddress> dropped_;  // the last source of each
};

// Brings the table to empty, whatever earlier tests of this program left
// in it, and the host to its start state: a table full of present players
// turns the next one away only once it has dropped everyone who left, and
// forgetting them all then empties it.
HostSimulator& StartWithNoBindings() {
  HostSimulator& sim = HostSimulator::Start();
  constexpr uint32_t kFirstId = 90000;
  uint32_t accepted = 0;
  for (uint32_t n = 0; n <= kSenderBindingCapacity; ++n) {
    const uint32_t id = kFirstId + n;
    if (!AcceptRequestSender(id, AddPlayerWithId(sim, id).object, Source(40000 + n))) break;
    ++accepted;
  }
  EXPECT_EQ(accepted, kSenderBindingCapacity);
  for (uint32_t n = 0; n < accepted; ++n) ForgetPlayerSender(kFirstId + n);
  return HostSimulator::Start();
}

// Ids whose hash sends the search for their binding to one place of the
// bindings' index, or to the places just after it, so that each binding,
// made in turn, lies where the search for the ones before it ended: one
// unbroken run of the index, whose last id is found only past all the
// others. Each case drops a player from the start, the middle or the end
// of the run, in each of the ways the module drops a binding.
struct HashedRun {
  const char* shape;
  std::vector<uint32_t> ids;  // in the order they are bound
  uint32_t newcomer;          // an id that hashes alike
};

const HashedRun kHashedRuns[] = {
    // All from place 200.
    {"one place", {10136, 10513, 11123, 11500}, 12110},
    // From 200, 201, 200, 201 and 203: dropping the first leaves the second
    // where it is while the third and later ones move up.
    {"neighbouring places", {10136, 10369, 10513, 10746, 10225}, 11123},
    // From 510, 511, 511, 0 and 511, over the index's end: dropping the
    // first moves none of the others, dropping the second moves all the
    // later ones back over the end.
    {"over the end", {10103, 10336, 10713, 10569, 11323}, 11933},
};

enum class Departure { Forgotten, IdGivenToNewcomer, SourceSpeaksForNewcomer, RoomMadeInFullTable };

const char* NameOf(Departure departure) {
  switch (departure) {
    case Departure::Forgotten:
      return "forgotten";
    case Departure::IdGivenToNewcomer:
      return "its id given to a newcomer";
    case Departure::SourceSpeaksForNewcomer:
      return "its source speaking for a newcomer";
    case Departure::RoomMadeInFullTable:
      return "room made in a full table";
  }
  return "";
}

TEST(SenderBindings, PlayersWhoseIdsHashAlikeStayFoundWhicheverOfThemIsDropped) {
  constexpr uint32_t kFirstFillerId = 70000;
  // Each case forgets everyone it bound, leaving the table empty for the
  // next one.
  StartWithNoBindings();
  for (const HashedRun& run : kHashedRuns) {
    for (size_t leaver = 0; leaver < run.ids.size(); ++leaver) {
      for (Departure departure : {Departure::Forgotten, Departure::IdGivenToNewcomer,
                                  Departure::SourceSpeaksForNewcomer, Departure::RoomMadeInFullTable}) {
        SCOPED_TRACE(std::string(run.shape) + ", player " + std::to_string(run.ids[leaver]) + " leaves, " +
                     NameOf(departure));
        ExpectedBindings bindings(HostSimulator::Start());
        for (size_t i = 0; i < run.ids.size(); ++i) bindings.Join(run.ids[i], Source(100 + i));
        if (departure == Departure::RoomMadeInFullTable) {
          for (uint32_t id = kFirstFillerId; !bindings.IsFull(); ++id) bindings.Join(id, Source(id - 60000));
        }
        const uint32_t id = run.ids[leaver];
        bindings.Leave(id);
        switch (departure) {
          case Departure::Forgotten:
            bindings.Forget(id);
            break;
          case Departure::IdGivenToNewcomer:
            bindings.Join(id, Source(99));
            break;
          case Departure::SourceSpeaksForNewcomer:
            bindings.Join(run.newcomer, Source(100 + leaver));
            break;
          case Departure::RoomMadeInFullTable:
            bindings.Join(run.newcomer, Source(99));
            break;
        }
        bindings.ExpectModuleAgrees();
        // The one who left comes back, from its old source: bound again
        // unless its source speaks for the newcomer or the table is full.
        if (departure != Departure::IdGivenToNewcomer) {
          bindings.Join(id, Source(100 + leaver));
          bindings.ExpectModuleAgrees();
        }
        bindings.ForgetEveryone();
        bindings.ExpectModuleAgrees();
        if (HasFailure()) return;
      }
    }
  }
}

// From 511 and 0 over the index's end: the second id from 511 goes on to
// place 0, the id from 0 after it. Whichever of them is forgotten, the
// others are still found, and the one forgotten can be bound again. Each
// test of this program runs in a process of its own under ctest, so here
// the run starts from an empty index.
TEST(SenderBindings, ARunOverTheIndexsEndLosesNobodyWhoeverIsForgotten) {
  const std::vector<uint32_t> run = {31241, 31618, 31474};
  for (size_t leaver = 0; leaver < run.size(); ++leaver) {
    SCOPED_TRACE("player " + std::to_string(run[leaver]) + " forgotten");
    ExpectedBindings bindings(HostSimulator::Start());
    for (size_t i = 0; i < run.size(); ++i) bindings.Join(run[i], Source(300 + i));
    bindings.Leave(run[leaver]);
    bindings.Forget(run[leaver]);
    bindings.ExpectModuleAgrees();
    bindings.Join(run[leaver], Source(300 + leaver));
    bindings.ExpectModuleAgrees();
    bindings.ForgetEveryone();
    if (HasFailure()) return;
  }
}

// Another host thread decides for other requests while this one waits on
// the host: the object lookup of the id asked runs meanwhile(n) on a thread
// of its own, for the n-th of the first `times` lookups of that id, and
// waits for it to end.
class RaceAtLookup {
 public:
  RaceAtLookup(HostSimulator& sim, uint32_t asked, int times, std::function<void(int)> meanwhile) {
    sim.OnCall(HostFn::ObjectById,
               [this, asked, times, meanwhile](const hostsim::HostCall& call) -> uint32_t {
                 if (call.Arg(0) == asked) {
                   if (lookups_ < times) std::thread(meanwhile, lookups_).join();
                   ++lookups_;
                 }
                 return AddressOf(ObjectOf(call.Arg(0)));
               });
  }
  int Lookups() const { return lookups_; }

 private:
  int lookups_ = 0;
};

// A source bound to a player who left asks for a player nobody has bound
// yet, and while the server asks the host whether the first player is
// still there, another source binds that player: the decision read before
// is not written over the new binding.
TEST(SenderBindings, ABindingMadeWhileADecisionWaitsOnTheHostIsNotWrittenOver) {
  HostSimulator& sim = StartWithNoBindings();
  const uint32_t left = 52000;
  const uint32_t wanted = 52001;
  const hostsim::SimPlayer leaver = AddPlayerWithId(sim, left);
  AddPlayerWithId(sim, wanted);
  ASSERT_TRUE(AcceptRequestSender(left, leaver.object, Source(520)));
  sim.RemovePlayer(leaver);

  bool otherBound = false;
  RaceAtLookup race(sim, left, 1,
                    [&](int) { otherBound = AcceptRequestSender(wanted, ObjectOf(wanted), Source(521)); });
  EXPECT_FALSE(AcceptRequestSender(wanted, ObjectOf(wanted), Source(520)));
  EXPECT_EQ(race.Lookups(), 1);
  EXPECT_TRUE(otherBound);
  EXPECT_TRUE(IsBoundSender(wanted, Source(521))) << "the binding made meanwhile holds";
  EXPECT_FALSE(IsBoundSender(wanted, Source(520)));
  ForgetPlayerSender(left);
  ForgetPlayerSender(wanted);
}

// A decision that finds the table changed since it read it reads again:
// up to four times, each after asking the host once more; past that the
// request goes unserved and binds nothing.
TEST(SenderBindings, ADecisionIsReadAgainAfterEachLostRaceUpToFourTimes) {
  struct Case {
    int lostRaces;
    bool bound;
  };
  const Case cases[] = {{0, true}, {1, true}, {3, true}, {4, false}};
  uint32_t nextId = 53000;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lostRaces) + " races lost");
    HostSimulator& sim = StartWithNoBindings();
    const uint32_t left = nextId++;
    const uint32_t wanted = nextId++;
    const SenderAddress source = Source(left - 52000);
    const hostsim::SimPlayer leaver = AddPlayerWithId(sim, left);
    AddPlayerWithId(sim, wanted);
    ASSERT_TRUE(AcceptRequestSender(left, leaver.object, source));
    sim.RemovePlayer(leaver);

    // Each race binds a newcomer of its own from a source of its own.
    std::vector<uint32_t> newcomers;
    for (int i = 0; i < c.lostRaces; ++i) {
      newcomers.push_back(nextId++);
      AddPlayerWithId(sim, newcomers.back());
    }
    RaceAtLookup race(sim, left, c.lostRaces, [&](int n) {
      const uint32_t newcomer = newcomers[static_cast<size_t>(n)];
      EXPECT_TRUE(AcceptRequestSender(newcomer, ObjectOf(newcomer), Source(newcomer - 52000)));
    });
    EXPECT_EQ(AcceptRequestSender(wanted, ObjectOf(wanted), source), c.bound);
    EXPECT_EQ(race.Lookups(), c.bound ? c.lostRaces + 1 : 4) << "the host is asked once a reading";
    EXPECT_EQ(IsBoundSender(wanted, source), c.bound);
    for (uint32_t newcomer : newcomers) EXPECT_TRUE(IsBoundSender(newcomer, Source(newcomer - 52000)));
  }
  StartWithNoBindings();
}

// A full server over many comings and goings: in each round some players
// leave, some of them forgotten and some with their ids given to
// newcomers, then more newcomers than there is room for ask to be bound.
TEST(SenderBindings, AFullTableStaysRightOverRoundsOfPlayersLeavingAndJoining) {
  ExpectedBindings bindings(StartWithNoBindings());
  uint32_t nextId = 20000;
  uint32_t nextSource = 1000;
  while (!bindings.IsFull()) bindings.Join(nextId++, Source(nextSource++));
  bindings.ExpectModuleAgrees();

  std::mt19937 random(20261224);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<uint32_t> leavers = bindings.PresentIds();
    std::shuffle(leavers.begin(), leavers.end(), random);
    leavers.resize(leavers.size() / 4);
    std::vector<uint32_t> reused;
    for (size_t i = 0; i < leavers.size(); ++i) {
      bindings.Leave(leavers[i]);
      if (i % 5 == 0) bindings.Forget(leavers[i]);
      if (i % 5 == 1) reused.push_back(leavers[i]);
    }
    for (uint32_t id : reused) bindings.Join(id, Source(nextSource++));
    for (size_t i = 0; i < leavers.size() - reused.size() + 2; ++i)
      bindings.Join(nextId++, Source(nextSource++));
    bindings.ExpectModuleAgrees();
    if (HasFailure()) return;
  }
}

using Clock = std::chrono::steady_clock;

// Whole seconds since start: a source earns one answer a second, so a
// count taken over a slow stretch may be that much higher.
int SecondsSince(Clock::time_point start) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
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
    for (auto& source : extra) hostsim::CloseLoopback(&source);
  }

  // How many of count queries from a source were answered; a status query
  // unless another datagram is given.
  int Answered(const hostsim::Loopback& source, int count, const Bytes& query = {0x3A, 0xF1, 0x03, 0x00}) {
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

  // Another source, closed with the fixture's.
  const hostsim::Loopback& Open(uint8_t octet) {
    extra.emplace_back();
    EXPECT_TRUE(hostsim::OpenLoopback(&extra.back(), octet));
    return extra.back();
  }

  static Bytes FindPlayer(const std::string& name) {
    Bytes query = {0x3A, 0xF1, 0x04, 0x00};
    query.insert(query.end(), name.begin(), name.end());
    query.push_back(0);
    return query;
  }
  static Bytes TextForPlayer(const std::string& name, const std::string& text) {
    Bytes query = FindPlayer(name);
    query[2] = 0x08;
    query.insert(query.end(), text.begin(), text.end());
    query.push_back(0);
    return query;
  }

  // Calls of the host's player walk and object lookup since the log was
  // cleared.
  size_t WalkCalls() const {
    return sim->CallsTo(HostFn::FirstPlayer).size() + sim->CallsTo(HostFn::NextPlayer).size() +
           sim->CallsTo(HostFn::ObjectById).size();
  }

  HostSimulator* sim = nullptr;
  std::vector<hostsim::Loopback> sources;
  std::deque<hostsim::Loopback> extra;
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

TEST_F(ReplyLimits, EveryQueryDrawsWhetherOrNotItFindsAnyone) {
  // Whatever ran before in this program, a second gives all sources their
  // whole allowance back.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(Answered(sources[3], 8, FindPlayer("Nobody")), 0);
  const int answered = Answered(sources[3], 4);
  EXPECT_GE(answered, 2);
  EXPECT_LE(answered, 2 + SecondsSince(start)) << "lookups that found nobody took eight of the burst";
}

// A source that has spent its allowance makes the server do nothing for
// it: no walk of the players, no name converted.
TEST_F(ReplyLimits, ASourceWithoutAllowanceIsNotLookedUpFor) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const hostsim::Loopback& spent = Open(35);
  const hostsim::Loopback& fresh = Open(36);
  ASSERT_EQ(Answered(spent, 10), 10);
  const std::vector<std::pair<const char*, Bytes>> queries = {
      {"StatusQuery", {0x3A, 0xF1, 0x03, 0x00}},
      {"FindPlayer", FindPlayer("Someone")},
      {"TextForPlayer", TextForPlayer("Someone", "hi")},
  };
  for (const auto& [what, query] : queries) {
    SCOPED_TRACE(what);
    sim->ClearCalls();
    Answered(spent, 1, query);
    EXPECT_EQ(WalkCalls(), 0u);
    // The same query from a source with allowance is looked up for.
    Answered(fresh, 1, query);
    EXPECT_GT(WalkCalls(), 0u);
  }
}

// All sources together earn 20 answers a second: once the overall burst
// is spent, what sources with allowance of their own get back follows the
// time waited.
TEST_F(ReplyLimits, AllSourcesTogetherEarnTwentyASecond) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const hostsim::Loopback* spenders[] = {&Open(37), &Open(38)};
  ASSERT_EQ(Answered(*spenders[0], 10), 10);
  const Clock::time_point lastBefore = Clock::now();
  ASSERT_EQ(Answered(*spenders[1], 10), 10);
  const Clock::time_point lastAfter = Clock::now();

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Three fresh sources take turns, so that no source's own burst ends the
  // count: the first refusal is the overall allowance's.
  const hostsim::Loopback* takers[] = {&Open(39), &Open(40), &Open(41)};
  const Clock::time_point firstProbe = Clock::now();
  int answered = 0;
  while (answered < 30 && Answered(*takers[answered % 3], 1) == 1) ++answered;
  const Clock::time_point lastProbe = Clock::now();

  auto earned = [](Clock::duration waited) { return 20.0 * std::chrono::duration<double>(waited).count(); };
  EXPECT_GE(answered, static_cast<int>(earned(firstProbe - lastAfter)) - 1);
  EXPECT_LE(answered, static_cast<int>(earned(lastProbe - lastBefore)) + 1);
}

// The source table gives up an entry only once it has refilled to its
// whole burst: a set whose entries all still owe turns a new source away,
// and when one of them has refilled, that one, and no other, makes room.
TEST_F(ReplyLimits, TheSourceTableGivesUpOnlyEntriesThatHaveRefilled) {
  // A set that no other source of this program falls into, and addresses
  // of that set, none drawn on before.
  std::vector<uint32_t> usedSets;
  for (uint32_t octet = 1; octet < 64; ++octet)
    usedSets.push_back(ReplySourceSetOf(0x0000007Fu | octet << 24));
  uint32_t set = 0;
  while (std::find(usedSets.begin(), usedSets.end(), set) != usedSets.end()) ++set;
  ASSERT_LT(set, kReplySourceSets);
  std::vector<uint32_t> addresses;
  for (uint32_t host = 0; addresses.size() < kReplySourceWays + 1; ++host) {
    const uint32_t address = 0x0000000Au | (host >> 8) << 16 | (host & 0xFF) << 24;  // 10.0.x.y
    if (ReplySourceSetOf(address) == set) addresses.push_back(address);
  }
  const uint32_t newcomer = addresses.back();
  addresses.pop_back();
  const uint32_t lightest = addresses.back();  // the set's last draw, and its smallest debt

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (uint32_t address : addresses) {
    const int draws = address == lightest ? 1 : 2;
    for (int i = 0; i < draws; ++i) ASSERT_TRUE(DrawReplyAllowance(address));
  }
  EXPECT_FALSE(DrawReplyAllowance(newcomer)) << "every way of the set still owes";

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_TRUE(DrawReplyAllowance(newcomer)) << "in place of the entry that has refilled";
  EXPECT_FALSE(DrawReplyAllowance(lightest)) << "its entry was given up, and the others still owe";
  for (uint32_t address : addresses) {
    if (address != lightest) EXPECT_TRUE(DrawReplyAllowance(address)) << "kept its entry and its debt";
  }
}

// Strangers cannot flush a source's entry to give it a fresh burst: a
// victim asked for by a forged source gets its 10, then 1 a second, while
// 300 other addresses draw on the table as fast as they can.
TEST_F(ReplyLimits, AFloodFromOtherAddressesGivesNoSourceAFreshBurst) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const uint32_t victim = 0x0900000Bu;  // 11.0.0.9
  int victimAnswers = 0;
  while (victimAnswers < 20 && DrawReplyAllowance(victim)) ++victimAnswers;
  ASSERT_EQ(victimAnswers, 10);
  const Clock::time_point start = Clock::now();
  uint32_t next = 0;
  while (Clock::now() - start < std::chrono::seconds(3)) {
    for (int i = 0; i < 256; ++i, ++next) DrawReplyAllowance(0x0000000Cu | (next % 300) << 16);  // 12.0.x.y
    if (DrawReplyAllowance(victim)) ++victimAnswers;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_LE(victimAnswers, 10 + static_cast<int>(seconds) + 1);
}

// Relays count too: a query tool that passes texts on to a player gets
// as many through as it could draw answers.
TEST_F(ReplyLimits, TextsPassedOnAreAnswersOfTheirRequester) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  sim->Write<uint32_t>(hostsim::Var::OptionFlags, 0x28);
  const hostsim::Loopback& client = Open(42);
  const hostsim::Loopback& requester = Open(43);
  Answered(client, 1, {0x3A, 0xF1, 0x09, 0x00, 77, 0, 0, 0});  // the player's machine makes itself known
  const Clock::time_point start = Clock::now();
  Answered(requester, 200, TextForPlayer("Someone", "spam"));
  int relayed = 0;
  uint8_t text[512];
  while (hostsim::ReceiveQueued(client.sender, text, sizeof text) >= 0) ++relayed;
  EXPECT_GE(relayed, 10);
  EXPECT_LE(relayed, 10 + SecondsSince(start));
}

// Requests of clients: a source not bound to the player draws on its own
// allowance before the players are walked; the bound source does not.
TEST_F(ReplyLimits, OnlyUnboundRequestSourcesDrawOnTheirAllowance) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  sim->Write<uint32_t>(hostsim::Var::OptionFlags, 0x28);
  hostsim::PlayerSpec spec;
  spec.name = u"Roller";
  spec.objectId = 78;
  const hostsim::SimPlayer roller = sim->AddPlayer(spec);
  sim->SetWielded(roller, sim->AddItem(roller, {}));
  sim->AddItem(roller, {});
  const hostsim::Loopback& client = Open(44);
  const hostsim::Loopback& stranger = Open(45);
  const Bytes forward = {0x3A, 0xF1, 0x00, 0x00, 78, 0, 0, 0, 0x11};
  const Bytes backward = {0x3A, 0xF1, 0x00, 0x00, 78, 0, 0, 0, 0x10};

  ASSERT_EQ(Answered(client, 1, forward), 1) << "binds the player to the client";
  const Clock::time_point start = Clock::now();
  sim->ClearCalls();
  Answered(stranger, 15, backward);
  const auto walks = static_cast<int>(sim->CallsTo(HostFn::FirstPlayer).size());
  EXPECT_GE(walks, 10);
  EXPECT_LE(walks, 10 + SecondsSince(start)) << "a walk for each of the burst, then none";

  for (int i = 0; i < 15; ++i) EXPECT_EQ(Answered(client, 1, i % 2 == 0 ? backward : forward), 1);
  const int answered = Answered(client, 12);
  EXPECT_GE(answered, 9);
  EXPECT_LE(answered, 9 + SecondsSince(start)) << "only the request that bound the client drew";
}

// A query that all sources together can no longer be answered takes
// nothing from its own source's allowance: once the overall allowance has
// refilled, the source still gets its whole burst.
TEST_F(ReplyLimits, AQueryRefusedOverallCostsItsSourceNothing) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(Answered(Open(46), 10), 10);
  ASSERT_EQ(Answered(Open(47), 10), 10);
  const hostsim::Loopback& refused = Open(48);
  const Clock::time_point start = Clock::now();
  const int during = Answered(refused, 10);  // an answer the overall allowance earned meanwhile at most
  // The overall allowance earns 14 answers, the source less than one.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const int after = Answered(refused, 12);
  EXPECT_GE(during + after, 10) << "the refused queries drew on the source's burst";
  EXPECT_LE(during + after, 10 + SecondsSince(start));
}

// A client's first requests, before its player is bound, draw on its own
// source's allowance only: status queries that spend the overall allowance
// do not keep a joining player out.
TEST_F(ReplyLimits, AQueryFloodDoesNotKeepAJoiningPlayerOut) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  sim->Write<uint32_t>(hostsim::Var::OptionFlags, 0x28);
  hostsim::PlayerSpec spec;
  spec.objectId = 79;
  const hostsim::SimPlayer joiner = sim->AddPlayer(spec);
  sim->SetWielded(joiner, sim->AddItem(joiner, {}));
  sim->AddItem(joiner, {});
  // Flooders take turns until the overall allowance refuses one.
  const hostsim::Loopback* flooders[] = {&Open(49), &Open(50), &Open(51)};
  int answered = 0;
  while (answered < 60 && Answered(*flooders[answered % 3], 1) == 1) ++answered;
  ASSERT_GE(answered, 20);
  ASSERT_LT(answered, 60) << "the overall allowance never refused";
  const hostsim::Loopback& client = Open(52);
  EXPECT_EQ(Answered(client, 1, {0x3A, 0xF1, 0x00, 0x00, 79, 0, 0, 0, 0x11}), 1) << "rolled and confirmed";
}

// Nor does a joining client's stream of requests take answers from query
// tools: ten requests for a player the host does not know yet leave all
// sources together their whole burst.
TEST_F(ReplyLimits, AJoiningClientsRequestsTakeNoAnswersFromQueryTools) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  sim->Write<uint32_t>(hostsim::Var::OptionFlags, 0x28);
  const hostsim::Loopback& client = Open(53);
  for (int i = 0; i < 10; ++i) Answered(client, 1, {0x3A, 0xF1, 0x00, 0x00, 80, 0, 0, 0, 0x11});
  const hostsim::Loopback* tools[] = {&Open(54), &Open(55), &Open(56)};
  int answered = 0;
  while (answered < 30 && Answered(*tools[answered % 3], 1) == 1) ++answered;
  EXPECT_GE(answered, 20);
}

// A client's requests, sent by the notice thread, and the server's answers,
// read by a host thread through the hook at the same time: every request
// carries a whole cookie the server handed out (or none yet), and none is
// sent more than once again.
TEST(ClientProof, NoticesAndTheHookShareWhatTheClientKnows) {
  HostSimulator& sim = HostSimulator::Start();
  sim.SetServer(false);
  sim.Write<uint32_t>(hostsim::Var::OptionFlags, 0x08);
  sim.Write<uint32_t>(hostsim::Var::LocalPlayerId, 0x01020304);
  hostsim::Loopback link;  // the client's socket reads through the hook; the server's is the other end
  ASSERT_TRUE(hostsim::OpenLoopback(&link));
  sim.AddLink(1, link.receiver, link.senderAddress);
  sim.Write<uint32_t>(hostsim::Var::LinkIndex, 1);
  const Bytes cookies[2] = {Bytes(8, 0xC1), Bytes(8, 0xC2)};

  std::vector<Bytes> requests;  // as the server received them
  std::thread server([&] {
    for (;;) {
      uint8_t buffer[256];
      const int32_t count = hostsim::ReceiveOnSender(link, buffer, sizeof buffer);
      if (count <= 4) return;  // the end, or nothing for too long
      requests.emplace_back(buffer, buffer + count);
      if (count < 16) continue;
      Bytes challenge = {0x3A, 0xF1, 0x0A, 0x00};
      const Bytes& cookie = cookies[requests.size() % 2];
      challenge.insert(challenge.end(), cookie.begin(), cookie.end());
      challenge.insert(challenge.end(), buffer + count - 4, buffer + count);
      Bytes rollDone = {0x3A, 0xF1, 0x02, 0x00, 0x4B, 0x56, 0x43, 0x31};
      rollDone.insert(rollDone.end(), buffer + count - 4, buffer + count);
      hostsim::SendFromTo(link.sender, link.receiverAddress, challenge.data(), challenge.size());
      hostsim::SendFromTo(link.sender, link.receiverAddress, rollDone.data(), rollDone.size());
    }
  });
  std::thread hostReader([&] {
    for (;;) {
      uint8_t buffer[256];
      uint8_t from[16];
      int32_t fromLength = sizeof from;
      const int32_t count = ReceiveHook(link.receiver, buffer, sizeof buffer, 0, from, &fromLength);
      if (count < 0 || (count == 3 && std::memcmp(buffer, "end", 3) == 0)) return;
    }
  });
  constexpr int kRolls = 200;
  for (int i = 0; i < kRolls; ++i) {
    OnLibraryNotice(417, 0x0200u | (i % 2 == 0 ? 26u : 27u), 0, 0);
    if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // answers come meanwhile
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  hostsim::SendFromTo(link.sender, link.receiverAddress, "end", 3);
  hostsim::SendFromTo(link.receiver, link.senderAddress, "end", 3);
  hostReader.join();
  server.join();
  hostsim::CloseLoopback(&link);

  ASSERT_GE(requests.size(), static_cast<size_t>(kRolls));
  std::map<uint32_t, int> sent;
  int withCookie = 0;
  for (const Bytes& request : requests) {
    ASSERT_EQ(request.size(), 25u);
    EXPECT_EQ(Bytes(request.begin() + 9, request.begin() + 13), (Bytes{0x4B, 0x56, 0x43, 0x31}));
    const Bytes cookie(request.begin() + 13, request.begin() + 21);
    EXPECT_TRUE(cookie == Bytes(8, 0) || cookie == cookies[0] || cookie == cookies[1]) << "a torn cookie";
    if (cookie != Bytes(8, 0)) ++withCookie;
    uint32_t nonce = 0;
    std::memcpy(&nonce, request.data() + 21, 4);
    ++sent[nonce];
  }
  EXPECT_EQ(sent.size(), static_cast<size_t>(kRolls)) << "each roll its own nonce";
  for (const auto& [nonce, times] : sent) EXPECT_LE(times, 2) << "sent again at most once";
  EXPECT_GT(withCookie, 0) << "the answers reached the requests";
}

}  // namespace

// The cookie slots' keys are read without a lock by every host thread in
// the hook, and written anew when a slot begins. Threads that hash under
// slots of the same parity in turn make every reading meet an entry that
// another thread is writing over, for another slot: each hash must still
// be the one its own slot's key gives, as made alone beforehand.
TEST(SlotKeys, ThreadsReadingWhileTheKeysChangeEachGetTheirSlotsKey) {
  ASSERT_TRUE(DrawSourceSecret());
  const uint8_t message[6] = {127, 0, 0, 1, 0x1F, 0x90};
  constexpr uint32_t kFirstSlot = 5000;
  constexpr uint32_t kSlots = 6;
  uint64_t expected[kSlots];
  // Each slot's first hash makes its key: the entry of its parity held an
  // earlier slot's.
  for (uint32_t i = 0; i < kSlots; ++i) expected[i] = HashUnderSlotKey(kFirstSlot + i, message, sizeof message);
  for (uint32_t i = 0; i < kSlots; ++i)
    EXPECT_EQ(HashUnderSlotKey(kFirstSlot + i, message, sizeof message), expected[i]) << "kept";
  EXPECT_NE(expected[0], expected[2]);

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand random(t + 1);
      for (int i = 0; i < 20000; ++i) {
        const uint32_t slot = static_cast<uint32_t>(random() % kSlots);
        if (HashUnderSlotKey(kFirstSlot + slot, message, sizeof message) != expected[slot]) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}
