/*
 * Plays the host's window functions with plain simulator records. The constructor registers
 * callbacks that capture this object; a load files its control records by window address and id,
 * and lookups search that map. The accessors by id work on the last window that loaded, while
 * events go to the handler named by the latest load call.
 */
#include "hostsim/SimWindow.h"

#include <cstring>
#include <utility>

namespace hostsim {

namespace {

template <typename T>
uint32_t Address(T* pointer) {
  // Addresses travel as 32-bit words, so the round trip through Pointer is lossless only where
  // pointers have 32 bits.
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

uint8_t* Pointer(uint32_t address) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)); }

constexpr size_t kWindowRecordSize = 256;
constexpr size_t kControlRecordSize = 64;
constexpr size_t kEventRecordSize = 16;

}  // namespace

std::vector<uint32_t> OptionsLayoutControls() { return {1520, 1521, 1522, 1523, 1524, 1937, 1938, 1981}; }

SimWindowHost::SimWindowHost(HostSimulator& sim, std::vector<uint32_t> layout)
    : sim_(sim), layout_(std::move(layout)) {
  sim_.OnCall(HostFn::LoadWindow, [this](const HostCall& call) { return Load(call); });
  sim_.OnCall(HostFn::WindowControl, [this](const HostCall& call) { return Find(call.Arg(0), call.Arg(1)); });
  sim_.OnCall(HostFn::EventControlId, [this](const HostCall& call) -> uint32_t {
    uint32_t id = 0;
    std::memcpy(&id, Pointer(call.Arg(0)), sizeof id);
    return id;
  });
}

uint32_t SimWindowHost::Load(const HostCall& call) {
  // Kept before the failure check: a failed load still replaces the handler, but leaves
  // lastWindow_ at the earlier window.
  lastHandler_ = call.Arg(1);
  if (failLoads_) return 0;
  const uint32_t window = Address(sim_.NewRecord(kWindowRecordSize));
  std::map<uint32_t, uint32_t>& controls = windows_[window];
  for (uint32_t id : layout_) {
    uint8_t* control = sim_.NewRecord(kControlRecordSize);
    std::memcpy(control + kControlStateOffset, &initialState_, sizeof initialState_);
    controls[id] = Address(control);
  }
  lastWindow_ = window;
  return window;
}

uint32_t SimWindowHost::Find(uint32_t window, uint32_t id) const {
  auto found = windows_.find(window);
  if (found == windows_.end()) return 0;
  auto control = found->second.find(id);
  return control == found->second.end() ? 0 : control->second;
}

uint8_t* SimWindowHost::Control(uint32_t id) const { return Pointer(ControlAddress(id)); }

uint32_t SimWindowHost::ControlAddress(uint32_t id) const { return Find(lastWindow_, id); }

uint32_t SimWindowHost::ControlState(uint32_t id) const {
  uint32_t state = 0;
  // The id must belong to the last window's layout, since an absent one has no record to read.
  std::memcpy(&state, Control(id) + kControlStateOffset, sizeof state);
  return state;
}

uint32_t SimWindowHost::EventData(uint32_t id) {
  uint8_t* event = sim_.NewRecord(kEventRecordSize);
  // The id is the record's first word, where the EventControlId callback reads it back.
  std::memcpy(event, &id, sizeof id);
  return Address(event);
}

int32_t SimWindowHost::Deliver(uint32_t code, uint32_t id) {
  using Handler = int32_t(__attribute__((cdecl))*)(uint32_t, uint32_t, uint32_t);
  auto handler = reinterpret_cast<Handler>(static_cast<uintptr_t>(lastHandler_));
  // Needs an earlier load call, which supplies the handler's address.
  return handler(0, code, EventData(id));
}

}  // namespace hostsim
