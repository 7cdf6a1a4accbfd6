// The module's five bits of the host's option word. Each change is a
// read-modify-write of the whole word that touches exactly one bit.
#pragma once

#include <cstdint>

#include "host/HostBindings.h"

namespace OptionBit {
inline constexpr uint32_t AutoShield = 0x02;
inline constexpr uint32_t GreatSwordBlockingWalk = 0x04;
inline constexpr uint32_t MouseKeyboardRoll = 0x08;
inline constexpr uint32_t BerserkerShieldBlock = 0x10;
inline constexpr uint32_t ExtensionMessages = 0x20;
}  // namespace OptionBit

inline uint32_t ReadOptionFlags() { return ReadHost<uint32_t>(HostVariable::OptionFlags); }

inline bool IsOptionSet(uint32_t bit) { return (ReadOptionFlags() & bit) != 0; }

inline void SetOptionBit(uint32_t bit) {
  WriteHost<uint32_t>(HostVariable::OptionFlags, ReadOptionFlags() | bit);
}

inline void ClearOptionBit(uint32_t bit) {
  WriteHost<uint32_t>(HostVariable::OptionFlags, ReadOptionFlags() & ~bit);
}

inline void ToggleOptionBit(uint32_t bit) {
  if (IsOptionSet(bit)) {
    ClearOptionBit(bit);
  } else {
    SetOptionBit(bit);
  }
}
