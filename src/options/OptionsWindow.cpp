/*
 * Opens, serves and closes the options window. The window keeps no pending edits: a checkbox click
 * changes the live option word at once, and closing through the key or the save control writes the
 * settings to the file. OptionsWindow holds the open window's handle or 0, and that alone decides
 * whether the options key opens or closes. An outcome marked done ends the key notice, while any
 * other lets the same key go on to the panel hotkeys.
 */
#include "options/OptionsWindow.h"

#include "host/HostBindings.h"
#include "options/OptionBits.h"
#include "options/OptionsFile.h"

uint32_t OptionsWindow = 0;

// The index ties three things together: label i stands for checkbox FirstCheckbox + i and option
// bit 1 << (i + 1). "weapon roll" at index 2 is therefore bit 0x08, and reordering the labels
// would put them beside the wrong options.
const char16_t OptionLabels[kOptionLabelCount][kOptionLabelUnits] = {
    u"warriors like shields",       u"walking with sword block", u"weapon roll",
    u"shield & berserker blocking", u"extension messages",
};

namespace {

inline constexpr char kLayoutFile[] = "modify.wnd";
inline constexpr char16_t kRefusalText[] = u"only server can change these options";

inline constexpr uint32_t kServerMode = 1;
inline constexpr uint32_t kOptionsKeyMode = 516;
inline constexpr uint32_t kRestrictedMode = 512;

inline constexpr uint32_t kVolume = 100;
inline constexpr uint32_t kRefusalSound = 231;
inline constexpr uint32_t kAcceptSound = 921;
inline constexpr uint32_t kClickSound = 766;

inline constexpr uint32_t kClickEvent = 16391;
inline constexpr uint32_t kAddLabelMessage = 16397;

// The checked state of a checkbox: bit 0x04 of the u32 at offset 36 of its
// control record. Clearing keeps only the low byte's other bits.
inline constexpr uint32_t kCheckedStateField = 36;
inline constexpr uint32_t kChecked = 0x04;
inline constexpr uint32_t kUncheckMask = 0x000000FB;

const uint16_t* HostText(const char16_t* text) { return reinterpret_cast<const uint16_t*>(text); }

// The first checkbox gives 1 << 1, which is 0x02, and the fifth gives 0x20. The control must lie
// in the checkbox range, or the shift yields a bit outside the module's five.
uint32_t BitOfCheckbox(uint32_t control) { return 1u << (control - (OptionsControl::FirstCheckbox - 1)); }

void ShowCheckedState(uint8_t* checkbox, bool checked) {
  if (checkbox == nullptr) return;
  const uint32_t state = FieldAt<uint32_t>(checkbox, kCheckedStateField);
  // Checking 0x108 gives 0x10C, while unchecking 0x10C gives 0x08, as the mask also drops
  // everything above the low byte.
  SetFieldAt<uint32_t>(checkbox, kCheckedStateField, checked ? state | kChecked : state & kUncheckMask);
}

// While mode 512 is on, the second command and the last checkbox get the
// host's two control flags. A control the layout lacks is passed over.
void RestrictControls(uint32_t window) {
  uint8_t* command = HostWindowControl(window, OptionsControl::SecondCommand);
  if (command != nullptr) HostControlFlagA(command);
  uint8_t* lastCheckbox = HostWindowControl(window, OptionsControl::LastCheckbox);
  if (lastCheckbox != nullptr) HostControlFlagB(lastCheckbox);
}

// One label to the list control, then the state of its checkbox, per bit.
void FillWindow(uint32_t window) {
  uint8_t* list = HostWindowControl(window, OptionsControl::LabelList);
  for (int index = 0; index < kOptionLabelCount; ++index) {
    if (list != nullptr) HostControlMessage(list, kAddLabelMessage, HostText(OptionLabels[index]));
    const uint32_t control = OptionsControl::FirstCheckbox + static_cast<uint32_t>(index);
    ShowCheckedState(HostWindowControl(window, control), IsOptionSet(BitOfCheckbox(control)));
  }
}

// Done with 0 when the host gives no window.
OptionsKeyOutcome OpenOptionsWindow() {
  OptionsWindow = HostLoadWindow(kLayoutFile, OptionsWindowEvent);
  if (OptionsWindow == 0) return {true, 0};
  const uint32_t window = OptionsWindow;
  if (HostModeTest(kRestrictedMode) != 0) RestrictControls(window);
  HostWindowSetup(window);
  FillWindow(window);
  // Not done, so the key notice still tries the panel hotkeys after the window has opened.
  return {false, 0};
}

void SaveAndCloseOptionsWindow() {
  // The window closes whether or not the save succeeds; the option bits are already in effect
  // either way.
  SaveOptions();
  CloseOptionsWindow();
}

void RunSecondCommand() {
  // The mode is tested again at the click, so the command does not rely on the flags that
  // RestrictControls set when the window opened.
  if (HostModeTest(kRestrictedMode) != 0) return;
  HostAuxAction();
  HostAuxObjectCall();
}

void HandleClick(uint32_t control) {
  if (control >= OptionsControl::FirstCheckbox && control <= OptionsControl::LastCheckbox) {
    // The bit is flipped without reading the checkbox, whose shown state is set from the bits only
    // while the window is being opened.
    ToggleOptionBit(BitOfCheckbox(control));
  } else if (control == OptionsControl::SaveAndClose) {
    SaveAndCloseOptionsWindow();
  } else if (control == OptionsControl::SecondCommand) {
    RunSecondCommand();
  }
}

}  // namespace

OptionsKeyOutcome ToggleOptionsWindow() {
  // Without server mode the key only brings up the refusal, before the window handle or any option
  // is touched.
  if (HostModeTest(kServerMode) == 0) {
    HostShowMessage(HostText(kRefusalText));
    return {true, static_cast<int32_t>(HostPlaySound(kRefusalSound, kVolume))};
  }
  if (HostModeTest(kOptionsKeyMode) == 0) return {true, 0};
  HostPlaySound(kAcceptSound, kVolume);
  if (OptionsWindow != 0) {
    SaveAndCloseOptionsWindow();
    return {false, 0};
  }
  return OpenOptionsWindow();
}

int32_t KORVANE_CDECL OptionsWindowEvent(uint32_t unused, uint32_t code, uint32_t data) {
  (void)unused;
  if (code != kClickEvent) return 0;
  HostPlaySound(kClickSound, kVolume);
  // This may close the window and zero OptionsWindow, so nothing after it may use the handle.
  HandleClick(HostEventControlId(data));
  return 0;
}

void CloseOptionsWindow() {
  HostWindowClose(OptionsWindow);
  HostWindowDestroy(OptionsWindow);
  // Cleared last, because both calls above need the handle. If it stayed nonzero, the next options
  // key would save and close again instead of opening a window.
  OptionsWindow = 0;
}
