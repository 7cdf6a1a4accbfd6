// Everything the module uses of the host: its functions and variables at the
// fixed addresses of the one supported host build. Host functions take 32-bit
// arguments with the C convention (pushed last to first, removed by the
// caller) and give a 32-bit result.
#pragma once

#include <cstdint>

#include "host/HostMemory.h"
#include "platform/Platform.h"

namespace HostFunctionAddress {
// Each value is an absolute code address that CallHost turns into a function pointer. With another
// host build the same number would land in unrelated code.
inline constexpr HostAddress ModeTest = 0x40A5C0;
inline constexpr HostAddress PlaySound = 0x452D80;
inline constexpr HostAddress ShowMessage = 0x445490;
inline constexpr HostAddress OpenPanel = 0x45E110;
inline constexpr HostAddress FirstPlayer = 0x416EA0;
inline constexpr HostAddress NextPlayer = 0x416EE0;
inline constexpr HostAddress ObjectById = 0x418C80;
inline constexpr HostAddress StatusQuery = 0x409F40;
inline constexpr HostAddress TextQuery = 0x433890;
inline constexpr HostAddress ItemClass = 0x415820;
inline constexpr HostAddress ItemSideAllowed = 0x57B3D0;
inline constexpr HostAddress CanWield = 0x4F3180;
inline constexpr HostAddress Unwield = 0x4F2FB0;
inline constexpr HostAddress Wield = 0x4F2F70;
inline constexpr HostAddress PlaceTrap = 0x4ED810;
inline constexpr HostAddress UseItem = 0x4F36F0;
inline constexpr HostAddress EntityFeedback = 0x4DA2C0;
inline constexpr HostAddress PlayEntitySound = 0x501960;
inline constexpr HostAddress LoadWindow = 0x4A0AD0;
inline constexpr HostAddress WindowSetup = 0x46B120;
inline constexpr HostAddress WindowControl = 0x46B0C0;
inline constexpr HostAddress ControlFlagA = 0x46AC00;
inline constexpr HostAddress ControlFlagB = 0x46ABB0;
inline constexpr HostAddress ControlMessage = 0x46B490;
inline constexpr HostAddress EventControlId = 0x46B0A0;
inline constexpr HostAddress WindowClose = 0x46C6E0;
inline constexpr HostAddress WindowDestroy = 0x46C4E0;
inline constexpr HostAddress AuxAction = 0x4BDFD0;
inline constexpr HostAddress AuxObjectCall = 0x46A9B0;
inline constexpr HostAddress OpenDialog = 0x449A10;
inline constexpr HostAddress DialogActive = 0x44A4A0;
inline constexpr HostAddress DialogText = 0x449E60;
inline constexpr HostAddress QueryServer = 0x555010;
inline constexpr HostAddress Connect = 0x4378B0;
}  // namespace HostFunctionAddress

namespace HostVariable {
// Most of these are read as values at their address. The two marked "address only" are handed to
// host functions as numbers, and nothing is read from them here.
inline constexpr HostAddress RecvfromSlot = 0x581354;    // u32 function pointer
inline constexpr HostAddress OptionFlags = 0x98085A;     // u32, 2-byte aligned
inline constexpr HostAddress LocalEntity = 0x97EBC0;     // pointer
inline constexpr HostAddress LocalPlayerId = 0x85319C;   // u32
inline constexpr HostAddress LinkIndex = 0x69B7E8;       // u32
inline constexpr HostAddress LinkTable = 0x97EC60;       // array of pointers
inline constexpr HostAddress InputBlockA = 0x6D8538;     // u32
// 0x6D855D lies one byte past a multiple of four, so an ordinary uint32_t dereference is not valid
// C++ here.
inline constexpr HostAddress InputBlockB = 0x6D855D;     // u32, unaligned
inline constexpr HostAddress InputBlockC = 0x6D8555;     // u32, unaligned
inline constexpr HostAddress ConnectBlocked = 0x59C56C;  // u32
inline constexpr HostAddress RefusalText = 0x5BBAB4;     // address only
inline constexpr HostAddress AuxObject = 0x715E00;       // address only
}  // namespace HostVariable

// A host function argument: integers as they are, pointers by address.
inline uint32_t HostArgument(uint32_t value) { return value; }
// The bits stay the same: -1 becomes 0xFFFFFFFF.
inline uint32_t HostArgument(int32_t value) { return static_cast<uint32_t>(value); }
// Takes data pointers of whatever type, const or not, so the compiler does not check that the host
// function expects that type.
template <typename T>
inline uint32_t HostArgument(T* pointer) {
  return AddressOf(pointer);
}

// The function type is built from the arguments: three of them give uint32_t(uint32_t, uint32_t,
// uint32_t). Their number and order are therefore the whole contract; with one too few, the host
// would read whatever lies next on the stack. The wrappers below fix both for each host function.
template <typename... Arguments>
inline uint32_t CallHost(HostAddress address, Arguments... arguments) {
  using Function = uint32_t(KORVANE_CDECL*)(decltype(HostArgument(arguments))...);
  auto function = reinterpret_cast<Function>(HostPointer(address));
  // The result is read as 32 bits even where the host function gives nothing useful; the void
  // wrappers drop it.
  return function(HostArgument(arguments)...);
}

inline uint32_t HostModeTest(uint32_t mask) { return CallHost(HostFunctionAddress::ModeTest, mask); }
inline uint32_t HostPlaySound(uint32_t sound, uint32_t volume) {
  return CallHost(HostFunctionAddress::PlaySound, sound, volume);
}
// Text is passed as 16-bit units by address, without a length.
inline void HostShowMessage(const uint16_t* text) { CallHost(HostFunctionAddress::ShowMessage, text); }
inline uint32_t HostOpenPanel(uint32_t panel) { return CallHost(HostFunctionAddress::OpenPanel, panel); }
// The host's 32-bit result becomes a pointer without a check, so a caller must test it before
// reading through it.
inline uint8_t* HostFirstPlayer() {
  return static_cast<uint8_t*>(HostPointer(CallHost(HostFunctionAddress::FirstPlayer)));
}
inline uint8_t* HostNextPlayer(uint8_t* player) {
  return static_cast<uint8_t*>(HostPointer(CallHost(HostFunctionAddress::NextPlayer, player)));
}
inline uint8_t* HostObjectById(uint32_t id) {
  return static_cast<uint8_t*>(HostPointer(CallHost(HostFunctionAddress::ObjectById, id)));
}
// Only the low byte of the result counts: 0x00000105 gives 5, and 0x00000100 gives 0.
inline uint8_t HostStatusQuery(uint32_t what) {
  return static_cast<uint8_t>(CallHost(HostFunctionAddress::StatusQuery, what));
}
// Gives a pointer to the text where the host has it; no copy is made here.
inline const char* HostTextQuery() {
  return static_cast<const char*>(HostPointer(CallHost(HostFunctionAddress::TextQuery)));
}
inline uint32_t HostItemClass(uint8_t* item) { return CallHost(HostFunctionAddress::ItemClass, item); }
// The side is widened to a full slot, so the upper 24 bits that the host receives are zero.
inline uint32_t HostItemSideAllowed(uint8_t* item, uint8_t side) {
  return CallHost(HostFunctionAddress::ItemSideAllowed, item, static_cast<uint32_t>(side));
}
inline uint32_t HostCanWield(uint8_t* entity, uint8_t* item) {
  return CallHost(HostFunctionAddress::CanWield, entity, item);
}
// RollWeapon takes zero from this call or from HostWield as failure, so the raw result is passed
// on.
inline uint32_t HostUnwield(uint8_t* entity, uint8_t* item) {
  return CallHost(HostFunctionAddress::Unwield, entity, item);
}
inline uint32_t HostWield(uint8_t* entity, uint8_t* item) {
  return CallHost(HostFunctionAddress::Wield, entity, item);
}
// pair is passed by address and must stay alive for the whole call; PlaceTrap gives a local array
// of two values.
inline void HostPlaceTrap(uint8_t* entity, uint8_t* item, uint32_t* pair) {
  CallHost(HostFunctionAddress::PlaceTrap, entity, item, pair);
}
inline void HostUseItem(uint8_t* entity, uint8_t* item) {
  // The host function takes four arguments, and the last two are fixed at 1 for this module.
  CallHost(HostFunctionAddress::UseItem, entity, item, 1u, 1u);
}
inline void HostEntityFeedback(uint8_t* entity) {
  // RefusalText goes in as the number 0x5BBAB4, so the host gets the address itself, not the value
  // stored there.
  CallHost(HostFunctionAddress::EntityFeedback, entity, HostVariable::RefusalText, 0u);
}
inline void HostPlayEntitySound(uint32_t sound, uint8_t* entity, uint32_t mode, uint32_t tag) {
  CallHost(HostFunctionAddress::PlayEntitySound, sound, entity, mode, tag);
}
using HostWindowHandler = int32_t(KORVANE_CDECL*)(uint32_t, uint32_t, uint32_t);
// The host calls handler back, so it must have the C convention and exactly three 32-bit
// parameters. The cast to void* lets it pass as a data pointer.
inline uint32_t HostLoadWindow(const char* layout, HostWindowHandler handler) {
  return CallHost(HostFunctionAddress::LoadWindow, layout, reinterpret_cast<void*>(handler));
}
// A window is a plain 32-bit number here, while a control is a pointer, so the types keep the two
// from being swapped by mistake.
inline void HostWindowSetup(uint32_t window) { CallHost(HostFunctionAddress::WindowSetup, window, 0u); }
inline uint8_t* HostWindowControl(uint32_t window, uint32_t control) {
  return static_cast<uint8_t*>(HostPointer(CallHost(HostFunctionAddress::WindowControl, window, control)));
}
// This wrapper passes a fixed 1 and the next a fixed 0; callers cannot choose the value.
inline void HostControlFlagA(uint8_t* control) { CallHost(HostFunctionAddress::ControlFlagA, control, 1u); }
inline void HostControlFlagB(uint8_t* control) { CallHost(HostFunctionAddress::ControlFlagB, control, 0u); }
inline void HostControlMessage(uint8_t* control, uint32_t message, const uint16_t* text) {
  // The -1 picks the signed overload of HostArgument and arrives as 0xFFFFFFFF.
  CallHost(HostFunctionAddress::ControlMessage, control, message, text, -1);
}
inline uint32_t HostEventControlId(uint32_t event) {
  return CallHost(HostFunctionAddress::EventControlId, event);
}
inline void HostWindowClose(uint32_t window) { CallHost(HostFunctionAddress::WindowClose, window); }
inline void HostWindowDestroy(uint32_t window) { CallHost(HostFunctionAddress::WindowDestroy, window); }
inline void HostAuxAction() { CallHost(HostFunctionAddress::AuxAction); }
inline void HostAuxObjectCall() {
  // The object is named by its fixed address, in the same slot where a pointer would go.
  CallHost(HostFunctionAddress::AuxObjectCall, HostVariable::AuxObject, 200u, 100u);
}
using HostCloseCallback = void(KORVANE_CDECL*)();
// onClose must be a function without parameters in the C convention. As the host gets record by
// address, its memory must be valid during the call.
inline uint32_t HostOpenDialog(void* record, const uint16_t* title, const uint16_t* text, uint32_t style,
                               HostCloseCallback onClose) {
  return CallHost(HostFunctionAddress::OpenDialog, record, title, text, style,
                  reinterpret_cast<void*>(onClose), 0u);
}
inline uint32_t HostDialogActive() { return CallHost(HostFunctionAddress::DialogActive); }
// Nonzero while the host wants no connect step after the address dialog.
inline uint32_t HostConnectBlocked() { return ReadHost<uint32_t>(HostVariable::ConnectBlocked); }
// The result points to 16-bit units and not to bytes, so byte string functions would misread it.
inline const uint16_t* HostDialogText(uint32_t control) {
  return static_cast<const uint16_t*>(HostPointer(CallHost(HostFunctionAddress::DialogText, control)));
}
// Address and port go on in the byte order in which the caller has them; the port is only widened
// to 32 bits.
inline void HostQueryServer(uint32_t address, uint16_t port, uint32_t second, uint32_t third) {
  CallHost(HostFunctionAddress::QueryServer, address, static_cast<uint32_t>(port), second, third);
}
inline void HostConnect() { CallHost(HostFunctionAddress::Connect); }

// Host variables as the module reads them.
inline uint32_t HostLocalPlayerId() { return ReadHost<uint32_t>(HostVariable::LocalPlayerId); }
inline uint8_t* HostLocalEntity() {
  // Two steps: the variable at 0x97EBC0 holds the entity's address, and that value is then made a
  // pointer. Converting the constant itself would give the variable and not the entity.
  return static_cast<uint8_t*>(HostPointer(ReadHost<uint32_t>(HostVariable::LocalEntity)));
}
