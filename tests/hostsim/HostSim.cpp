#include "hostsim/HostSim.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace hostsim {

namespace {

// The rows must stand in the order of HostFn. RowOf and Dispatch use the enum value as an index
// here, and the same number selects the fake and the handler, so a swapped pair would log one
// function under the other's name and argument count. An argument count may be at most 6, the
// number of slots FakeEntry reads.
constexpr std::array<HostFnRow, kHostFnCount> kRows = {{
    {HostFn::ModeTest, "HostModeTest", 0x40A5C0, 1},
    {HostFn::PlaySound, "HostPlaySound", 0x452D80, 2},
    {HostFn::ShowMessage, "HostShowMessage", 0x445490, 1},
    {HostFn::OpenPanel, "HostOpenPanel", 0x45E110, 1},
    {HostFn::FirstPlayer, "HostFirstPlayer", 0x416EA0, 0},
    {HostFn::NextPlayer, "HostNextPlayer", 0x416EE0, 1},
    {HostFn::ObjectById, "HostObjectById", 0x418C80, 1},
    {HostFn::StatusQuery, "HostStatusQuery", 0x409F40, 1},
    {HostFn::TextQuery, "HostTextQuery", 0x433890, 0},
    {HostFn::ItemClass, "HostItemClass", 0x415820, 1},
    {HostFn::ItemSideAllowed, "HostItemSideAllowed", 0x57B3D0, 2},
    {HostFn::CanWield, "HostCanWield", 0x4F3180, 2},
    {HostFn::Unwield, "HostUnwield", 0x4F2FB0, 2},
    {HostFn::Wield, "HostWield", 0x4F2F70, 2},
    {HostFn::PlaceTrap, "HostPlaceTrap", 0x4ED810, 3},
    {HostFn::UseItem, "HostUseItem", 0x4F36F0, 4},
    {HostFn::EntityFeedback, "HostEntityFeedback", 0x4DA2C0, 3},
    {HostFn::PlayEntitySound, "HostPlayEntitySound", 0x501960, 4},
    {HostFn::LoadWindow, "HostLoadWindow", 0x4A0AD0, 2},
    {HostFn::WindowSetup, "HostWindowSetup", 0x46B120, 2},
    {HostFn::WindowControl, "HostWindowControl", 0x46B0C0, 2},
    {HostFn::ControlFlagA, "HostControlFlagA", 0x46AC00, 2},
    {HostFn::ControlFlagB, "HostControlFlagB", 0x46ABB0, 2},
    {HostFn::ControlMessage, "HostControlMessage", 0x46B490, 4},
    {HostFn::EventControlId, "HostEventControlId", 0x46B0A0, 1},
    {HostFn::WindowClose, "HostWindowClose", 0x46C6E0, 1},
    {HostFn::WindowDestroy, "HostWindowDestroy", 0x46C4E0, 1},
    {HostFn::AuxAction, "HostAuxAction", 0x4BDFD0, 0},
    {HostFn::AuxObjectCall, "HostAuxObjectCall", 0x46A9B0, 3},
    {HostFn::OpenDialog, "HostOpenDialog", 0x449A10, 6},
    {HostFn::DialogActive, "HostDialogActive", 0x44A4A0, 0},
    {HostFn::DialogText, "HostDialogText", 0x449E60, 1},
    {HostFn::QueryServer, "HostQueryServer", 0x555010, 4},
    {HostFn::Connect, "HostConnect", 0x4378B0, 0},
}};

// Set by the first Start() and kept for the life of the process; later calls reset the same
// object.
HostSimulator* g_simulator = nullptr;
HostCallBracket g_bracket = nullptr;

// One C-convention entry per host function. Each reads six argument slots:
// the caller pushed only as many as the function takes, and the slots above
// them are the caller's own frame, read but never recorded.
template <int Row>
uint32_t __attribute__((cdecl))
FakeEntry(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5) {
  // Read once, so that the entering and leaving calls go to the same bracket even if a handler
  // installs another one in between.
  const HostCallBracket bracket = g_bracket;
  if (bracket != nullptr) bracket(true);
  const uint32_t result = HostSimulator::Get().Dispatch(Row, {a0, a1, a2, a3, a4, a5});
  if (bracket != nullptr) bracket(false);
  return result;
}

using FakeFunction = uint32_t(__attribute__((cdecl)) *)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                                        uint32_t);

// Expands the row numbers 0, 1, 2 and so on into one FakeEntry instance each. The planted jump
// carries no function number, so the instance it lands in is what tells Dispatch which host
// function was called.
template <int... Rows>
constexpr std::array<FakeFunction, kHostFnCount> MakeFakes(std::integer_sequence<int, Rows...>) {
  return {&FakeEntry<Rows>...};
}

const std::array<FakeFunction, kHostFnCount> kFakes =
    MakeFakes(std::make_integer_sequence<int, kHostFnCount>{});

// jmp rel32 from a host function address to its fake.
void PlantThunk(uint32_t address, FakeFunction target) {
  // The jump leaves the stack as the caller set it up, so the fake finds the arguments and the
  // return address in place and returns straight to the caller.
  auto* code = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
  // The distance counts from the end of the five-byte jump. For address 0x40A5C0 and a fake at
  // 0x500000 it is 0x500000 - 0x40A5C5 = 0xF5A3B. A fake below the host address wraps around in
  // unsigned arithmetic, which the processor reads as a negative distance.
  uint32_t relative = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(target)) - (address + 5);
  code[0] = 0xE9;
  std::memcpy(code + 1, &relative, sizeof relative);
}

// Narrows a pointer to the 32 bits that host records and host calls carry. A null pointer becomes
// 0, the value that ends the item list.
template <typename T>
uint32_t Address(T* pointer) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

void SetU8(uint8_t* record, uint32_t offset, uint8_t value) { record[offset] = value; }
// Goes through memcpy because the records are raw bytes, where a direct uint32_t access would
// depend on alignment and aliasing rules.
void SetU32(uint8_t* record, uint32_t offset, uint32_t value) { std::memcpy(record + offset, &value, 4); }
uint32_t GetU32(const uint8_t* record, uint32_t offset) {
  uint32_t value;
  std::memcpy(&value, record + offset, 4);
  return value;
}

}  // namespace

const std::array<HostFnRow, kHostFnCount>& HostFunctionRows() { return kRows; }

void SetHostCallBracket(HostCallBracket bracket) { g_bracket = bracket; }

// HostFn::Count is not a row: at() throws std::out_of_range for it.
const HostFnRow& RowOf(HostFn fn) { return kRows.at(static_cast<size_t>(fn)); }

HostSimulator& HostSimulator::Get() {
  if (g_simulator == nullptr) {
    std::fprintf(stderr, "host simulator used before HostSimulator::Start()\n");
    std::abort();
  }
  return *g_simulator;
}

HostSimulator& HostSimulator::Start() {
  if (g_simulator == nullptr) {
    // The range must be mapped before Reset(), which writes to it at once.
    MapHostRange();
    g_simulator = new HostSimulator();
  }
  g_simulator->Reset();
  return *g_simulator;
}

void HostSimulator::Reset() {
  // Held to the end, so the steps below must not call methods that lock, such as OnCall or
  // NewRecord.
  std::lock_guard<std::mutex> lock(mutex_);
  // This wipes the variables and also the jumps, so the jumps and the recvfrom slot have to be
  // written again after it.
  std::memset(reinterpret_cast<void*>(static_cast<uintptr_t>(kHostRangeBegin)), 0,
              kHostRangeEnd - kHostRangeBegin);
  for (const HostFnRow& row : kRows) PlantThunk(row.address, kFakes.at(static_cast<size_t>(row.fn)));
  MakeHostCodeExecutable();
  SetU32(reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(Var::RecvfromSlot)), 0, PlatformRecvfromAddress());
  calls_.clear();
  modeResults_.clear();
  players_.clear();
  objects_.clear();
  items_.clear();
  // Frees the blocks behind every pointer handed out since the last reset; a SimPlayer, item or
  // link kept from an earlier test is dangling from here on.
  records_.clear();
  InstallDefaultHandlers();
}

uint32_t HostSimulator::PlatformRecvfromAddress() {
  // Looked up on the first call and kept, so that each reset puts the same address into the slot.
  static const uint32_t address = LookUpPlatformRecvfrom();
  return address;
}

// Replaces the whole handler, the default model included: after Returns(HostFn::FirstPlayer, 0)
// the player walk starts empty whatever AddPlayer has added.
void HostSimulator::Returns(HostFn fn, uint32_t value) {
  OnCall(fn, [value](const HostCall&) { return value; });
}

void HostSimulator::OnCall(HostFn fn, HostHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_.at(static_cast<size_t>(fn)) = std::move(handler);
}

// The mask is a lookup key and its bits are not tested: a result set for 516 does not answer a
// query for 4 or 512. Only the default ModeTest handler reads this table, so the value has no
// effect once OnCall or Returns has replaced that handler.
void HostSimulator::SetModeResult(uint32_t mask, uint32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  modeResults_[mask] = value;
}

void HostSimulator::SetServer(bool server) {
  SetModeResult(1, server ? 1 : 0);
  SetModeResult(516, 1);
}

std::vector<HostCall> HostSimulator::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<HostCall> HostSimulator::CallsTo(HostFn fn) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<HostCall> selected;
  for (const HostCall& call : calls_) {
    if (call.fn == fn) selected.push_back(call);
  }
  return selected;
}

void HostSimulator::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

void HostSimulator::WriteBytes(uint32_t address, const void* data, size_t size) {
  std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), data, size);
}

// The array form of make_unique zeroes the block. The vector owns it by pointer, so adding more
// records never moves memory whose address is already stored in another record.
uint8_t* HostSimulator::NewRecord(size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.push_back(std::make_unique<uint8_t[]>(size));
  return records_.back().get();
}

void SetPlayerName(uint8_t* record, const std::u16string& name) {
  static const char16_t kLeftOver[] = {u'Z', 0x8000, 0x00E9, 0xFFFF, 0x0080, 0x007F, 0x0100, 0xD83D};
  std::u16string units = name + u'\0';
  for (size_t at = units.size(); at < kNameStorageUnits; ++at) units += kLeftOver[at % 8];
  std::memcpy(record + Layout::kPlayerName, units.data(), 2 * units.size());
}

SimPlayer HostSimulator::AddPlayer(const PlayerSpec& spec) {
  SimPlayer player;
  player.entity = NewRecord(1024);
  player.object = player.entity + Layout::kEntityToObject;
  player.character = NewRecord(512);
  player.record = NewRecord(Layout::kPlayerName + 2 * (spec.name.size() + kNameStorageUnits) + 64);
  player.objectId = spec.objectId;

  SetU32(player.entity, Layout::kEntityTag, spec.entityTag);
  SetU32(player.entity, Layout::kEntityCharacter, Address(player.character));
  SetU8(player.object, Layout::kObjectByte, spec.objectByte);
  SetU8(player.character, Layout::kCharacterState, spec.characterState);
  SetU32(player.character, Layout::kCharacterPlayer, Address(player.record));
  SetU32(player.record, Layout::kPlayerObjectId, spec.objectId);
  SetU8(player.record, Layout::kPlayerSide, spec.side);
  SetU32(player.record, Layout::kPlayerPairFirst, spec.pair[0]);
  SetU32(player.record, Layout::kPlayerPairSecond, spec.pair[1]);
  SetU8(player.record, Layout::kPlayerStatus, spec.status);
  SetPlayerName(player.record, spec.name);

  std::lock_guard<std::mutex> lock(mutex_);
  players_.push_back(player);
  return player;
}

// The player is matched by the address of its record, so a copy of the SimPlayer will do, and one
// that is not in the list changes nothing. The memory stays allocated until the next Start(), so
// pointers to the departed player can still be read.
void HostSimulator::RemovePlayer(const SimPlayer& player) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = players_.begin(); it != players_.end(); ++it) {
    if (it->record == player.record) {
      players_.erase(it);
      return;
    }
  }
}

void HostSimulator::SetLocalPlayer(const SimPlayer& player) {
  Write<uint32_t>(Var::LocalEntity, Address(player.entity));
  Write<uint32_t>(Var::LocalPlayerId, player.objectId);
}

// A second object with the same id takes the place of the first in the lookup. A player with that
// id wins over both, since the ObjectById handler searches the players first.
uint8_t* HostSimulator::AddObject(uint32_t objectId, uint8_t objectByte) {
  uint8_t* object = NewRecord(16);
  SetU8(object, Layout::kObjectByte, objectByte);
  std::lock_guard<std::mutex> lock(mutex_);
  objects_[objectId] = object;
  return object;
}

uint8_t* HostSimulator::AddItem(const SimPlayer& player, const ItemSpec& spec) {
  uint8_t* item = NewRecord(512);
  SetU8(item, Layout::kItemType, spec.type);
  SetU8(item, Layout::kItemKind, spec.kind);
  uint8_t* last =
      reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(GetU32(player.entity, Layout::kEntityFirstItem)));
  // The first item hangs on the entity and keeps 0 as its previous link. Adding A and then B gives
  // first = A, A.next = B and B.previous = A.
  if (last == nullptr) {
    SetU32(player.entity, Layout::kEntityFirstItem, Address(item));
  } else {
    while (GetU32(last, Layout::kItemNext) != 0) {
      last = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(GetU32(last, Layout::kItemNext)));
    }
    SetU32(last, Layout::kItemNext, Address(item));
    SetU32(item, Layout::kItemPrevious, Address(last));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Keyed by the record's address, which is the value the host functions receive as their item
  // argument. The spec is copied, so changing the caller's one later has no effect on the answers.
  items_[Address(item)] = spec;
  return item;
}

// A null item stores 0, the same value Unwield leaves behind.
void HostSimulator::SetWielded(const SimPlayer& player, uint8_t* item) {
  SetU32(player.character, Layout::kCharacterWielded, Address(item));
}

uint8_t* HostSimulator::AddLink(uint32_t index, uint32_t socket, const uint8_t (&address)[16]) {
  uint8_t* link = NewRecord(64);
  SetU32(link, Layout::kLinkSocket, socket);
  std::memcpy(link + Layout::kLinkAddress, address, 16);
  // The table holds one 4-byte address per link, so index 2 is written at 0x97EC60 + 8 = 0x97EC68.
  // Var::LinkIndex is left as it was.
  Write<uint32_t>(Var::LinkTable + 4 * index, Address(link));
  return link;
}

const ItemSpec* HostSimulator::FindItem(uint32_t item) const {
  auto found = items_.find(item);
  return found == items_.end() ? nullptr : &found->second;
}

// The result points into players_, so it holds only until a player is added or removed.
const SimPlayer* HostSimulator::FindPlayerByEntity(uint32_t entity) const {
  for (const SimPlayer& player : players_) {
    if (Address(player.entity) == entity) return &player;
  }
  return nullptr;
}

uint32_t HostSimulator::DefaultModeTest(const HostCall& call) const {
  auto found = modeResults_.find(call.Arg(0));
  return found == modeResults_.end() ? 0 : found->second;
}

// What the host itself would answer, as far as the simulator models it.
// Functions without a model answer 0.
void HostSimulator::InstallDefaultHandlers() {
  // Every slot is filled before the models go in, which also drops the handlers an earlier test
  // installed.
  for (HostHandler& handler : handlers_) handler = [](const HostCall&) { return 0u; };
  handlers_[static_cast<size_t>(HostFn::ModeTest)] = [this](const HostCall& call) {
    return DefaultModeTest(call);
  };
  // Answers with the object's address, which for a player is 48 bytes into its entity and not the
  // entity itself.
  handlers_[static_cast<size_t>(HostFn::ObjectById)] = [this](const HostCall& call) -> uint32_t {
    for (const SimPlayer& player : players_) {
      if (player.objectId == call.Arg(0)) return Address(player.object);
    }
    auto object = objects_.find(call.Arg(0));
    return object == objects_.end() ? 0 : Address(object->second);
  };
  // The player walk deals in player records, not entities: NextPlayer expects back the address
  // returned here.
  handlers_[static_cast<size_t>(HostFn::FirstPlayer)] = [this](const HostCall&) -> uint32_t {
    return players_.empty() ? 0 : Address(players_.front().record);
  };
  handlers_[static_cast<size_t>(HostFn::NextPlayer)] = [this](const HostCall& call) -> uint32_t {
    // Written as i + 1 < size() because size() - 1 would wrap around on an empty list. The last
    // player and an unknown record both fall through to 0, which ends the walk.
    for (size_t i = 0; i + 1 < players_.size(); ++i) {
      if (Address(players_[i].record) == call.Arg(0)) return Address(players_[i + 1].record);
    }
    return 0;
  };
  handlers_[static_cast<size_t>(HostFn::ItemClass)] = [this](const HostCall& call) -> uint32_t {
    const ItemSpec* item = FindItem(call.Arg(0));
    return item == nullptr ? 0 : item->itemClass;
  };
  handlers_[static_cast<size_t>(HostFn::ItemSideAllowed)] = [this](const HostCall& call) -> uint32_t {
    const ItemSpec* item = FindItem(call.Arg(0));
    return item != nullptr && item->sideAllowed ? 1 : 0;
  };
  // The item is the second argument here, while ItemClass and ItemSideAllowed take it as their
  // first.
  handlers_[static_cast<size_t>(HostFn::CanWield)] = [this](const HostCall& call) -> uint32_t {
    const ItemSpec* item = FindItem(call.Arg(1));
    return item != nullptr && item->canWield ? 1 : 0;
  };
  // Wield and release change the wielded weapon of a simulated player; any
  // other entity is refused.
  handlers_[static_cast<size_t>(HostFn::Wield)] = [this](const HostCall& call) -> uint32_t {
    const SimPlayer* player = FindPlayerByEntity(call.Arg(0));
    if (player == nullptr) return 0;
    SetU32(player->character, Layout::kCharacterWielded, call.Arg(1));
    return 1;
  };
  handlers_[static_cast<size_t>(HostFn::Unwield)] = [this](const HostCall& call) -> uint32_t {
    const SimPlayer* player = FindPlayerByEntity(call.Arg(0));
    if (player == nullptr) return 0;
    // Clears whatever is wielded; the item named in the second argument is not compared with it.
    SetU32(player->character, Layout::kCharacterWielded, 0);
    return 1;
  };
}

uint32_t HostSimulator::Dispatch(int row, const std::array<uint32_t, 6>& arguments) {
  const HostFnRow& info = kRows.at(static_cast<size_t>(row));
  // The arguments start as zeros and only the declared ones are copied, so Arg(3) of a
  // one-argument function reads 0 and never a piece of the caller's frame.
  HostCall call{info.fn, info.argumentCount, {}};
  for (int i = 0; i < info.argumentCount; ++i)
    call.arguments[static_cast<size_t>(i)] = arguments[static_cast<size_t>(i)];
  HostHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Logged before the handler runs, so a handler that asks for Calls() finds its own call there,
    // and host calls made from inside it come later in the log.
    calls_.push_back(call);
    handler = handlers_.at(static_cast<size_t>(row));
  }
  // Runs on a copy and without the lock. A handler may therefore call locking methods such as
  // AddPlayer, or replace itself through OnCall, without a deadlock and without destroying the
  // function being executed.
  return handler ? handler(call) : 0;
}

}  // namespace hostsim
