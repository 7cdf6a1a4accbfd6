/*
 * Polls the host until no dialog is open, then takes one of two paths by the flag the address
 * dialog's handler left: nonzero opens a notice with a click on closing, zero calls the host's
 * connect step.
 */
#include "servers/ConnectThread.h"

#include "host/HostBindings.h"
#include "servers/AddressDialog.h"

namespace {

inline constexpr uint32_t kDialogPollMilliseconds = 300;
inline constexpr uint32_t kNoticeStyle = 33;
inline constexpr uint32_t kClickSound = 766;
inline constexpr uint32_t kSoundVolume = 100;

constexpr uint16_t kInvalidText[] = {'I', 'n', 'v', 'a', 'l', 'i', 'd', ' ',
                                     'A', 'd', 'd', 'r', 'e', 's', 's', 0};

void WaitForDialogsToClose() {
  while (HostDialogActive() != 0) PlatformSleep(kDialogPollMilliseconds);
}

}  // namespace

void ConnectThread(void* unused) {
  (void)unused;
  WaitForDialogsToClose();
  // Read only after the wait, since handler events can still change the flag while the dialog is
  // open.
  if (AddressInvalid.load() != 0) {
    HostOpenDialog(nullptr, nullptr, kInvalidText, kNoticeStyle, &ClickSoundCallback);
  } else {
    HostConnect();
  }
}

extern "C" void KORVANE_CDECL ClickSoundCallback() { HostPlaySound(kClickSound, kSoundVolume); }
