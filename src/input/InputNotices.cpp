/*
 * Turns the host's mouse and key notices into weapon rolls, trap placements, the options window
 * and panels. Rolls and traps depend on ActionMode, then take one of two ways: where
 * HostModeTest(kServerMode) is nonzero they act on the local player's entity at once, otherwise
 * they send a request to the server. The handlers' results go back to the caller, so their values
 * matter as much as the actions.
 */
#include "input/InputNotices.h"

#include "actions/Traps.h"
#include "actions/WeaponRoll.h"
#include "host/HostBindings.h"
#include "host/HostRecords.h"
#include "options/KeyNameTable.h"
#include "options/OptionBits.h"
#include "options/OptionsFile.h"
#include "options/OptionsWindow.h"
#include "protocol/ExtRequests.h"
#include "protocol/ServerProof.h"

namespace {

inline constexpr uint8_t kHandledWheelKind = 2;
inline constexpr uint8_t kHandledKeyState = 2;
inline constexpr uint32_t kWheelRecordWord = 4;
inline constexpr uint32_t kWheelForwardBit = 0x80;

inline constexpr uint32_t kServerMode = 1;
inline constexpr uint32_t kActionMode = 516;
inline constexpr uint32_t kRollSound = 895;
inline constexpr uint32_t kVolume = 100;

inline constexpr int32_t kKeyStateNotHandled = 160;
inline constexpr int32_t kKeyNotHandled = 5;

// HostModeTest(516) while the roll and trap actions are switched on, else 0.
uint32_t ActionMode() {
  // With the option off, the host is not asked at all.
  if (!IsOptionSet(OptionBit::MouseKeyboardRoll)) return 0;
  return HostModeTest(kActionMode);
}

bool KeyInputBlocked() {
  return ReadHost<uint32_t>(HostVariable::InputBlockA) != 0 ||
         ReadHost<uint32_t>(HostVariable::InputBlockB) != 0;
}

// A client's requests prove its address to the server: each carries the
// proof trailer after its own fields.
int32_t SendRollRequest(uint8_t rollFlags) {
  uint8_t request[kRollRequestSize + kProofTrailerSize];
  InitExtHeader(request, ExtMessageType::RollRequest);
  request[ExtOffset::RollFlags] = rollFlags;
  // The size counts the request's own fields; the buffer has the extra room for the trailer.
  return SendRequestWithProof(request, kRollRequestSize);
}

void SendTrapRequest() {
  uint8_t request[kTrapRequestSize + kProofTrailerSize];
  InitExtHeader(request, ExtMessageType::TrapRequest);
  SendRequestWithProof(request, kTrapRequestSize);
}

// Returns the send result on a client. In server mode it returns the mode value without a local
// entity, 0 when the side is not 0 or no weapon changed, and otherwise the sound's result.
int32_t RollByWheel(RollDirection direction) {
  const uint32_t server = HostModeTest(kServerMode);
  if (server == 0) return SendRollRequest(direction);
  uint8_t* entity = HostLocalEntity();
  if (entity == nullptr) return static_cast<int32_t>(server);
  if (EntitySide(entity) != 0) return 0;
  if (RollWeapon(entity, direction) == 0) return 0;
  return static_cast<int32_t>(HostPlaySound(kRollSound, kVolume));
}

void RollByKey(RollDirection direction) {
  if (HostModeTest(kServerMode) == 0) {
    // The added flag tells the server that a key, not the wheel, asked for the roll. Unlike the
    // wheel, this path tests no side in server mode.
    SendRollRequest(static_cast<uint8_t>(direction | kRollFromKey));
    return;
  }
  uint8_t* entity = HostLocalEntity();
  if (entity != nullptr && RollWeapon(entity, direction) == 1) HostPlaySound(kRollSound, kVolume);
}

void PlaceTrapByKey() {
  if (HostModeTest(kServerMode) == 0) {
    SendTrapRequest();
    return;
  }
  // Needs no null check: EntityOfObject keeps a null object null, and PlaceTrap ignores a null
  // entity.
  PlaceTrap(EntityOfObject(HostObjectById(HostLocalPlayerId())));
}

// A hotkey slot holding no key matches no key.
bool IsHotkey(uint8_t key, int slot) { return HotkeyTable[slot] != NoKeyCode && HotkeyTable[slot] == key; }

}  // namespace

int32_t HandleMouseNotice(uint32_t kind, uint32_t record) {
  const uint8_t eventKind = static_cast<uint8_t>(kind);
  // Only the low byte counts. Another kind returns its distance from 2, which is never 0: kind 5
  // gives 3, kind 0 gives -2.
  if (eventKind != kHandledWheelKind) return static_cast<int32_t>(eventKind) - kHandledWheelKind;
  if (ReadHost<uint32_t>(HostVariable::InputBlockC) != 0) return 0;
  if (ActionMode() == 0) return 0;
  if (record == 0) return 0;
  const bool forward = (ReadHost<uint32_t>(record + kWheelRecordWord) & kWheelForwardBit) != 0;
  return RollByWheel(forward ? 1 : 0);
}

// The roll keys, the trap key, the options key and the panel keys are tried
// in this order for the same key; the input-block words end the notice
// after a roll or trap key that would act.
int32_t HandleKeyNotice(uint32_t keyNotice) {
  // The low byte is the key and the next one its state: 0x0241 is key 0x41 in state 2.
  const auto key = static_cast<uint8_t>(keyNotice);
  const auto state = static_cast<uint8_t>(keyNotice >> 8);
  if (state != kHandledKeyState) return kKeyStateNotHandled;

  if (key == kForwardRollKey || key == kBackwardRollKey) {
    if (const uint32_t mode = ActionMode(); mode != 0) {
      if (KeyInputBlocked()) return static_cast<int32_t>(mode);
      // No return here: a key that has rolled is still tried as the trap, options and panel key.
      RollByKey(key == kForwardRollKey ? 1 : 0);
    }
  }
  if (IsHotkey(key, HotkeySlot::TrapKey)) {
    if (const uint32_t mode = ActionMode(); mode != 0) {
      if (KeyInputBlocked()) return static_cast<int32_t>(mode);
      PlaceTrapByKey();
    }
  }
  if (key == kOptionsKey) {
    const OptionsKeyOutcome outcome = ToggleOptionsWindow();
    if (outcome.done) return outcome.result;
  }
  // The slot number doubles as the panel number given to the host, and the first matching slot
  // wins.
  for (int slot = HotkeySlot::Panel1; slot <= HotkeySlot::Panel5; ++slot) {
    if (IsHotkey(key, slot)) return static_cast<int32_t>(HostOpenPanel(static_cast<uint32_t>(slot)));
  }
  return kKeyNotHandled;
}
