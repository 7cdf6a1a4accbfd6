// Trap placement and the side rule of item use (notice 420), through the
// simulated host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CallLog.h"
#include "actions/Traps.h"
#include "host/HostMemory.h"
#include "hostsim/HostSim.h"
#include "module/NoticeEntry.h"

using calllog::A;
using calllog::Lines;
using hostsim::HostFn;
using hostsim::HostSimulator;
namespace L = hostsim::Layout;

namespace {

// The values differ from each other, so swapped or mixed-up words fail a comparison. kEntityTag
// comes back as the last argument of the refusal sound in Refused().
constexpr uint32_t kPairFirst = 0x11223344;
constexpr uint32_t kPairSecond = 0x55667788;
constexpr uint32_t kEntityTag = 0xCAFE0042;

// The parameters come as kind, then type, but the spec takes the type first: Item(17, 106) becomes
// {3, 106, 17, true, true}.
hostsim::ItemSpec Item(uint8_t kind, uint8_t type) { return {3, type, kind, true, true}; }

class Traps : public ::testing::Test {
 protected:
  void SetUp() override { Restart(); }

  // Replaces both the simulator and the player, so a table-driven test can call it per case and
  // compare call lists that hold that case alone. Items have to be added again afterwards.
  // pairsSeen is not cleared here.
  void Restart(uint8_t side = 0) {
    sim = &HostSimulator::Start();
    hostsim::PlayerSpec spec;
    spec.side = side;
    spec.pair[0] = kPairFirst;
    spec.pair[1] = kPairSecond;
    spec.entityTag = kEntityTag;
    player = sim->AddPlayer(spec);
  }

  // Records each placement with the pair as the host saw it during the call.
  void WatchPlacements() {
    // The pair arrives by pointer, so its two words are read while the call is still running; the
    // storage behind the pointer need not outlive it.
    sim->OnCall(HostFn::PlaceTrap, [this](const hostsim::HostCall& call) -> uint32_t {
      pairsSeen.push_back(
          {FieldAt<uint32_t>(HostPointer(call.Arg(2)), 0), FieldAt<uint32_t>(HostPointer(call.Arg(2)), 4)});
      return 0;
    });
  }

  HostSimulator* sim = nullptr;
  hostsim::SimPlayer player;
  std::vector<std::vector<uint32_t>> pairsSeen;
};

// Kind 17 selects the item and the type plays no part: 16/106 is passed over, 17/108 is taken, and
// the later 17/106 shows that the search ends at the first match.
TEST_F(Traps, PlacesTheFirstTrapItemWithACopyOfThePlacementPair) {
  WatchPlacements();
  sim->AddItem(player, Item(0, 0));
  sim->AddItem(player, Item(16, 106));
  uint8_t* first = sim->AddItem(player, Item(17, 108));
  sim->AddItem(player, Item(0, 0));
  sim->AddItem(player, Item(17, 106));

  PlaceTrap(player.entity);

  const auto calls = sim->Calls();
  // ASSERT rather than EXPECT, because calls[0] below must not be read from an empty list.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].fn, HostFn::PlaceTrap);
  EXPECT_EQ(calls[0].Arg(0), A(player.entity));
  EXPECT_EQ(calls[0].Arg(1), A(first));
  ASSERT_EQ(pairsSeen.size(), 1u);
  EXPECT_EQ(pairsSeen[0], (std::vector<uint32_t>{kPairFirst, kPairSecond}));
  // The host gets a copy, not the player record's own words.
  EXPECT_NE(calls[0].Arg(2), A(player.record + L::kPlayerPairFirst));
}

TEST_F(Traps, NoTrapItemMeansNoHostCall) {
  PlaceTrap(player.entity);  // empty inventory
  // 16 and 18 are the direct neighbours of 17, so a range check in place of an equality check
  // would fail here. The type stays 106 to leave the kind as the deciding value.
  for (uint8_t kind : {0, 16, 18, 255}) sim->AddItem(player, Item(kind, 106));
  PlaceTrap(player.entity);
  EXPECT_TRUE(sim->Calls().empty());
}

TEST_F(Traps, NullEntityPlacesNothing) {
  PlaceTrap(nullptr);
  EXPECT_TRUE(sim->Calls().empty());
}

TEST_F(Traps, BlockedPlayersPlaceNoTrap) {
  struct Case {
    uint8_t status;
    uint8_t state;
    bool placed;
  };
  // Either of the two low status bits blocks: 0x01, 0x02 and 0x03 do, while 0x04 and 0xF0 have
  // both clear. The state blocks by equality with 1, so 2 still places the trap.
  const Case cases[] = {{0x01, 0, false}, {0x02, 0, false}, {0x03, 0, false}, {0x00, 1, false},
                        {0x04, 0, true},  {0xF0, 0, true},  {0x00, 2, true}};
  for (const Case& c : cases) {
    Restart();
    sim->AddItem(player, Item(17, 108));
    player.record[L::kPlayerStatus] = c.status;
    player.character[L::kCharacterState] = c.state;
    PlaceTrap(player.entity);
    EXPECT_EQ(sim->CallsTo(HostFn::PlaceTrap).size(), c.placed ? 1u : 0u)
        << "status " << int{c.status} << " state " << int{c.state};
    // Equal counts mean that no other host function ran, so a blocked placement is silent.
    EXPECT_EQ(sim->Calls().size(), sim->CallsTo(HostFn::PlaceTrap).size());
  }
}

// Notice 420 as the host sends it: a points to the entity and the item.
class ItemUse : public Traps {
 protected:
  int32_t UseThroughNotice(uint8_t* item) { return UseThroughNotice(player.entity, item); }
  // The record is two 32-bit words, the entity address at offset 0 and the item address at 4.
  // Either pointer may be null, which leaves a zero word in an otherwise valid record.
  int32_t UseThroughNotice(uint8_t* entity, uint8_t* item) {
    uint8_t* record = sim->NewRecord(8);
    SetFieldAt<uint32_t>(record, 0, A(entity));
    SetFieldAt<uint32_t>(record, 4, A(item));
    return OnLibraryNotice(420, A(record), 0, 0);
  }

  // Both builders read the current player, so call them after the Restart() whose calls they are
  // compared with.
  std::vector<calllog::Expected> Used(const uint8_t* item) const {
    return {{HostFn::UseItem, {A(player.entity), A(item), 1, 1}}};
  }
  // A refusal is the text followed by the sound, with no UseItem call.
  std::vector<calllog::Expected> Refused() const {
    return {{HostFn::EntityFeedback, {A(player.entity), hostsim::Var::RefusalText, 0}},
            {HostFn::PlayEntitySound, {925, A(player.entity), 2, kEntityTag}}};
  }
};

TEST_F(ItemUse, SideBoundTrapItemsAreUsedOnlyByTheirSide) {
  struct Case {
    uint8_t kind;
    uint8_t type;
    uint8_t side;
    bool used;
  };
  // Within kind 17, type 106 needs side 1, types 107 and 109 need side 0, and the other types
  // listed go through. The sides are compared as whole values: 17/106 on side 3 is refused
  // although 3 has bit 0 set.
  const Case cases[] = {
      {17, 106, 1, true},  {17, 106, 0, false}, {17, 106, 2, false},  // side 1 only
      {17, 107, 0, true},  {17, 107, 1, false}, {17, 107, 2, false},  // side 0 only
      {17, 109, 0, true},  {17, 109, 1, false}, {17, 109, 255, false},
      {17, 108, 0, true},  {17, 108, 1, true},  {17, 105, 1, true},  // other trap items
      {17, 110, 0, true},  {17, 0, 1, true},    {17, 106, 3, false},
      {16, 106, 0, true},  {0, 107, 1, true},   {18, 109, 1, true},  // other kinds
      {255, 106, 0, true}, {0, 0, 2, true},
  };
  for (const Case& c : cases) {
    Restart(c.side);
    uint8_t* item = sim->AddItem(player, Item(c.kind, c.type));
    UseThroughNotice(item);
    EXPECT_EQ(Lines(sim->Calls()), Lines(c.used ? Used(item) : Refused()))
        << "kind " << int{c.kind} << " type " << int{c.type} << " side " << int{c.side};
  }
}

// Type 107 on side 1 is a refusal, and it must give the same two calls in all six combinations of
// server flag and option word.
TEST_F(ItemUse, TheRuleHoldsOnServerAndClientWithEveryOptionBit) {
  for (bool server : {false, true}) {
    for (uint32_t options : {0x00u, 0x3Eu, 0xFFFFFFFFu}) {
      Restart(1);
      sim->SetServer(server);
      sim->Write<uint32_t>(hostsim::Var::OptionFlags, options);
      uint8_t* item = sim->AddItem(player, Item(17, 107));
      UseThroughNotice(item);
      EXPECT_EQ(Lines(sim->Calls()), Lines(Refused())) << server << " " << options;
    }
  }
}

TEST_F(ItemUse, ARecordWithoutEntityOrItemIsIgnoredAndAnswersZero) {
  struct Case {
    const char* name;
    bool entity;
    uint8_t kind;  // of the item; 0xFF for no item
    uint8_t type;
  };
  const Case cases[] = {
      {"no entity, an ordinary item", false, 0, 0},
      {"no entity, a trap item of side 1", false, 17, 106},
      {"no entity, a trap item of side 0", false, 17, 107},
      {"an entity, no item", true, 0xFF, 0},
      {"neither", false, 0xFF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart(1);
    // Kind 0xFF stands for a null item here, so no item is added. On side 1 a 17/107 item would be
    // refused if the entity were present; the empty call list shows that a missing entity brings
    // no feedback either.
    uint8_t* item = c.kind == 0xFF ? nullptr : sim->AddItem(player, Item(c.kind, c.type));
    EXPECT_EQ(UseThroughNotice(c.entity ? player.entity : nullptr, item), 0);
    EXPECT_EQ(Lines(sim->Calls()), std::vector<std::string>{});
  }
  // The answer is the one a performed use gives.
  Restart(1);
  uint8_t* item = sim->AddItem(player, Item(17, 106));
  EXPECT_EQ(UseThroughNotice(item), 0);
  EXPECT_EQ(Lines(sim->Calls()), Lines(Used(item)));
}

TEST_F(ItemUse, HandleItemUseTakesTheRecordDirectly) {
  // SetUp() leaves the player on side 0, so this type 106 item is refused at first.
  uint8_t* item = sim->AddItem(player, Item(17, 106));
  uint32_t record[2] = {A(player.entity), A(item)};
  HandleItemUse(reinterpret_cast<const uint8_t*>(record));
  EXPECT_EQ(Lines(sim->Calls()), Lines(Refused()));

  // The record and the item stay the same and the side byte alone changes, so the second call has
  // to read the side again. ClearCalls() drops the two refusal calls before the comparison.
  player.record[L::kPlayerSide] = 1;
  sim->ClearCalls();
  HandleItemUse(reinterpret_cast<const uint8_t*>(record));
  EXPECT_EQ(Lines(sim->Calls()), Lines(Used(item)));
}

}  // namespace
