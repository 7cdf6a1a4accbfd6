// The simulator's host records are linked the way the host links them, and
// its default host functions answer from those records.
#include <gtest/gtest.h>

#include "host/HostBindings.h"
#include "hostsim/HostSim.h"

using hostsim::HostSimulator;
namespace L = hostsim::Layout;

namespace {

TEST(HostSimulator, BuildsLinkedPlayerRecordsAndAnswersFromThem) {
  HostSimulator& sim = HostSimulator::Start();
  hostsim::PlayerSpec first;
  first.name = u"Ana";
  first.objectId = 41;
  first.side = 1;
  first.objectByte = 0x5E;
  first.entityTag = 0xA1B2C3D4;
  hostsim::SimPlayer ana = sim.AddPlayer(first);
  hostsim::PlayerSpec second;
  second.name = u"Bo";
  second.objectId = 42;
  hostsim::SimPlayer bo = sim.AddPlayer(second);

  // The links lead from entity to character to player record, and the walk further down returns
  // the records, not the entities.
  EXPECT_EQ(PointerAt(ana.entity, L::kEntityCharacter), ana.character);
  EXPECT_EQ(PointerAt(ana.character, L::kCharacterPlayer), ana.record);
  EXPECT_EQ(FieldAt<uint8_t>(ana.record, L::kPlayerSide), 1);
  EXPECT_EQ(FieldAt<uint32_t>(ana.entity, L::kEntityTag), 0xA1B2C3D4u);
  // The offset counts bytes and a name unit takes two, so 4 bytes in is the third unit: the last
  // letter of "Ana".
  EXPECT_EQ(FieldAt<uint16_t>(ana.record, L::kPlayerName + 4), u'a');

  // The host's object for an id is the entity plus 48.
  EXPECT_EQ(HostObjectById(42) - 48, bo.entity);
  // The byte's offset counts from the object pointer, not from the entity 48 bytes before it.
  EXPECT_EQ(FieldAt<uint8_t>(HostObjectById(41), L::kObjectByte), 0x5E);
  // Ids 41 and 42 are taken, so 43 matches no player and the lookup gives null.
  EXPECT_EQ(HostObjectById(43), nullptr);

  // The player walk in the order the players were added.
  EXPECT_EQ(HostFirstPlayer(), ana.record);
  EXPECT_EQ(HostNextPlayer(ana.record), bo.record);
  EXPECT_EQ(HostNextPlayer(bo.record), nullptr);
}

TEST(HostSimulator, BuildsADoublyLinkedInventory) {
  HostSimulator& sim = HostSimulator::Start();
  hostsim::SimPlayer player = sim.AddPlayer({});
  // The first value comes back as the item class, 3 here. For the trap below, 106 lands in the
  // type byte and 17 in the kind byte.
  uint8_t* sword = sim.AddItem(player, {3, 0, 0, true, true});
  uint8_t* trap = sim.AddItem(player, {0, 106, 17, false, false});
  // Items join at the end of the list, so the sword stays first and both outer links are null.
  EXPECT_EQ(PointerAt(player.entity, L::kEntityFirstItem), sword);
  EXPECT_EQ(PointerAt(sword, L::kItemNext), trap);
  EXPECT_EQ(PointerAt(trap, L::kItemPrevious), sword);
  EXPECT_EQ(PointerAt(trap, L::kItemNext), nullptr);
  EXPECT_EQ(PointerAt(sword, L::kItemPrevious), nullptr);
  EXPECT_EQ(FieldAt<uint8_t>(trap, L::kItemKind), 17);
  EXPECT_EQ(FieldAt<uint8_t>(trap, L::kItemType), 106);

  EXPECT_EQ(HostItemClass(sword), 3u);
  EXPECT_EQ(HostItemSideAllowed(trap, 0), 0u);
  EXPECT_EQ(HostCanWield(player.entity, sword), 1u);
  // Wielding has to come first: it stores the sword in the character's wielded pointer, which
  // Unwield then sets back to null.
  EXPECT_EQ(HostWield(player.entity, sword), 1u);
  EXPECT_EQ(PointerAt(player.character, L::kCharacterWielded), sword);
  EXPECT_EQ(HostUnwield(player.entity, sword), 1u);
  EXPECT_EQ(PointerAt(player.character, L::kCharacterWielded), nullptr);
}

}  // namespace
