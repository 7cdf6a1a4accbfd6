// The options file reader fed any file. The input is the file "korvane.cfg"
// as LoadOptions reads it, in a private directory (so corpus paths must be
// absolute).
//
// Checked on every input: the host's bits of the option word stay as they
// were; every hotkey is a key of the key-name table or no key; and what
// SaveOptions then writes reads back to the same bits and hotkeys. The
// value reader is also run on the text for each key, into a buffer of
// exactly its capacity.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "hostsim/HostSim.h"
#include "options/KeyNameTable.h"
#include "options/OptionsFile.h"

using hostsim::HostSimulator;

namespace {

inline constexpr uint32_t kModuleBits = 0x3E;
inline constexpr uint32_t kStartWords[] = {0xA5A5A5C1u, 0x5A5A5A3Eu};
inline constexpr uint8_t kOtherHotkeys[HotkeySlot::Count] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15};
inline constexpr const char* kKeys[] = {"AUTO_SHIELD",
                                        "GREAT_SWORD_BLOKING_WALK",
                                        "MOUSE_KEYBOARD_ROLL",
                                        "BERSERKER_SHIED_BLOCK",
                                        "EXTENSION_MESSAGES",
                                        "PANEL1",
                                        "PANEL2",
                                        "PANEL3",
                                        "PANEL4",
                                        "PANEL5",
                                        "TRAPKEY"};

void Check(bool condition, const char* what) { fuzz::Check("options file", condition, what); }

void WriteFile(const char* name, const uint8_t* data, size_t size) {
  FILE* file = std::fopen(name, "wb");
  Check(file != nullptr, "cannot write the file");
  Check(std::fwrite(data, 1, size, file) == size, "cannot write the file");
  std::fclose(file);
}

uint32_t OptionWord() { return HostSimulator::Get().Read<uint32_t>(hostsim::Var::OptionFlags); }

void CheckHotkeys() {
  for (uint8_t code : HotkeyTable)
    Check(code == NoKeyCode || KeyCodeToName(code) != nullptr, "unknown hotkey");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  HostSimulator::Start();
  // Every input is a file written anew.
  fuzz::EnterPrivateDirectory("options file", "options", {"korvane.cfg", "korvane.cfg.tmp"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HostSimulator& sim = HostSimulator::Get();
  const uint32_t start = kStartWords[size % 2];
  sim.Write<uint32_t>(hostsim::Var::OptionFlags, start);
  const uint8_t builtIn[HotkeySlot::Count] = {0x02, 0x03, 0x04, 0x05, 0x06, 0x9C};
  std::memcpy(HotkeyTable, builtIn, sizeof builtIn);

  WriteFile("korvane.cfg", data, size);
  const bool loaded = LoadOptions();
  Check(loaded == (size != 0), "an existing file with text was not taken");
  Check((OptionWord() & ~kModuleBits) == (start & ~kModuleBits), "host bits changed");
  CheckHotkeys();

  // What is saved reads back the same, from another start.
  const uint32_t bits = OptionWord() & kModuleBits;
  uint8_t hotkeys[HotkeySlot::Count];
  std::memcpy(hotkeys, HotkeyTable, sizeof hotkeys);
  Check(SaveOptions(), "the file was not saved");
  const uint32_t other = kStartWords[(size + 1) % 2];
  sim.Write<uint32_t>(hostsim::Var::OptionFlags, other);
  std::memcpy(HotkeyTable, kOtherHotkeys, sizeof kOtherHotkeys);
  Check(LoadOptions(), "the saved file was not read");
  Check(OptionWord() == ((other & ~kModuleBits) | bits), "saved bits read back differently");
  Check(std::memcmp(HotkeyTable, hotkeys, sizeof hotkeys) == 0, "saved hotkeys read back differently");

  // The value reader on the text, for every key and a few capacities.
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const char* key : kKeys) {
    for (uint32_t capacity : {1u, 2u, 15u}) {
      std::vector<char> value(capacity, '\0');
      const OptionValueRead read = ReadOptionValue(text.c_str(), key, value.data(), capacity);
      Check(value.back() == '\0', "value without room for its end");
      if (read != OptionValueRead::Read) continue;
      Check(std::strpbrk(value.data(), "\r\n") == nullptr, "value runs past its line");
    }
  }
  return 0;
}
