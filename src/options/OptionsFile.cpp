#include "options/OptionsFile.h"

#include <cstdlib>
#include <cstring>

#include "options/KeyNameTable.h"
#include "options/OptionBits.h"
#include "platform/Platform.h"

// Until a file says otherwise, the panels are on the keys "1" to "5" and the trap is on "enter2".
uint8_t HotkeyTable[HotkeySlot::Count] = {0x02, 0x03, 0x04, 0x05, 0x06, 0x9C};

namespace {

// Indexed by HotkeySlot, so the order must match HotkeyTable: entry 5 is the trap key.
constexpr const char* kHotkeyKeys[HotkeySlot::Count] = {"PANEL1", "PANEL2", "PANEL3",
                                                        "PANEL4", "PANEL5", "TRAPKEY"};

constexpr const char* kTemporaryFileName = "korvane.cfg.tmp";
constexpr const char* kClosingLine = "----------";

void ApplyOptionBits(const char* text) {
  for (const OptionName& option : kOptionNames) {
    char value[kOptionValueCapacity] = {};
    if (ReadOptionValue(text, option.key, value, sizeof value) == OptionValueRead::Absent) continue;
    if (value[0] == '\0') continue;
    // Only the first character counts: "0" and "01" clear the bit, "1" and "yes" set it. A value
    // that was too long is judged the same way, since its beginning has been copied.
    if (value[0] == '0') {
      ClearOptionBit(option.bit);
    } else {
      SetOptionBit(option.bit);
    }
  }
}

void ApplyHotkeys(const char* text) {
  for (int slot = 0; slot < HotkeySlot::Count; ++slot) {
    char value[kOptionValueCapacity] = {};
    OptionValueRead read = ReadOptionValue(text, kHotkeyKeys[slot], value, sizeof value);
    if (read == OptionValueRead::Absent) continue;
    // Unlike an option bit, a hotkey that is present but empty or unknown does not keep its old
    // key: it becomes NoKeyCode and matches no press.
    HotkeyTable[slot] = read == OptionValueRead::TooLong ? NoKeyCode : KeyNameToCode(value);
  }
}

// Bounded text builder for the options file.
struct TextOut {
  char* data;
  uint32_t capacity;
  uint32_t length;

  // Text beyond the capacity is dropped silently and no NUL is added, so length is the only mark
  // of the end.
  void Append(const char* text) {
    while (*text != '\0' && length < capacity) data[length++] = *text++;
  }
};

uint32_t ComposeOptionsText(char* data, uint32_t capacity) {
  TextOut out{data, capacity, 0};
  for (const OptionName& option : kOptionNames) {
    out.Append(option.key);
    out.Append(" = ");
    out.Append(IsOptionSet(option.bit) ? "1\r\n" : "0\r\n");
  }
  for (int slot = 0; slot < HotkeySlot::Count; ++slot) {
    const char* name = KeyCodeToName(HotkeyTable[slot]);
    out.Append(kHotkeyKeys[slot]);
    out.Append(" = ");
    out.Append(name != nullptr ? name : "");
    out.Append("\r\n");
  }
  out.Append(kClosingLine);
  return out.length;
}

}  // namespace

OptionValueRead ReadOptionValue(const char* text, const char* key, char* value, uint32_t capacity) {
  if (text == nullptr || key == nullptr || value == nullptr || capacity == 0) return OptionValueRead::Absent;
  // The first occurrence counts wherever it stands, even inside a longer word, so no key may be
  // contained in text that comes before its own line.
  const char* at = std::strstr(text, key);
  if (at == nullptr) return OptionValueRead::Absent;
  at += std::strlen(key);
  while (*at == ' ' || *at == '=') ++at;
  for (uint32_t n = 0; at[n] != '\0' && at[n] != '\r' && at[n] != '\n'; ++n) {
    // One place stays free for the caller's NUL. With a capacity of 15, fourteen characters fit; a
    // fifteenth gives TooLong and leaves the first fourteen in value.
    if (n + 1 >= capacity) return OptionValueRead::TooLong;
    value[n] = at[n];
  }
  return OptionValueRead::Read;
}

// True says that the file was opened and not found empty. If its size, the memory or its content
// cannot be had, the settings stay as they were and the result is still true.
bool LoadOptions() {
  PlatformFile file = PlatformOpenForRead(kOptionsFileName);
  if (file == kNoFile) return false;
  uint32_t size = 0;
  bool sized = PlatformFileSize(file, &size);
  if (sized && size == 0) {
    PlatformCloseFile(file);
    return false;
  }
  if (sized) {
    // The size is below 0xFFFFFFFF, so one more byte for the NUL still counts.
    auto* text = static_cast<char*>(std::malloc(size + 1));
    if (text != nullptr && PlatformReadAll(file, text, size)) {
      text[size] = '\0';
      ApplyOptionBits(text);
      ApplyHotkeys(text);
    }
    std::free(text);
  }
  PlatformCloseFile(file);
  return true;
}

bool SaveOptions() {
  // Only a file is replaced: a FIFO, a device or a directory (or a link)
  // of the name is left alone.
  if (!PlatformIsFileOrAbsent(kOptionsFileName)) return false;
  char text[512];
  uint32_t length = ComposeOptionsText(text, sizeof text);
  PlatformFile file = PlatformCreateForWrite(kTemporaryFileName);
  if (file == kNoFile) return false;
  // The new text is on the disk before it takes the old file's name, so a
  // power cut leaves either the old file or the new one, never a torn one.
  const bool written = PlatformWriteAll(file, text, length);
  const bool flushed = written && PlatformFlushFile(file);
  const bool closed = PlatformCloseFile(file);
  if (!flushed || !closed || !PlatformReplaceFile(kTemporaryFileName, kOptionsFileName)) {
    PlatformRemoveFile(kTemporaryFileName);
    return false;
  }
  return true;
}
