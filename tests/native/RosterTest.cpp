// The roster snapshot and the two lookups by name, over the simulated
// host's player walk. Names come out in code page 437 on this build.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CallLog.h"
#include "host/HostMemory.h"
#include "hostsim/HostSim.h"
#include "protocol/Roster.h"

using calllog::A;
using calllog::Lines;
using hostsim::HostFn;
using hostsim::HostSimulator;

namespace {

// The objectId is the key the roster code passes to ObjectById, and objectByte is what it should
// then read from that object.
hostsim::PlayerSpec Player(std::u16string name, uint32_t objectId, uint8_t side, uint8_t objectByte) {
  hostsim::PlayerSpec spec;
  spec.name = std::move(name);
  spec.objectId = objectId;
  spec.side = side;
  spec.objectByte = objectByte;
  return spec;
}

// Builds a lookup request. The 0xA5 fill stays in side and objectByte, so a test can tell whether
// a lookup wrote them. The name field holds 16 bytes and strncpy pads a shorter name with zeros; a
// name of 16 or more characters would be left without a NUL.
RosterEntry Wanted(const char* name) {
  RosterEntry entry;
  std::memset(&entry, 0xA5, sizeof entry);
  std::strncpy(entry.name, name, sizeof entry.name);
  return entry;
}

// A roster that already holds count entries, to show that a snapshot
// empties it first.
void FillStale(Roster& roster, int count) {
  // An assertion that fails here leaves only this helper, and the calling test runs on.
  for (int i = 0; i < count; ++i) ASSERT_TRUE(roster.push_back(Wanted("stale")));
}

// The length is bounded by the field, so a name without a NUL is still read within its 16 bytes.
std::string NameOf(const RosterEntry& entry) {
  return std::string(entry.name, strnlen(entry.name, sizeof entry.name));
}

// Start is called before each test, and the tests then add the players they need; the order of the
// AddPlayer calls is the order of the walk.
class RosterTest : public ::testing::Test {
 protected:
  void SetUp() override { sim = &HostSimulator::Start(); }
  HostSimulator* sim = nullptr;
};

// Three players with different sides and object bytes, the extremes 0x00 and 0xFF among them, show
// that the values of one player do not end up in another's entry.
TEST_F(RosterTest, SnapshotHoldsOneEntryPerPlayerInWalkOrder) {
  auto ana = sim->AddPlayer(Player(u"Ana", 41, 1, 0x5E));
  auto bo = sim->AddPlayer(Player(u"Bo", 7, 0, 0x00));
  auto cy = sim->AddPlayer(Player(u"Cyrillus", 300, 1, 0xFF));

  Roster roster;
  FillStale(roster, 5);  // emptied first
  EXPECT_EQ(SnapshotRoster(roster), 3u);
  ASSERT_EQ(roster.size(), 3u);
  EXPECT_EQ(NameOf(roster[0]), "Ana");
  EXPECT_EQ(roster[0].side, 1);
  EXPECT_EQ(roster[0].objectByte, 0x5E);
  EXPECT_EQ(NameOf(roster[1]), "Bo");
  EXPECT_EQ(roster[1].side, 0);
  EXPECT_EQ(roster[1].objectByte, 0x00);
  EXPECT_EQ(NameOf(roster[2]), "Cyrillus");
  EXPECT_EQ(roster[2].side, 1);
  EXPECT_EQ(roster[2].objectByte, 0xFF);

  // The exact order of host calls is part of the check: each player's object is looked up before
  // the walk moves on, and NextPlayer is given the record of the player just handled. The call
  // with Cyrillus's record finds nobody and ends the walk.
  const std::vector<calllog::Expected> expected = {{HostFn::FirstPlayer, {}},
                                                   {HostFn::ObjectById, {41}},
                                                   {HostFn::NextPlayer, {A(ana.record)}},
                                                   {HostFn::ObjectById, {7}},
                                                   {HostFn::NextPlayer, {A(bo.record)}},
                                                   {HostFn::ObjectById, {300}},
                                                   {HostFn::NextPlayer, {A(cy.record)}}};
  EXPECT_EQ(Lines(sim->Calls()), Lines(expected));
}

TEST_F(RosterTest, SnapshotOfAnEmptyServerIsEmpty) {
  Roster roster;
  FillStale(roster, 2);
  EXPECT_EQ(SnapshotRoster(roster), 0u);
  EXPECT_TRUE(roster.empty());
}

// Appending keeps what the roster holds, and a limit ends the walk there:
// the host is not asked for a player past it.
TEST_F(RosterTest, AppendingStopsAtItsLimit) {
  auto ana = sim->AddPlayer(Player(u"Ana", 41, 1, 0x5E));
  sim->AddPlayer(Player(u"Bo", 7, 0, 0x00));
  sim->AddPlayer(Player(u"Cyrillus", 300, 1, 0xFF));
  // One limit with the names it should append and the host calls it should cause.
  struct Case {
    uint32_t limit;
    std::vector<std::string> names;
    std::vector<calllog::Expected> calls;
  };
  // Limit 0 must not even ask for the first player. Limit 2 ends with the object lookup for Bo,
  // with no NextPlayer after it. Limit 5 exceeds the three players, so the walk runs out by
  // itself; its empty call list is a placeholder that the loop does not compare.
  const Case cases[] = {
      {0, {}, {}},
      {2,
       {"Ana", "Bo"},
       {{HostFn::FirstPlayer, {}},
        {HostFn::ObjectById, {41}},
        {HostFn::NextPlayer, {A(ana.record)}},
        {HostFn::ObjectById, {7}}}},
      {5, {"Ana", "Bo", "Cyrillus"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    Roster roster;
    FillStale(roster, 2);
    // The cases share one simulator, so calls logged by the case before would otherwise be counted
    // here.
    sim->ClearCalls();
    EXPECT_EQ(AppendRosterEntries(roster, c.limit), c.names.size());
    ASSERT_EQ(roster.size(), 2 + c.names.size());
    EXPECT_EQ(NameOf(roster[0]), "stale");
    // The appended names start at index 2, behind the two stale entries that must survive.
    for (size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(NameOf(roster[2 + i]), c.names[i]);
    if (c.limit != 5) EXPECT_EQ(Lines(sim->Calls()), Lines(c.calls));
  }
}

TEST_F(RosterTest, SnapshotConvertsNamesToTheOemCodePage) {
  sim->AddPlayer(Player(u"\u00C9l\u00E9na\u00DF", 1, 0, 0));  // Élenaß
  sim->AddPlayer(Player(u"\u20ACuro", 2, 0, 0));              // no euro sign in 437
  Roster roster;
  ASSERT_EQ(SnapshotRoster(roster), 2u);
  // In code page 437 É is 0x90, é is 0x82 and ß is 0xE1, one byte each. The euro sign has no place
  // there and becomes a question mark.
  EXPECT_EQ(NameOf(roster[0]), "\x90l\x82na\xE1");
  EXPECT_EQ(NameOf(roster[1]), "?uro");
}

TEST_F(RosterTest, SnapshotCutsLongNamesToFifteenCharacters) {
  sim->AddPlayer(Player(u"ABCDEFGHIJKLMNOPQRSTUVWXYZ", 1, 1, 0x11));
  sim->AddPlayer(Player(u"ABCDEFGHIJKLMNO", 2, 0, 0x22));  // exactly 15
  sim->AddPlayer(Player(u"Zed", 3, 1, 0x33));
  Roster roster;
  ASSERT_EQ(SnapshotRoster(roster), 3u);
  // Reading the name as a plain C string relies on the NUL in the sixteenth byte, which the cut to
  // 15 characters leaves room for.
  EXPECT_EQ(std::string(roster[0].name), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(std::string(roster[1].name), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(NameOf(roster[2]), "Zed");
  EXPECT_EQ(roster[2].side, 1);
  EXPECT_EQ(roster[2].objectByte, 0x33);
}

TEST_F(RosterTest, PlayerWithoutAHostObjectGetsObjectByteZero) {
  sim->AddPlayer(Player(u"Ghost", 90, 1, 0x77));
  sim->AddPlayer(Player(u"Real", 91, 0, 0x66));
  // Replaces the host's answer: id 90 has no object, and any other id gets the object of the
  // second player. Ghost's own 0x77 must therefore never show up in an entry.
  sim->OnCall(HostFn::ObjectById, [this](const hostsim::HostCall& call) -> uint32_t {
    return call.Arg(0) == 90 ? 0 : A(sim->Players()[1].object);
  });

  Roster roster;
  ASSERT_EQ(SnapshotRoster(roster), 2u);
  EXPECT_EQ(roster[0].objectByte, 0);
  EXPECT_EQ(roster[0].side, 1);
  EXPECT_EQ(roster[1].objectByte, 0x66);

  RosterEntry entry = Wanted("Ghost");
  EXPECT_EQ(FindPlayerByName(entry), 1);
  EXPECT_EQ(entry.objectByte, 0);
  EXPECT_EQ(entry.side, 1);

  entry = Wanted("Ghost");
  uint8_t* foundPlayer = nullptr;
  // Starts as a non-null marker, so the null expected below proves that a match without an object
  // writes the pointer. On a failed lookup the same pointer is left untouched.
  uint8_t* foundObject = reinterpret_cast<uint8_t*>(0x1234);
  EXPECT_EQ(FindPlayerRecordByName(entry, foundPlayer, foundObject), 1);
  EXPECT_EQ(foundPlayer, sim->Players()[0].record);
  EXPECT_EQ(foundObject, nullptr);
  EXPECT_EQ(entry.objectByte, 0);
}

// Two players share a name but differ in side and object byte, which tells which of them was
// taken. Both lookups must agree on the result and on the host calls they make.
TEST_F(RosterTest, LookupFindsTheFirstPlayerOfTheNameAndFillsTheEntry) {
  auto ana = sim->AddPlayer(Player(u"Ana", 41, 0, 0x10));
  auto twin1 = sim->AddPlayer(Player(u"Twin", 42, 1, 0x20));
  sim->AddPlayer(Player(u"Twin", 43, 0, 0x30));

  RosterEntry entry = Wanted("Twin");
  const RosterEntry before = entry;
  EXPECT_EQ(FindPlayerByName(entry), 1);
  EXPECT_EQ(entry.side, 1);
  EXPECT_EQ(entry.objectByte, 0x20);
  EXPECT_EQ(std::memcmp(entry.name, before.name, sizeof entry.name), 0) << "the name is left as it was";
  // Ana is passed over without asking for her object, since ObjectById is called only for the
  // match. No NextPlayer follows the first Twin, so the second is never reached.
  const std::vector<calllog::Expected> expected = {
      {HostFn::FirstPlayer, {}}, {HostFn::NextPlayer, {A(ana.record)}}, {HostFn::ObjectById, {42}}};
  EXPECT_EQ(Lines(sim->Calls()), Lines(expected));

  // The log is emptied so that the second lookup can be held against the same expected list.
  sim->ClearCalls();
  entry = Wanted("Twin");
  uint8_t* foundPlayer = nullptr;
  uint8_t* foundObject = nullptr;
  EXPECT_EQ(FindPlayerRecordByName(entry, foundPlayer, foundObject), 1);
  EXPECT_EQ(foundPlayer, twin1.record);
  EXPECT_EQ(foundObject, twin1.object);
  EXPECT_EQ(entry.side, 1);
  EXPECT_EQ(entry.objectByte, 0x20);
  EXPECT_EQ(std::memcmp(entry.name, before.name, sizeof entry.name), 0);
  EXPECT_EQ(Lines(sim->Calls()), Lines(expected));
}

// The player's name is UTF-16 and the wanted one is in code page 437, so they match only if the
// host's name is converted first: é becomes 0x82.
TEST_F(RosterTest, LookupComparesConvertedNames) {
  sim->AddPlayer(Player(u"\u00E9lan", 5, 1, 0x42));  // élan
  RosterEntry entry = Wanted("\x82lan");
  EXPECT_EQ(FindPlayerByName(entry), 1);
  EXPECT_EQ(entry.objectByte, 0x42);
}

// A name that is not exactly a player's name: no match, no byte of the entry
// changed, foundPlayer null and foundObject not written.
TEST_F(RosterTest, OnlyAnExactNameMatches) {
  sim->AddPlayer(Player(u"Ana", 41, 1, 0x10));
  sim->AddPlayer(Player(u"Bartholomew", 42, 1, 0x20));
  sim->AddPlayer(Player(u"ABCDEFGHIJKLMNOPQ", 43, 1, 0x30));  // 17 characters
  sim->AddPlayer(Player(u"abcdefghijklmnopqrstuvwxyz", 44, 1, 0x40));

  // The misses cover wrong case, a name too short or too long, the empty name, a trailing space,
  // and long host names cut to 15 characters.
  const char* const misses[] = {
      "ana",
      "ANA",
      "An",
      "Anab",
      "Bart",
      "bartholomew",
      "",
      "Ana ",
      "ABCDEFGHIJKLMNO",  // the host name cut to what fits the field
      "abcdefghijklmno",
  };
  for (const char* name : misses) {
    RosterEntry entry = Wanted(name);
    const RosterEntry before = entry;
    EXPECT_EQ(FindPlayerByName(entry), 0) << name;
    EXPECT_EQ(std::memcmp(&entry, &before, sizeof entry), 0) << name;

    // Two different non-null markers separate the outcomes: foundPlayer must be cleared on a miss,
    // while foundObject must keep its marker.
    uint8_t* foundPlayer = reinterpret_cast<uint8_t*>(0x1111);
    uint8_t* foundObject = reinterpret_cast<uint8_t*>(0x2222);
    EXPECT_EQ(FindPlayerRecordByName(entry, foundPlayer, foundObject), 0) << name;
    EXPECT_EQ(foundPlayer, nullptr) << name;
    EXPECT_EQ(foundObject, reinterpret_cast<uint8_t*>(0x2222)) << name;
    EXPECT_EQ(std::memcmp(&entry, &before, sizeof entry), 0) << name;
  }
  // Over all the misses no object was looked up, because that step comes only after a name has
  // matched.
  EXPECT_TRUE(sim->CallsTo(HostFn::ObjectById).empty());
}

// Sixteen characters leave no room for the NUL, so even a player with exactly these characters is
// not found, and the entry keeps its side and object byte of 9.
TEST_F(RosterTest, AWantedNameThatFillsTheWholeFieldNeverMatches) {
  sim->AddPlayer(Player(u"ABCDEFGHIJKLMNOP", 43, 1, 0x30));  // 16 characters
  RosterEntry entry;
  std::memcpy(entry.name, "ABCDEFGHIJKLMNOP", 16);  // no NUL inside the field
  entry.side = 9;
  entry.objectByte = 9;
  const RosterEntry before = entry;
  EXPECT_EQ(FindPlayerByName(entry), 0);
  EXPECT_EQ(std::memcmp(&entry, &before, sizeof entry), 0);
  uint8_t* foundPlayer = nullptr;
  uint8_t* foundObject = nullptr;
  EXPECT_EQ(FindPlayerRecordByName(entry, foundPlayer, foundObject), 0);
  EXPECT_EQ(foundPlayer, nullptr);
}

// The 16-character player comes first in the walk. A comparison of cut names would stop there and
// give 0x30; getting 0x40 shows that the walk went on to the real match.
TEST_F(RosterTest, FifteenCharacterNamesMatch) {
  sim->AddPlayer(Player(u"ABCDEFGHIJKLMNOP", 43, 1, 0x30));
  sim->AddPlayer(Player(u"ABCDEFGHIJKLMNO", 44, 0, 0x40));
  RosterEntry entry = Wanted("ABCDEFGHIJKLMNO");
  EXPECT_EQ(FindPlayerByName(entry), 1);
  EXPECT_EQ(entry.objectByte, 0x40) << "the 16-character name is not taken for its first 15";
}

// Even when the walk ends at once, foundPlayer is cleared and the entry stays as it was.
TEST_F(RosterTest, NoPlayersNoMatch) {
  RosterEntry entry = Wanted("Ana");
  const RosterEntry before = entry;
  EXPECT_EQ(FindPlayerByName(entry), 0);
  uint8_t* foundPlayer = reinterpret_cast<uint8_t*>(0x1111);
  uint8_t* foundObject = nullptr;
  EXPECT_EQ(FindPlayerRecordByName(entry, foundPlayer, foundObject), 0);
  EXPECT_EQ(foundPlayer, nullptr);
  EXPECT_EQ(std::memcmp(&entry, &before, sizeof entry), 0);
}

// Players P0, P1, ... with sides and object bytes that tell them apart.
void AddNumberedPlayers(HostSimulator& sim, uint32_t from, uint32_t to) {
  // The range excludes its end, so a later call can continue where this one stopped. The object
  // byte keeps the low eight bits of the number: player 299 gets 43.
  for (uint32_t i = from; i < to; ++i) {
    std::u16string name = u"P";
    for (char digit : std::to_string(i)) name += static_cast<char16_t>(digit);
    sim.AddPlayer(Player(name, 1000 + i, static_cast<uint8_t>(i % 2), static_cast<uint8_t>(i)));
  }
}

// A full server's roster fits the room the status query reserves, so the
// snapshot allocates nothing more; a larger one grows and keeps every entry.
TEST_F(RosterTest, SnapshotFillsTheReservedRoomAndGrowsPastIt) {
  AddNumberedPlayers(*sim, 0, 256);
  Roster roster;
  ASSERT_TRUE(roster.reserve(256));
  // Remembering the address is how the test notices a reallocation: after 256 entries both the
  // pointer and the capacity must be unchanged.
  const RosterEntry* reserved = roster.data();
  EXPECT_EQ(SnapshotRoster(roster), 256u);
  EXPECT_EQ(roster.data(), reserved);
  EXPECT_EQ(roster.capacity(), 256u);

  // Adds 44 players to the 256 already there, which takes the next snapshot past the reserved
  // room.
  AddNumberedPlayers(*sim, 256, 300);
  ASSERT_EQ(SnapshotRoster(roster), 300u);
  for (uint32_t i = 0; i < 300; ++i) {
    EXPECT_EQ(NameOf(roster[i]), "P" + std::to_string(i));
    EXPECT_EQ(roster[i].side, i % 2);
    EXPECT_EQ(roster[i].objectByte, static_cast<uint8_t>(i));
  }
}

// Room whose byte count does not fit a size is refused, the roster left as
// it was and still usable.
TEST_F(RosterTest, RoomBeyondAnySizeIsRefused) {
  sim->AddPlayer(Player(u"Ana", 41, 1, 0x5E));
  // The second count gives 4294967310 bytes, 14 more than 2 to the 32nd, so a wrapped product
  // would look like a tiny request. The third is the smallest count whose size passes the signed
  // 32-bit maximum: 119304648 times 18 is 2147483664.
  const uint32_t counts[] = {
      0xFFFFFFFFu,
      238609295u,  // times 18 bytes wraps to 14 in 32 bits
      0x80000000u / 18 + 1,
  };
  for (uint32_t count : counts) {
    Roster roster;
    FillStale(roster, 3);
    EXPECT_FALSE(roster.reserve(count)) << count;
    EXPECT_EQ(roster.size(), 3u) << count;
    EXPECT_EQ(NameOf(roster[2]), "stale") << count;
    // A snapshot after the refusal shows that the roster can still be emptied and filled.
    ASSERT_EQ(SnapshotRoster(roster), 1u) << count;
    EXPECT_EQ(NameOf(roster[0]), "Ana") << count;
  }
}

}  // namespace
