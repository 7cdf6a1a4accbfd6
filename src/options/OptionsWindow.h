// The options window: a host window built from the host's layout
// "modify.wnd" in which the server's player switches the five option bits.
// Every close saves the options file first.
#pragma once

#include <cstdint>

#include "platform/Platform.h"

// The open window as HostLoadWindow gave it; 0 while none is open.
extern uint32_t OptionsWindow;

inline constexpr uint32_t kOptionLabelUnits = 35;  // UTF-16 units a label field holds, NUL included
inline constexpr int kOptionLabelCount = 5;

// The labels of the checkboxes, in bit order 0x02 to 0x20.
extern const char16_t OptionLabels[kOptionLabelCount][kOptionLabelUnits];

namespace OptionsControl {
inline constexpr uint32_t FirstCheckbox = 1520;  // bit 0x02; checkbox 1519 + k has bit 1 << k
inline constexpr uint32_t LastCheckbox = 1524;   // bit 0x20
inline constexpr uint32_t SaveAndClose = 1937;
inline constexpr uint32_t SecondCommand = 1938;
inline constexpr uint32_t LabelList = 1981;
}  // namespace OptionsControl

// What the options key came to: done ends the key notice with result;
// otherwise the window was opened or closed and the notice goes on.
struct OptionsKeyOutcome {
  bool done;
  int32_t result;
};

// The options key: on the server opens the window, or saves and closes it
// when it is open; on a client refuses with a message and a sound.
OptionsKeyOutcome ToggleOptionsWindow();

// The handler the window's events reach (the host passes an unused first
// argument, the event code and the event data). Always 0.
int32_t KORVANE_CDECL OptionsWindowEvent(uint32_t unused, uint32_t code, uint32_t data);

// Closes the open window through the host and forgets it.
void CloseOptionsWindow();
