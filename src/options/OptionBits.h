// The module's five bits of the host's option word. The host owns the other
// bits and may change them on its own threads, so every change of a module
// bit is one locked read-modify-write that leaves every other bit as it
// finds it at that moment.
#pragma once

#include <cstdint>

#include "host/HostBindings.h"
#include "options/OptionNames.h"

inline constexpr uint32_t kModuleOptionBits = 0x3E;

// The word is only 2-byte aligned, so it cannot be changed with a 32-bit
// atomic operation. All module bits sit in its lowest byte (little-endian,
// the byte at the word's own address), and a byte is always aligned: each
// change is a locked operation on that byte alone.
static_assert((kModuleOptionBits & ~0xFFu) == 0, "the module's option bits share the word's lowest byte");

inline uint32_t ReadOptionFlags() { return ReadHost<uint32_t>(HostVariable::OptionFlags); }

inline bool IsOptionSet(uint32_t bit) { return (ReadOptionFlags() & bit) != 0; }

// Only the module's own bits of a mask are ever written.
inline uint8_t ModuleBitsOf(uint32_t mask) { return static_cast<uint8_t>(mask & kModuleOptionBits); }

inline void SetOptionBit(uint32_t bit) { OrHostByte(HostVariable::OptionFlags, ModuleBitsOf(bit)); }

inline void ClearOptionBit(uint32_t bit) {
  AndHostByte(HostVariable::OptionFlags, static_cast<uint8_t>(~ModuleBitsOf(bit)));
}

// Set becomes clear and clear becomes set, in the same single operation.
inline void ToggleOptionBit(uint32_t bit) { XorHostByte(HostVariable::OptionFlags, ModuleBitsOf(bit)); }
