#include "servers/AddressDialog.h"

#include <cstring>

#include "host/HostBindings.h"
#include "host/HostMemory.h"
#include "servers/AddressList.h"
#include "servers/ConnectThread.h"

uint8_t AddressDialogRecord[kAddressDialogRecordSize] = {};
std::atomic<uint8_t> AddressInvalid{0};

namespace {

inline constexpr uint32_t kSubmitControl = 4001;
inline constexpr uint32_t kAddressControl = 4008;
inline constexpr uint32_t kDialogStyle = 163;
inline constexpr uint32_t kEventSound = 766;
inline constexpr uint32_t kRefusedSound = 925;
inline constexpr uint32_t kSoundVolume = 100;
inline constexpr uint32_t kNoAddress = 0xFFFFFFFFu;

// 27 bytes of converted text and its NUL; a longer text is refused.
inline constexpr uint32_t kOemTextCapacity = 28;

constexpr uint16_t kTitle[] = {'I', 'p', ' ', 'A', 'd', 'd', 'r', 'e', 's', 's', 0};
constexpr uint16_t kPrompt[] = {'E', 'n', 't', 'e', 'r', ' ', 'a', 'd', 'd', 'r', 'e', 's', 's', 0};

void MarkInvalid(bool invalid) { AddressInvalid.store(invalid ? 1 : 0); }

int32_t RefuseAddress() {
  HostPlaySound(kRefusedSound, kSoundVolume);
  MarkInvalid(true);
  return 0;
}

// The typed text in the OEM code page, then inet_addr. A null text, one that
// does not fit the buffer, an empty one and one that is no address (the
// broadcast address among them) are refused; so is an address for which the
// list finds no room.
int32_t SubmitAddress(const uint16_t* text) {
  char oem[kOemTextCapacity] = {};
  if (!PlatformWideToOem(text, oem, sizeof oem)) return RefuseAddress();
  const uint32_t address = PlatformParseIPv4(oem);
  if (address == kNoAddress || oem[0] == '\0') return RefuseAddress();
  if (!AppendAddress(address)) return RefuseAddress();
  MarkInvalid(false);
  return 1;
}

int32_t HandleAddressEvent(uint32_t event) {
  const uint32_t control = HostEventControlId(event);
  const uint16_t* text = HostDialogText(kAddressControl);
  HostPlaySound(kEventSound, kSoundVolume);
  if (control != kSubmitControl) {
    MarkInvalid(true);
    return 0;
  }
  return SubmitAddress(text);
}

}  // namespace

int32_t OpenAddressDialog() {
  const uint32_t active = HostDialogActive();
  if (active != 0) return static_cast<int32_t>(active);
  std::memset(AddressDialogRecord, 0, sizeof AddressDialogRecord);
  SetFieldAt<uint32_t>(AddressDialogRecord, AddressDialogField::Handler,
                       AddressOf(reinterpret_cast<void*>(&AddressDialogHandler)));
  return static_cast<int32_t>(
      HostOpenDialog(AddressDialogRecord, kTitle, kPrompt, kDialogStyle, &StartConnectThread));
}

extern "C" int32_t KORVANE_CDECL AddressDialogHandler(uint32_t window, uint32_t control, uint32_t event) {
  (void)window;
  (void)control;
  return HandleAddressEvent(event);
}

extern "C" void KORVANE_CDECL StartConnectThread() {
  if (HostConnectBlocked() != 0) return;
  // When the thread cannot be had, nothing follows the dialog.
  PlatformStartThread(&ConnectThread, nullptr);
}
