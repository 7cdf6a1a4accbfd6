#include "ThinHost.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "options/OptionNames.h"

namespace bench {

namespace {

// Where the thin host keeps a player record's link to the next one: a word
// that the module never reads, beside the object id that it reads for every
// player, so that the walk touches no memory of its own.
inline constexpr uint32_t kNextPlayerLink = hostsim::Layout::kPlayerObjectId + 4;
inline constexpr uint32_t kServerModes = 1 | 516;

std::vector<uint8_t*> g_objects;  // host object of kFirstObjectId + index
uint8_t* g_firstPlayer = nullptr;
// Each kind's player records in walk order, and the record whose link
// WalkFirstPlayers cut (null when the walk is whole) with the link it had.
std::vector<uint8_t*> g_records[2];
uint8_t* g_cutRecord = nullptr;
uint32_t g_cutLink = 0;
const char kServerText[] = "thin host";
ThinHostCalls g_calls;

uint32_t AddressOf(const void* pointer) {
  // Keeps the low 32 bits only, so addresses must fit in a 32-bit word.
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

uint32_t __attribute__((cdecl)) ThinModeTest(uint32_t mask) { return mask & kServerModes; }

uint8_t* __attribute__((cdecl)) ThinFirstPlayer() {
  ++g_calls.walks;
  return g_firstPlayer;
}

uint8_t* __attribute__((cdecl)) ThinNextPlayer(const uint8_t* player) {
  uint32_t next;
  std::memcpy(&next, player + kNextPlayerLink, sizeof next);
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(next));
}

uint8_t* __attribute__((cdecl)) ThinObjectById(uint32_t id) {
  ++g_calls.objectLookups;
  // An id below kFirstObjectId wraps round to a huge index, so one comparison refuses both ends:
  // id 99 becomes 0xFFFFFFFF.
  const uint32_t index = id - kFirstObjectId;
  return index < g_objects.size() ? g_objects[index] : nullptr;
}

uint32_t __attribute__((cdecl)) ThinStatusQuery(uint32_t) { return 3; }

const char* __attribute__((cdecl)) ThinTextQuery() { return kServerText; }

void PlantThinFunctions(hostsim::HostSimulator& sim);

// jmp rel32 from the host function's address to the thin one.
void PlantJump(hostsim::HostSimulator& sim, hostsim::HostFn fn, const void* target) {
  const uint32_t address = hostsim::RowOf(fn).address;
  uint8_t jump[5] = {0xE9};
  // The displacement counts from the end of the five-byte jump and may wrap for a target lower
  // down: from 0x1000 to 0x0F00 it is 0xFFFFFEFB.
  const uint32_t relative = AddressOf(target) - (address + sizeof jump);
  std::memcpy(jump + 1, &relative, sizeof relative);
  sim.WriteBytes(address, jump, sizeof jump);
}

}  // namespace

const ThinHostCalls& ThinHostCallCounts() { return g_calls; }
void ResetThinHostCallCounts() { g_calls = ThinHostCalls{}; }

void PlayerName(uint32_t index, char (&name)[16]) { std::snprintf(name, sizeof name, "Player%03u", index); }

std::u16string HostPlayerName(uint32_t index, NameKind kind) {
  if (kind == NameKind::Ascii) {
    char name[16];
    PlayerName(index, name);
    return std::u16string(name, name + std::strlen(name));
  }
  // Sixteen letters of code page 437's upper half count the players.
  const std::u16string digits = u"\u00C7\u00FC\u00E9\u00E2\u00E4\u00E0\u00E5\u00E7"
                                u"\u00EA\u00EB\u00E8\u00EF\u00EE\u00EC\u00C4\u00C5";
  std::u16string name = u"\u00C4\u00D6\u00DC\u00E4\u00F6\u00FC\u00DF\u00E9\u00E8\u00EA\u00E1\u00ED";
  for (int shift = 8; shift >= 0; shift -= 4) name += digits[(index >> shift) & 0xF];
  return name;
}

namespace {

// Players named as kind says, linked in walk order; their objects are the
// ones ThinObjectById gives when objects is true.
void AddLinkedPlayers(hostsim::HostSimulator& sim, uint32_t players, NameKind kind, bool objects) {
  std::vector<uint8_t*>& records = g_records[kind == NameKind::Ascii ? 0 : 1];
  records.clear();
  uint8_t* previous = nullptr;
  for (uint32_t i = 0; i < players; ++i) {
    hostsim::PlayerSpec spec;
    spec.name = HostPlayerName(i, kind);
    spec.objectId = kFirstObjectId + i;
    spec.side = static_cast<uint8_t>(i % 2);
    spec.objectByte = static_cast<uint8_t>(i);
    const hostsim::SimPlayer player = sim.AddPlayer(spec);
    if (objects) g_objects.push_back(player.object);
    if (previous != nullptr) {
      const uint32_t link = AddressOf(player.record);
      std::memcpy(previous + kNextPlayerLink, &link, sizeof link);
    }
    records.push_back(player.record);
    previous = player.record;
  }
}

void RestoreCutLink() {
  if (g_cutRecord != nullptr) std::memcpy(g_cutRecord + kNextPlayerLink, &g_cutLink, sizeof g_cutLink);
  g_cutRecord = nullptr;
}

}  // namespace

hostsim::HostSimulator& StartThinHost(uint32_t players, NameKind kind) {
  hostsim::HostSimulator& sim = hostsim::HostSimulator::Start();
  sim.Write<uint32_t>(hostsim::Var::OptionFlags, OptionBit::ExtensionMessages);
  g_objects.clear();
  g_records[0].clear();
  g_records[1].clear();
  g_cutRecord = nullptr;
  AddLinkedPlayers(sim, players, kind, true);
  const std::vector<uint8_t*>& records = g_records[kind == NameKind::Ascii ? 0 : 1];
  g_firstPlayer = records.empty() ? nullptr : records.front();
  PlantThinFunctions(sim);
  return sim;
}

hostsim::HostSimulator& StartThinHostOfBothKinds(uint32_t players) {
  hostsim::HostSimulator& sim = StartThinHost(players, NameKind::Ascii);
  AddLinkedPlayers(sim, players, NameKind::NonAscii, false);
  return sim;
}

void WalkFirstPlayers(NameKind kind, uint32_t players) {
  RestoreCutLink();
  const std::vector<uint8_t*>& records = g_records[kind == NameKind::Ascii ? 0 : 1];
  const uint32_t walked = players < records.size() ? players : static_cast<uint32_t>(records.size());
  g_firstPlayer = walked == 0 ? nullptr : records.front();
  if (walked == 0 || walked == records.size()) return;
  g_cutRecord = records[walked - 1];
  std::memcpy(&g_cutLink, g_cutRecord + kNextPlayerLink, sizeof g_cutLink);
  const uint32_t end = 0;
  std::memcpy(g_cutRecord + kNextPlayerLink, &end, sizeof end);
}

namespace {

void PlantThinFunctions(hostsim::HostSimulator& sim) {
  using hostsim::HostFn;
  PlantJump(sim, HostFn::ModeTest, reinterpret_cast<const void*>(&ThinModeTest));
  PlantJump(sim, HostFn::FirstPlayer, reinterpret_cast<const void*>(&ThinFirstPlayer));
  PlantJump(sim, HostFn::NextPlayer, reinterpret_cast<const void*>(&ThinNextPlayer));
  PlantJump(sim, HostFn::ObjectById, reinterpret_cast<const void*>(&ThinObjectById));
  PlantJump(sim, HostFn::StatusQuery, reinterpret_cast<const void*>(&ThinStatusQuery));
  PlantJump(sim, HostFn::TextQuery, reinterpret_cast<const void*>(&ThinTextQuery));
}

}  // namespace

}  // namespace bench
