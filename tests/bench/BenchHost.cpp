/*
 * Builds a simulated server and answers its player walk and object lookup from two hash maps.
 * Adding the players fills the maps, one leading from each record to its successor and one from
 * object id to object; the two handlers installed afterwards read them.
 */
#include "BenchHost.h"

#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>

namespace bench {

namespace {

inline constexpr uint32_t kFirstObjectId = 100;
inline constexpr uint32_t kExtensionMessages = 0x20;

uint32_t AddressOf(const void* pointer) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

}  // namespace

// Three digits are a minimum width: index 7 gives "Player007", 1234 gives "Player1234".
void PlayerName(uint32_t index, char (&name)[16]) { std::snprintf(name, sizeof name, "Player%03u", index); }

hostsim::HostSimulator& StartServerWithPlayers(uint32_t players) {
  hostsim::HostSimulator& sim = hostsim::HostSimulator::Start();
  sim.SetServer(true);
  sim.Write<uint32_t>(hostsim::Var::OptionFlags, kExtensionMessages);
  // Shared ownership keeps the maps alive after this function returns, through the copies the
  // handlers capture.
  auto next = std::make_shared<std::unordered_map<uint32_t, uint32_t>>();
  auto objects = std::make_shared<std::unordered_map<uint32_t, uint32_t>>();
  uint32_t previous = 0;
  for (uint32_t i = 0; i < players; ++i) {
    char name[16];
    PlayerName(i, name);
    hostsim::PlayerSpec spec;
    spec.name.assign(name, name + std::char_traits<char>::length(name));
    spec.objectId = kFirstObjectId + i;
    spec.side = static_cast<uint8_t>(i % 2);
    // The cast wraps at 256, so player 256 gets 0 like player 0.
    spec.objectByte = static_cast<uint8_t>(i);
    const hostsim::SimPlayer player = sim.AddPlayer(spec);
    (*objects)[player.objectId] = AddressOf(player.object);
    // A link is stored once the successor's address is known. Three players give two links, first
    // to second and second to third; the last record has none, so its lookup answers 0 and ends
    // the walk.
    if (previous != 0) (*next)[previous] = AddressOf(player.record);
    previous = AddressOf(player.record);
  }
  sim.OnCall(hostsim::HostFn::NextPlayer, [next](const hostsim::HostCall& call) -> uint32_t {
    auto found = next->find(call.Arg(0));
    return found == next->end() ? 0 : found->second;
  });
  sim.OnCall(hostsim::HostFn::ObjectById, [objects](const hostsim::HostCall& call) -> uint32_t {
    auto found = objects->find(call.Arg(0));
    return found == objects->end() ? 0 : found->second;
  });
  return sim;
}

}  // namespace bench
