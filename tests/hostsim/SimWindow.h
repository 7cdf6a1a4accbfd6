// Host windows as the simulator plays them: HostLoadWindow gives a fresh
// window record with a control record for each id of its layout and keeps
// the module's event handler, HostWindowControl finds a window's controls
// by id (0 for an id the layout lacks), and HostEventControlId reads the
// control id from an event record.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "hostsim/HostSim.h"

namespace hostsim {

// The control ids of "modify.wnd" as the host build has it.
std::vector<uint32_t> OptionsLayoutControls();

inline constexpr uint32_t kWindowClickEvent = 16391;
inline constexpr uint32_t kControlStateOffset = 36;  // u32 of a control record

class SimWindowHost {
 public:
  // Installs the window functions on sim. sim and this object must outlive
  // every use of the module's window.
  SimWindowHost(HostSimulator& sim, std::vector<uint32_t> layout);

  // The state word every control record of a later load starts with.
  void SetInitialControlState(uint32_t state) { initialState_ = state; }
  // While set, HostLoadWindow gives 0.
  void FailLoads(bool fail) { failLoads_ = fail; }

  uint32_t LastWindow() const { return lastWindow_; }
  uint32_t LastHandler() const { return lastHandler_; }
  // A control of the last window, or null.
  uint8_t* Control(uint32_t id) const;
  uint32_t ControlAddress(uint32_t id) const;
  uint32_t ControlState(uint32_t id) const;

  // An event record that names control id, as the handler receives it.
  uint32_t EventData(uint32_t id);
  // Calls the last handler as the host does: (0, code, event data).
  int32_t Deliver(uint32_t code, uint32_t id);
  int32_t Click(uint32_t id) { return Deliver(kWindowClickEvent, id); }

 private:
  uint32_t Load(const HostCall& call);
  uint32_t Find(uint32_t window, uint32_t id) const;

  HostSimulator& sim_;
  std::vector<uint32_t> layout_;
  std::map<uint32_t, std::map<uint32_t, uint32_t>> windows_;  // window -> id -> control
  uint32_t initialState_ = 0;
  bool failLoads_ = false;
  uint32_t lastWindow_ = 0;
  uint32_t lastHandler_ = 0;
};

}  // namespace hostsim
