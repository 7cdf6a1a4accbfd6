// Weapon roll through the simulated host: which items are tested, in which
// order, which host calls are made and what the roll answers.
#include <gtest/gtest.h>

#include <vector>

#include "CallLog.h"
#include "actions/WeaponRoll.h"
#include "host/HostMemory.h"
#include "hostsim/HostSim.h"

using calllog::A;
using calllog::Lines;
using hostsim::HostFn;
using hostsim::HostSimulator;
namespace L = hostsim::Layout;

namespace {

// The specs differ in where a roll drops them. Classes 0 and 2 end at the ItemClass call, a false
// fourth field ends at ItemSideAllowed, and a false fifth field ends at CanWield. kWeapon passes
// all three.
constexpr hostsim::ItemSpec kWeapon{3, 0, 0, true, true};
constexpr hostsim::ItemSpec kClassZero{0, 0, 0, true, true};
constexpr hostsim::ItemSpec kClassTwo{2, 0, 0, true, true};
constexpr hostsim::ItemSpec kOtherSide{5, 0, 0, false, true};
constexpr hostsim::ItemSpec kNotWieldable{7, 0, 0, true, false};

class WeaponRoll : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = &HostSimulator::Start();
    player = sim->AddPlayer({});
  }

  uint8_t* Add(const hostsim::ItemSpec& spec) { return sim->AddItem(player, spec); }
  // Read from the character's memory, so it shows what is really held after a roll, independently
  // of the roll's answer.
  uint8_t* Wielded() const { return PointerAt(player.character, L::kCharacterWielded); }
  uint8_t* E() const { return player.entity; }

  // The three tests of one item that passes all of them.
  std::vector<calllog::Expected> Candidate(const uint8_t* item, uint32_t side = 0) const {
    // The order is part of the expectation: class, then side, then wieldability, with the first
    // failure ending the tests of that item.
    return {{HostFn::ItemClass, {A(item)}},
            {HostFn::ItemSideAllowed, {A(item), side}},
            {HostFn::CanWield, {A(E()), A(item)}}};
  }

  HostSimulator* sim = nullptr;
  hostsim::SimPlayer player;
};

// Keeps the parts in argument order, as the call lists are compared line by line in sequence.
std::vector<calllog::Expected> Join(std::initializer_list<std::vector<calllog::Expected>> parts) {
  std::vector<calllog::Expected> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST_F(WeaponRoll, EntitySideIsThePlayerRecordsSideByte) {
  for (uint8_t side : {0, 1, 7}) {
    player.record[L::kPlayerSide] = side;
    EXPECT_EQ(EntitySide(player.entity), side);
  }
  // The side comes straight from the player record, without asking the host.
  EXPECT_TRUE(sim->Calls().empty());
}

TEST_F(WeaponRoll, EmptyInventoryWithNothingWieldedCallsNoHostFunction) {
  for (RollDirection direction : {0, 1}) EXPECT_EQ(RollWeapon(E(), direction), 0);
  EXPECT_TRUE(sim->Calls().empty());
}

TEST_F(WeaponRoll, NothingWieldedWalksForwardFromTheFirstItemWhateverTheDirection) {
  for (RollDirection direction : {0x00, 0x01, 0x80}) {
    sim = &HostSimulator::Start();
    player = sim->AddPlayer({});
    uint8_t* zero = Add(kClassZero);
    uint8_t* two = Add(kClassTwo);
    uint8_t* otherSide = Add(kOtherSide);
    uint8_t* stuck = Add(kNotWieldable);
    uint8_t* sword = Add(kWeapon);
    // A second good weapon behind the sword. It is missing from the expected calls, which proves
    // that the walk ends at the first suitable item.
    Add(kWeapon);

    EXPECT_EQ(RollWeapon(E(), direction), 1) << int{direction};
    EXPECT_EQ(Wielded(), sword);
    // With empty hands there is nothing to release, so Wield follows the sword's three tests
    // without an Unwield. Direction 0 gives the same list as the others, still starting at the
    // head.
    const auto expected = Join({{{HostFn::ItemClass, {A(zero)}},
                                 {HostFn::ItemClass, {A(two)}},
                                 {HostFn::ItemClass, {A(otherSide)}},
                                 {HostFn::ItemSideAllowed, {A(otherSide), 0}},
                                 {HostFn::ItemClass, {A(stuck)}},
                                 {HostFn::ItemSideAllowed, {A(stuck), 0}},
                                 {HostFn::CanWield, {A(E()), A(stuck)}}},
                                Candidate(sword),
                                {{HostFn::Wield, {A(E()), A(sword)}}}});
    EXPECT_EQ(Lines(sim->Calls()), Lines(expected)) << int{direction};
  }
}

TEST_F(WeaponRoll, NothingWieldedAndNoCandidateGivesZero) {
  uint8_t* zero = Add(kClassZero);
  // This item passes class and side and fails at the last test, after which the list ends and no
  // Wield call is made.
  uint8_t* stuck = Add(kNotWieldable);
  EXPECT_EQ(RollWeapon(E(), 1), 0);
  EXPECT_EQ(Wielded(), nullptr);
  const std::vector<calllog::Expected> expected = {{HostFn::ItemClass, {A(zero)}},
                                                   {HostFn::ItemClass, {A(stuck)}},
                                                   {HostFn::ItemSideAllowed, {A(stuck), 0}},
                                                   {HostFn::CanWield, {A(E()), A(stuck)}}};
  EXPECT_EQ(Lines(sim->Calls()), Lines(expected));
}

TEST_F(WeaponRoll, ForwardTakesTheNextSuitableItemAfterTheWieldedOne) {
  Add(kWeapon);
  uint8_t* wielded = Add(kWeapon);
  uint8_t* two = Add(kClassTwo);
  uint8_t* otherSide = Add(kOtherSide);
  uint8_t* axe = Add(kWeapon);
  Add(kWeapon);

  // Any of these nonzero bytes means forward, including those with the top bit set, which would be
  // negative as a signed byte.
  for (RollDirection forward : {0x01, 0x80, 0xFF}) {
    // The round before left the axe wielded, so the start position has to be restored. Clearing
    // the log afterwards keeps earlier calls out of the comparison.
    sim->SetWielded(player, wielded);
    sim->ClearCalls();
    EXPECT_EQ(RollWeapon(E(), forward), 1) << int{forward};
    EXPECT_EQ(Wielded(), axe);
    // The walk begins behind the wielded item, which is not tested itself. The old weapon is
    // released once a replacement has been found, and before the new one is wielded.
    const auto expected =
        Join({{{HostFn::ItemClass, {A(two)}},
               {HostFn::ItemClass, {A(otherSide)}},
               {HostFn::ItemSideAllowed, {A(otherSide), 0}}},
              Candidate(axe),
              {{HostFn::Unwield, {A(E()), A(wielded)}}, {HostFn::Wield, {A(E()), A(axe)}}}});
    EXPECT_EQ(Lines(sim->Calls()), Lines(expected)) << int{forward};
  }
}

TEST_F(WeaponRoll, BackwardTakesThePreviousSuitableItem) {
  Add(kWeapon);
  uint8_t* bow = Add(kWeapon);
  uint8_t* stuck = Add(kNotWieldable);
  uint8_t* zero = Add(kClassZero);
  uint8_t* wielded = Add(kWeapon);
  Add(kWeapon);
  sim->SetWielded(player, wielded);

  EXPECT_EQ(RollWeapon(E(), 0), 1);
  EXPECT_EQ(Wielded(), bow);
  // From the wielded item the walk goes back over zero and stuck to the bow. The weapon at the
  // head of the list is not reached, and the one after the wielded item lies in the other
  // direction.
  const auto expected = Join({{{HostFn::ItemClass, {A(zero)}},
                               {HostFn::ItemClass, {A(stuck)}},
                               {HostFn::ItemSideAllowed, {A(stuck), 0}},
                               {HostFn::CanWield, {A(E()), A(stuck)}}},
                              Candidate(bow),
                              {{HostFn::Unwield, {A(E()), A(wielded)}}, {HostFn::Wield, {A(E()), A(bow)}}}});
  EXPECT_EQ(Lines(sim->Calls()), Lines(expected));
}

TEST_F(WeaponRoll, TheWalkStopsAtTheEndOfTheListWithoutWrappingAround) {
  uint8_t* first = Add(kWeapon);
  Add(kWeapon);
  uint8_t* last = Add(kWeapon);

  // Last item forward, first item backward: no neighbour, no host call.
  sim->SetWielded(player, last);
  EXPECT_EQ(RollWeapon(E(), 1), 0);
  EXPECT_EQ(Wielded(), last);
  sim->SetWielded(player, first);
  EXPECT_EQ(RollWeapon(E(), 0), 0);
  EXPECT_EQ(Wielded(), first);
  EXPECT_TRUE(sim->Calls().empty());

  // Suitable items only behind the walk: the roll ends at the null link.
  sim->Start();
  player = sim->AddPlayer({});
  Add(kWeapon);
  uint8_t* wielded = Add(kWeapon);
  uint8_t* zero = Add(kClassZero);
  sim->SetWielded(player, wielded);
  EXPECT_EQ(RollWeapon(E(), 1), 0);
  EXPECT_EQ(Wielded(), wielded);
  // The class query for the last item is the whole log: the weapon at the head is not tried, and
  // without a candidate the wielded one is not released.
  EXPECT_EQ(Lines(sim->Calls()), Lines(std::vector<calllog::Expected>{{HostFn::ItemClass, {A(zero)}}}));
}

TEST_F(WeaponRoll, BlockedPlayersAreRefusedBeforeAnyHostCall) {
  struct Case {
    uint8_t status;
    uint8_t state;
    bool refused;
  };
  // The two low status bits refuse, so 0xFF is refused while 0xFC, with both clear, is not. The
  // state refuses at exactly 1; 2 and 0xFF pass.
  const Case cases[] = {{0x01, 0, true},  {0x02, 0, true},    {0x03, 0, true},  {0xFF, 0, true},
                        {0x00, 1, true},  {0x01, 1, true},    {0x04, 0, false}, {0xFC, 0, false},
                        {0x00, 2, false}, {0x00, 0xFF, false}};
  for (const Case& c : cases) {
    // The roll starts differently in the two cases. Empty-handed it begins at the first item,
    // otherwise at the neighbour of the wielded one, so an allowed roll ends on first or second
    // respectively.
    for (bool anythingWielded : {false, true}) {
      sim = &HostSimulator::Start();
      player = sim->AddPlayer({});
      uint8_t* first = Add(kWeapon);
      uint8_t* second = Add(kWeapon);
      if (anythingWielded) sim->SetWielded(player, first);
      player.record[L::kPlayerStatus] = c.status;
      player.character[L::kCharacterState] = c.state;

      const uint8_t result = RollWeapon(E(), 1);
      SCOPED_TRACE(::testing::Message() << "status " << int{c.status} << " state " << int{c.state}
                                        << (anythingWielded ? " wielded" : " empty-handed"));
      if (c.refused) {
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(sim->Calls().empty());
        EXPECT_EQ(Wielded(), anythingWielded ? first : nullptr);
      } else {
        EXPECT_EQ(result, 1);
        EXPECT_EQ(Wielded(), anythingWielded ? second : first);
      }
    }
  }
}

TEST_F(WeaponRoll, RefusedReleaseEndsTheRollWithoutAWield) {
  uint8_t* wielded = Add(kWeapon);
  uint8_t* next = Add(kWeapon);
  sim->SetWielded(player, wielded);
  // The host answers 0 to the release. The roll must then stop with the old weapon still in hand,
  // although the candidate had passed its tests.
  sim->Returns(HostFn::Unwield, 0);
  EXPECT_EQ(RollWeapon(E(), 1), 0);
  EXPECT_EQ(Wielded(), wielded);
  const auto expected = Join({Candidate(next), {{HostFn::Unwield, {A(E()), A(wielded)}}}});
  EXPECT_EQ(Lines(sim->Calls()), Lines(expected));
}

TEST_F(WeaponRoll, RefusedWieldAfterReleaseIsTheLastHostCall) {
  uint8_t* wielded = Add(kWeapon);
  uint8_t* next = Add(kWeapon);
  // A further suitable weapon, there to show that a failed Wield does not send the walk on to the
  // next item.
  Add(kWeapon);
  sim->SetWielded(player, wielded);
  sim->Returns(HostFn::Wield, 0);
  EXPECT_EQ(RollWeapon(E(), 1), 0);
  const auto expected =
      Join({Candidate(next), {{HostFn::Unwield, {A(E()), A(wielded)}}, {HostFn::Wield, {A(E()), A(next)}}}});
  EXPECT_EQ(Lines(sim->Calls()), Lines(expected)) << "no later item, no new wield of the old weapon";
}

// A failed Wield is not handled like a failed item test. Once a candidate has passed, the host's
// answer to Wield decides the whole roll, so the second weapon is not even asked for its class.
TEST_F(WeaponRoll, RefusedWieldWithNothingWieldedTriesNoFurtherItem) {
  uint8_t* first = Add(kWeapon);
  Add(kWeapon);
  sim->Returns(HostFn::Wield, 0);
  EXPECT_EQ(RollWeapon(E(), 1), 0);
  const auto expected = Join({Candidate(first), {{HostFn::Wield, {A(E()), A(first)}}}});
  EXPECT_EQ(Lines(sim->Calls()), Lines(expected));
}

TEST_F(WeaponRoll, NonzeroWieldAnswersOtherThanOneCountAsSuccess) {
  Add(kWeapon);
  // Cutting this answer to a byte before testing it would give 0 and report a failure. The roll
  // has to test the full word and answer 1, not pass the host's value on.
  sim->Returns(HostFn::Wield, 0x100);  // nonzero, with a zero low byte
  EXPECT_EQ(RollWeapon(E(), 1), 1);
}

TEST_F(WeaponRoll, TheSideIsReadAfreshForEveryItemTested) {
  player.record[L::kPlayerSide] = 1;
  uint8_t* first = Add(kWeapon);
  uint8_t* second = Add(kWeapon);
  // The host moves the player to side 0 while refusing the first item.
  sim->OnCall(HostFn::ItemSideAllowed, [this](const hostsim::HostCall& call) -> uint32_t {
    player.record[L::kPlayerSide] = 0;
    return call.Arg(1) == 0 ? 1 : 0;
  });
  EXPECT_EQ(RollWeapon(E(), 1), 1);
  EXPECT_EQ(Wielded(), second);
  const auto expected = Join({{{HostFn::ItemClass, {A(first)}}, {HostFn::ItemSideAllowed, {A(first), 1}}},
                              Candidate(second, 0),
                              {{HostFn::Wield, {A(E()), A(second)}}}});
  EXPECT_EQ(Lines(sim->Calls()), Lines(expected));
}

TEST_F(WeaponRoll, SideByteReachesTheHostWidenedWithZeros) {
  // 0xFF tells the ways of reading apart: sign extension would send 0xFFFFFFFF, and a
  // little-endian 16-bit read would send 0xAAFF because of the next byte.
  player.record[L::kPlayerSide] = 0xFF;
  player.record[L::kPlayerSide + 1] = 0xAA;  // the byte after the side is not part of it
  uint8_t* item = Add(kWeapon);
  RollWeapon(E(), 1);
  auto tests = sim->CallsTo(HostFn::ItemSideAllowed);
  // Stops the test before tests[0] is read if the side query was not made.
  ASSERT_EQ(tests.size(), 1u);
  EXPECT_EQ(tests[0].Arg(0), A(item));
  EXPECT_EQ(tests[0].Arg(1), 0xFFu);
}

}  // namespace
