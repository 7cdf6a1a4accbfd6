#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "TestDirectory.h"
#include "hostsim/HostSim.h"
#include "options/KeyNameTable.h"
#include "options/OptionsFile.h"

using hostsim::HostSimulator;
namespace Var = hostsim::Var;

namespace {

using Hotkeys = std::array<uint8_t, HotkeySlot::Count>;

constexpr Hotkeys kBuiltInHotkeys = {0x02, 0x03, 0x04, 0x05, 0x06, 0x9C};
// The five bits of kBitKeys together; the other bits of the word belong to the host and must pass
// through loads and saves unchanged.
constexpr uint32_t kModuleBits = 0x3E;

struct BitKey {
  const char* key;
  uint32_t bit;
};
// The rows stand in the order of the file's lines. The keys are matched literally, so their
// spelling is part of the file format and correcting it would orphan existing files.
const BitKey kBitKeys[] = {
    {"AUTO_SHIELD", 0x02},           {"GREAT_SWORD_BLOKING_WALK", 0x04}, {"MOUSE_KEYBOARD_ROLL", 0x08},
    {"BERSERKER_SHIED_BLOCK", 0x10}, {"EXTENSION_MESSAGES", 0x20},
};
// Indexed by hotkey slot, so the order must match HotkeyTable.
const char* const kHotkeyKeys[HotkeySlot::Count] = {"PANEL1", "PANEL2", "PANEL3",
                                                    "PANEL4", "PANEL5", "TRAPKEY"};

// The file as the module writes it with all five bits clear and the
// built-in hotkeys, one line per row of the layout.
const std::string kClearBuiltInFile =
    "AUTO_SHIELD = 0\r\n"
    "GREAT_SWORD_BLOKING_WALK = 0\r\n"
    "MOUSE_KEYBOARD_ROLL = 0\r\n"
    "BERSERKER_SHIED_BLOCK = 0\r\n"
    "EXTENSION_MESSAGES = 0\r\n"
    "PANEL1 = 1\r\n"
    "PANEL2 = 2\r\n"
    "PANEL3 = 3\r\n"
    "PANEL4 = 4\r\n"
    "PANEL5 = 5\r\n"
    "TRAPKEY = enter2\r\n"
    "----------";

// The line end goes only between lines, so the text ends right after the last one, as a saved file
// does after its hyphens.
std::string Join(const std::vector<std::string>& lines, const std::string& lineEnd) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += lineEnd;
    text += lines[i];
  }
  return text;
}

// Things that may take the options file's name and are not files. Each
// makes its thing under the name and says what it is afterwards, so that a
// test can check that it was left as it was.
struct NotAFile {
  const char* what;
  std::function<bool(const std::string&)> make;  // false: cannot be made here
  std::function<std::string(const std::string&)> describe;
};

std::string Describe(const std::string& name) {
  namespace fs = std::filesystem;
  const fs::file_status status = fs::symlink_status(name);
  switch (status.type()) {
    case fs::file_type::fifo:
      return "fifo";
    case fs::file_type::directory:
      return "directory with " + std::to_string(std::distance(fs::directory_iterator(name), {}));
    case fs::file_type::symlink:
      return "link to " + fs::read_symlink(name).string();
    case fs::file_type::character:
      return "character device";
    case fs::file_type::regular:
      return "file: " + ReadTextFile(name);
    case fs::file_type::not_found:
      return "nothing";
    default:
      return "other";
  }
}

const std::vector<NotAFile>& NotFiles() {
  static const std::vector<NotAFile> things = {
      {"a FIFO", [](const std::string& name) { return ::mkfifo(name.c_str(), 0644) == 0; }, Describe},
      {"a directory",
       [](const std::string& name) {
         std::filesystem::create_directory(name);
         WriteTextFile(name + "/AUTO_SHIELD = 1", "PANEL1 = q");
         return true;
       },
       Describe},
      {"a link to a file",
       [](const std::string& name) {
         WriteTextFile("elsewhere.cfg", "AUTO_SHIELD = 1\r\nPANEL1 = q\r\n");
         std::filesystem::create_symlink("elsewhere.cfg", name);
         return true;
       },
       [](const std::string& name) { return Describe(name) + ", " + Describe("elsewhere.cfg"); }},
      {"a link to a FIFO",
       [](const std::string& name) {
         std::filesystem::create_symlink("elsewhere.fifo", name);
         return ::mkfifo("elsewhere.fifo", 0644) == 0;
       },
       [](const std::string& name) { return Describe(name) + ", " + Describe("elsewhere.fifo"); }},
      {"a device",
       [](const std::string& name) { return ::mknod(name.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0; },
       Describe},
  };
  return things;
}

// Runs the call on a thread of its own; false when it has not returned
// within two seconds, and then it is freed by a writer opening the FIFO
// it may be waiting on.
bool ReturnsInTime(const std::function<bool()>& call, bool* result, const std::string& fifo) {
  auto running = std::async(std::launch::async, call);
  if (running.wait_for(std::chrono::seconds(2)) == std::future_status::ready) {
    *result = running.get();
    return true;
  }
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  running.wait();
  if (writer >= 0) ::close(writer);
  if (reader >= 0) ::close(reader);
  return false;
}

class OptionsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = &HostSimulator::Start();
    // HotkeyTable is a global that the tests overwrite, so every test starts by putting the
    // built-in codes back.
    SetHotkeys(kBuiltInHotkeys);
  }

  uint32_t Flags() const { return sim->Read<uint32_t>(Var::OptionFlags); }
  void SetFlags(uint32_t flags) { sim->Write<uint32_t>(Var::OptionFlags, flags); }
  // Returns a copy of all six slots, which lets one comparison catch a write to the wrong slot as
  // well as a wrong code.
  static Hotkeys CurrentHotkeys() {
    Hotkeys keys;
    std::memcpy(keys.data(), HotkeyTable, keys.size());
    return keys;
  }
  static void SetHotkeys(const Hotkeys& keys) { std::memcpy(HotkeyTable, keys.data(), keys.size()); }

  ScopedTestDirectory directory;
  HostSimulator* sim = nullptr;
};

using ReadOptionValueTest = OptionsFile;
using LoadOptionsTest = OptionsFile;
using SaveOptionsTest = OptionsFile;

// ---------------------------------------------------------------------------
// ReadOptionValue

TEST_F(ReadOptionValueTest, SkipsBlanksAndEqualsThenCopiesUpToTheLineEnd) {
  struct Case {
    const char* text;
    const char* value;
  };
  // The key is found as a bare substring, then blanks and equals signs are skipped, and the rest
  // is copied up to CR, LF or the end of the text. In "OTHERKEYS = x" the match sits inside the
  // longer word and the next character is "S", which is not skipped, so the value becomes "S = x".
  const Case cases[] = {
      {"KEY = v", "v"},
      {"KEY=v", "v"},
      {"KEY  ==  = =v", "v"},
      {"KEYv", "v"},
      {"KEY = two words \r\nNEXT = x", "two words "},
      {"KEY = a\nb", "a"},
      {"KEY = a\rb", "a"},
      {"KEY =\t= v", "\t= v"},  // a tab ends the skipping
      {"KEY = ", ""},
      {"KEY = = =", ""},
      {"KEY =\r\nv", ""},  // the skipping stops at the line end
      {"KEY =\nv", ""},
      {"KEY = a=b c", "a=b c"},
      {"KEY = first\r\nKEY = second", "first"},
      {"# the KEY = inner\r\nKEY = outer", "inner"},
      {"OTHERKEYS = x", "S = x"},
      {"--\r\n\r\nKEY = last", "last"},
  };
  for (const Case& c : cases) {
    char value[32];
    // ReadOptionValue writes no terminator; the zero fill supplies the one that the string
    // comparison needs.
    std::memset(value, 0, sizeof value);
    EXPECT_EQ(ReadOptionValue(c.text, "KEY", value, kOptionValueCapacity), OptionValueRead::Read) << c.text;
    EXPECT_STREQ(value, c.value) << c.text;
  }
}

TEST_F(ReadOptionValueTest, MissingKeyOrNullArgumentsCopyNothing) {
  struct Case {
    const char* text;
    const char* key;
    bool valueBuffer;
    uint32_t capacity;
  };
  // A zero capacity counts as a missing argument, just like a null text, key or buffer.
  const Case cases[] = {
      {"NOTHING HERE", "KEY", true, 15}, {"key = v", "KEY", true, 15},  // the search is case-sensitive
      {"KE = v", "KEY", true, 15},       {"", "KEY", true, 15},         {nullptr, "KEY", true, 15},
      {"KEY = v", nullptr, true, 15},    {"KEY = v", "KEY", false, 15}, {"KEY = v", "KEY", true, 0},
  };
  for (const Case& c : cases) {
    char value[16];
    // The fill character makes any stray write visible, even a single NUL.
    std::memset(value, '#', sizeof value);
    EXPECT_EQ(ReadOptionValue(c.text, c.key, c.valueBuffer ? value : nullptr, c.capacity),
              OptionValueRead::Absent)
        << (c.text ? c.text : "(null)");
    for (char byte : value) EXPECT_EQ(byte, '#');
  }
}

// A capacity of n allows n - 1 characters and leaves the place of the NUL to the caller. A longer
// value gives TooLong, but its first n - 1 characters are still copied, and LoadOptions builds on
// that for its on/off options.
TEST_F(ReadOptionValueTest, WritesNoTerminatorAndNothingPastCapacityLessOne) {
  char value[32];

  // Fourteen characters fill a 15-byte buffer but for its NUL.
  std::memset(value, '#', sizeof value);
  EXPECT_EQ(ReadOptionValue("KEY = abcdefghijklmn\r\n", "KEY", value, 15), OptionValueRead::Read);
  EXPECT_EQ(std::string(value, 14), "abcdefghijklmn");
  for (size_t at = 14; at < sizeof value; ++at) EXPECT_EQ(value[at], '#') << at;

  // No terminator after a short value either.
  std::memset(value, '#', sizeof value);
  EXPECT_EQ(ReadOptionValue("KEY = ab", "KEY", value, 15), OptionValueRead::Read);
  EXPECT_EQ(std::string(value, 3), "ab#");

  // One more character does not fit.
  for (const char* text : {"KEY = abcdefghijklmno", "KEY = abcdefghijklmnopqrstuvwxyz0123456789\r\n"}) {
    std::memset(value, '#', sizeof value);
    EXPECT_EQ(ReadOptionValue(text, "KEY", value, 15), OptionValueRead::TooLong) << text;
    EXPECT_EQ(std::string(value, 14), "abcdefghijklmn") << text;
    for (size_t at = 14; at < sizeof value; ++at) EXPECT_EQ(value[at], '#') << text << " byte " << at;
  }

  // The smallest buffer holds only its NUL.
  std::memset(value, '#', sizeof value);
  // With capacity 1 there is room for no character at all: an empty value still counts as read,
  // while "x" is already too long and writes nothing.
  EXPECT_EQ(ReadOptionValue("KEY = ", "KEY", value, 1), OptionValueRead::Read);
  EXPECT_EQ(ReadOptionValue("KEY = x", "KEY", value, 1), OptionValueRead::TooLong);
  EXPECT_EQ(value[0], '#');
}

// ---------------------------------------------------------------------------
// LoadOptions

TEST_F(LoadOptionsTest, NoFileOrAnEmptyFileChangesNothing) {
  // The custom set holds NoKeyCode and the unnamed 0x42 so that a load which reset or tidied such
  // slots would be noticed.
  const Hotkeys custom = {0x10, NoKeyCode, 0x42, 0x2A, 0xB7, 0x1C};
  for (bool emptyFile : {false, true}) {
    for (const Hotkeys& keys : {kBuiltInHotkeys, custom}) {
      for (uint32_t flags : {0u, 0xFFFFFFFFu, 0x00000029u, 0x80000056u}) {
        if (emptyFile) WriteTextFile(kOptionsFileName, "");
        SetHotkeys(keys);
        SetFlags(flags);
        // False means that there was nothing to load; an existing file of zero bytes is treated
        // the same way as a missing one.
        EXPECT_FALSE(LoadOptions());
        EXPECT_EQ(Flags(), flags);
        EXPECT_EQ(CurrentHotkeys(), keys);
        EXPECT_EQ(FileExists(kOptionsFileName), emptyFile) << "a load never creates the file";
      }
    }
  }
}

TEST_F(LoadOptionsTest, ReadsAWrittenFileIntoBitsAndHotkeys) {
  WriteTextFile(kOptionsFileName,
                "AUTO_SHIELD = 1\r\n"
                "GREAT_SWORD_BLOKING_WALK = 0\r\n"
                "MOUSE_KEYBOARD_ROLL = 1\r\n"
                "BERSERKER_SHIED_BLOCK = 0\r\n"
                "EXTENSION_MESSAGES = 1\r\n"
                "PANEL1 = print scren\r\n"
                "PANEL2 = left shift\r\n"
                "PANEL3 = del\r\n"
                "PANEL4 = delete\r\n"
                "PANEL5 = enter\r\n"
                "TRAPKEY = spacebar\r\n"
                "----------");
  // The start word 0x14 holds exactly the two bits that the file clears and lacks the three it
  // sets, so all five have to change to reach 0x2A.
  SetFlags(0x00000014);
  EXPECT_TRUE(LoadOptions());
  EXPECT_EQ(Flags(), 0x0000002Au);
  EXPECT_EQ(CurrentHotkeys(), (Hotkeys{0xB7, 0x2A, 0x53, 0xD3, 0x1C, 0x39}));
}

TEST_F(LoadOptionsTest, OnlyTheFiveModuleBitsEverChange) {
  const std::string allSet =
      "AUTO_SHIELD = 1\r\nGREAT_SWORD_BLOKING_WALK = 1\r\nMOUSE_KEYBOARD_ROLL = 1\r\n"
      "BERSERKER_SHIED_BLOCK = 1\r\nEXTENSION_MESSAGES = 1\r\n----------";
  const std::string allClear =
      "AUTO_SHIELD = 0\r\nGREAT_SWORD_BLOKING_WALK = 0\r\nMOUSE_KEYBOARD_ROLL = 0\r\n"
      "BERSERKER_SHIED_BLOCK = 0\r\nEXTENSION_MESSAGES = 0\r\n----------";
  // The start words mix set and clear host bits, for example 0xFFFFFFC1, which has every host bit
  // set and every module bit clear.
  for (uint32_t start : {0u, 0xFFFFFFFFu, 0x00000001u, 0xFFFFFFC1u, 0x12345678u, 0x8000004Au}) {
    WriteTextFile(kOptionsFileName, allSet);
    SetFlags(start);
    EXPECT_TRUE(LoadOptions());
    EXPECT_EQ(Flags(), start | kModuleBits) << std::hex << start;

    WriteTextFile(kOptionsFileName, allClear);
    SetFlags(start);
    EXPECT_TRUE(LoadOptions());
    EXPECT_EQ(Flags(), start & ~kModuleBits) << std::hex << start;
  }
  EXPECT_EQ(CurrentHotkeys(), kBuiltInHotkeys) << "no hotkey key in the file";
}

// Each file holds a single key. Starting once from all zeros and once from all ones shows both
// that the right bit moves and that the absent keys leave theirs alone.
TEST_F(LoadOptionsTest, EachKeyDrivesItsOwnBit) {
  for (const BitKey& option : kBitKeys) {
    WriteTextFile(kOptionsFileName, std::string(option.key) + " = 1\r\n");
    SetFlags(0);
    EXPECT_TRUE(LoadOptions());
    EXPECT_EQ(Flags(), option.bit) << option.key;

    WriteTextFile(kOptionsFileName, std::string(option.key) + " = 0\r\n");
    SetFlags(0xFFFFFFFFu);
    EXPECT_TRUE(LoadOptions());
    EXPECT_EQ(Flags(), ~option.bit) << option.key;
  }
}

// Only the first character of the value counts: "0" clears the bit, anything else sets it, so even
// "off" and "no" switch an option on. An empty value leaves the bit as it was.
TEST_F(LoadOptionsTest, ALeadingZeroClearsAnythingElseSetsAnEmptyValueKeeps) {
  enum Effect { Clear, Set, Keep };
  struct Case {
    std::string line;  // follows the key
    Effect effect;
  };
  const std::string longTail(30, 'x');
  const Case cases[] = {
      {" = 1", Set},
      {" = 0", Clear},
      {" = 2", Set},
      {" = off", Set},
      {" = no", Set},
      {" = false", Set},
      {" = 00", Clear},
      {" = 01", Clear},
      {" = 0 means on", Clear},
      {"=0", Clear},
      {"   ==  0", Clear},
      {" =\t0", Set},              // a tab is not skipped, so the value starts with it
      {" = 0" + longTail, Clear},  // too long for the value buffer: the first character still counts
      {" = 1" + longTail, Set},
      {" = " + longTail, Set},
      {" = ", Keep},
      {" =", Keep},
      {" =   ", Keep},
      {" = \r\n1", Keep},
  };
  for (const BitKey& option : kBitKeys) {
    for (const Case& c : cases) {
      // The last start word has host bits 0x40 and 0x01 plus the option's own bit, for example
      // 0x43 for 0x02, so clearing is also tried with a mixed word.
      for (uint32_t start : {0u, 0xFFFFFFFFu, 0x00000041u ^ option.bit}) {
        WriteTextFile(kOptionsFileName, option.key + c.line + "\r\n----------");
        SetFlags(start);
        EXPECT_TRUE(LoadOptions());
        uint32_t expected = c.effect == Clear ? start & ~option.bit
                            : c.effect == Set ? start | option.bit
                                              : start;
        EXPECT_EQ(Flags(), expected) << option.key << " line \"" << c.line << "\" from " << std::hex << start;
      }
    }
  }
}

// Once the key is in the file its slot is always written: a value that names no key, an empty one
// included, stores NoKeyCode. This differs from the on/off options, where an empty value keeps the
// old state.
TEST_F(LoadOptionsTest, HotkeyValueMustBeAKeyNameExactly) {
  struct Case {
    std::string line;  // follows "PANEL1"
    uint8_t code;
  };
  const Case cases[] = {
      {"=q", 0x10},
      {" = q", 0x10},
      {" == q", 0x10},
      {"   =   q", 0x10},
      {" = = q", 0x10},
      {" = Q", NoKeyCode},
      {" = q ", NoKeyCode},
      {" =\tq", NoKeyCode},
      {" = ", NoKeyCode},
      {"", NoKeyCode},
      {" = =", NoKeyCode},
      {" = f1", NoKeyCode},
      {" = escape", NoKeyCode},
      {" = print screen", NoKeyCode},
      {" = print scren", 0xB7},
      {" = left shift", 0x2A},
      {" = leftshift", NoKeyCode},
      {" = right shift", 0x36},
      {" = abcdefghijklmn", NoKeyCode},             // fourteen characters: fits, names nothing
      {" = abcdefghijklmno", NoKeyCode},            // fifteen: does not fit
      {" = q" + std::string(200, ' '), NoKeyCode},  // far too long, a key name at its start
      {" = print scren" + std::string(40, 'z'), NoKeyCode},
  };
  const uint8_t unnamed = 0x42;  // neither a built-in value nor NoKeyCode
  for (const Case& c : cases) {
    // The empty line end makes the value stop at the last byte of the file, so the reader must not
    // run past the data it loaded.
    for (const char* lineEnd : {"\r\n", ""}) {
      WriteTextFile(kOptionsFileName, "PANEL1" + c.line + lineEnd);
      // Slot 0 starts with a code that no case expects, so a slot that was skipped cannot pass for
      // one that was set to NoKeyCode.
      Hotkeys start = {unnamed, 0x03, 0x04, 0x05, 0x06, 0x9C};
      SetHotkeys(start);
      EXPECT_TRUE(LoadOptions());
      start[0] = c.code;
      EXPECT_EQ(CurrentHotkeys(), start)
          << "PANEL1" << c.line << " (line end: " << (*lineEnd ? "CR LF" : "none") << ")";
    }
  }
}

TEST_F(LoadOptionsTest, EachHotkeyKeyFillsItsOwnSlot) {
  for (int slot = 0; slot < HotkeySlot::Count; ++slot) {
    WriteTextFile(kOptionsFileName, std::string(kHotkeyKeys[slot]) + " = page up");
    SetHotkeys(kBuiltInHotkeys);
    EXPECT_TRUE(LoadOptions());
    Hotkeys expected = kBuiltInHotkeys;
    expected[slot] = 0xC9;
    EXPECT_EQ(CurrentHotkeys(), expected) << kHotkeyKeys[slot];
  }
}

TEST_F(LoadOptionsTest, KeysMissingFromTheFileKeepTheirValues) {
  WriteTextFile(kOptionsFileName, "PANEL3 = w\r\nBERSERKER_SHIED_BLOCK = 1\r\n----------");
  SetHotkeys({0x10, NoKeyCode, 0x04, 0x42, 0x06, 0x9C});
  // 0x24 holds bits 0x20 and 0x04, whose keys are absent from the file; the one key present adds
  // 0x10, which gives 0x34.
  SetFlags(0x00000024);
  EXPECT_TRUE(LoadOptions());
  EXPECT_EQ(Flags(), 0x00000034u);
  EXPECT_EQ(CurrentHotkeys(), (Hotkeys{0x10, NoKeyCode, 0x11, 0x42, 0x06, 0x9C}));

  // A file with none of the keys is read and changes nothing.
  WriteTextFile(kOptionsFileName, "auto_shield = 1\r\npanel1 = q\r\n----------");
  // The result says that a file was there, not that anything in it was understood: lower-case keys
  // match nothing, yet the load returns true.
  EXPECT_TRUE(LoadOptions());
  EXPECT_EQ(Flags(), 0x00000034u);
  EXPECT_EQ(CurrentHotkeys(), (Hotkeys{0x10, NoKeyCode, 0x11, 0x42, 0x06, 0x9C}));
}

TEST_F(LoadOptionsTest, LfAloneAndCrAloneEndLinesLikeCrLf) {
  const std::vector<std::string> lines = {
      "AUTO_SHIELD = 1",
      "GREAT_SWORD_BLOKING_WALK = 0",
      "MOUSE_KEYBOARD_ROLL = 1",
      "BERSERKER_SHIED_BLOCK = 0",
      "EXTENSION_MESSAGES = 1",
      "PANEL1 = left shift",
      "PANEL2 = page down",
      "PANEL3 = num 7",
      "PANEL4 = ~",
      "PANEL5 = backspace",
      "TRAPKEY = up",
      "----------",
  };
  const Hotkeys expectedKeys = {0x2A, 0xD1, 0x47, 0x29, 0x0E, 0xC8};
  std::vector<std::string> texts;
  for (const char* lineEnd : {"\r\n", "\n", "\r"}) texts.push_back(Join(lines, lineEnd));
  // Mixed line ends, and a trailing line end after the hyphens.
  texts.push_back(lines[0] + "\n" + lines[1] + "\r" + lines[2] + "\r\n" + lines[3] + "\n\n" + lines[4] +
                  "\r\r" + Join(std::vector<std::string>(lines.begin() + 5, lines.end()), "\r") + "\r\n");
  // Each text must give the same result, whichever line end it uses and in spite of the blank
  // lines in the mixed one.
  for (const std::string& text : texts) {
    WriteTextFile(kOptionsFileName, text);
    SetFlags(0x40000014);
    SetHotkeys(kBuiltInHotkeys);
    EXPECT_TRUE(LoadOptions());
    EXPECT_EQ(Flags(), 0x4000002Au);
    EXPECT_EQ(CurrentHotkeys(), expectedKeys) << testing::PrintToString(text);
  }
}

TEST_F(LoadOptionsTest, KeysAreFoundAnywhereAndTheFirstOccurrenceWins) {
  const std::string text =
      "; options written by hand\r\n"
      "TRAPKEY = tab\r\n"
      "note: MOUSE_KEYBOARD_ROLL = 0 is off\r\n"  // inside another line, before the real one
      "PANEL5 = z\r\n"
      "PANEL5 = x\r\n"
      "----------\r\n"
      "MOUSE_KEYBOARD_ROLL = 1\r\n"
      "xxPANEL2 = num +yy\r\n"
      "PANEL2 = home\r\n"
      "EXTENSION_MESSAGES = 1\r\n"
      "EXTENSION_MESSAGES = 0\r\n"
      "AUTO_SHIELD = 0\r\n"
      "garbage\r\n"
      "PANEL1 = right ctrl";  // the last bytes of the file
  WriteTextFile(kOptionsFileName, text);
  // The word starts as 0x0A. The remark with "MOUSE_KEYBOARD_ROLL = 0" comes first and clears
  // 0x08, AUTO_SHIELD clears 0x02, and the first EXTENSION_MESSAGES sets 0x20, which leaves 0x20.
  SetFlags(0x0000000A);
  EXPECT_TRUE(LoadOptions());
  EXPECT_EQ(Flags(), 0x00000020u);
  // PANEL2 is taken from "num +yy", which names no key, and the later valid line is not tried, so
  // the slot gets NoKeyCode. PANEL3 and PANEL4 are absent and keep 0x04 and 0x05. The row of
  // hyphens does not stop the search, since PANEL1 is found after it.
  EXPECT_EQ(CurrentHotkeys(), (Hotkeys{0x9D, NoKeyCode, 0x04, 0x05, 0x2C, 0x0F}));
}

TEST_F(LoadOptionsTest, KeysAfterALongStretchOfOtherTextAreRead) {
  // The filler is lower case, so it cannot contain a key by chance; a line feed every 81 bytes
  // makes it look like ordinary lines.
  std::string text(100000, 'a');
  for (size_t at = 80; at < text.size(); at += 81) text[at] = '\n';
  text += "\r\nPANEL4 = right alt\r\nAUTO_SHIELD = 1";
  WriteTextFile(kOptionsFileName, text);
  SetFlags(0);
  EXPECT_TRUE(LoadOptions());
  EXPECT_EQ(Flags(), 0x02u);
  EXPECT_EQ(CurrentHotkeys(), (Hotkeys{0x02, 0x03, 0x04, 0xB8, 0x06, 0x9C}));
}

TEST_F(LoadOptionsTest, AFileLockedByAnotherOpenerCountsAsAbsent) {
  WriteTextFile(kOptionsFileName, "AUTO_SHIELD = 1\r\nPANEL1 = q\r\n");
  for (int lock : {LOCK_EX, LOCK_SH}) {
    // An flock belongs to the open file description, so this second open conflicts with the one in
    // LoadOptions even within the same process.
    int other = ::open(kOptionsFileName, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, lock | LOCK_NB), 0);
    SetFlags(0);
    SetHotkeys(kBuiltInHotkeys);
    // Even a shared lock held elsewhere makes the load give up, and it returns false without
    // waiting.
    EXPECT_FALSE(LoadOptions());
    EXPECT_EQ(Flags(), 0u);
    EXPECT_EQ(CurrentHotkeys(), kBuiltInHotkeys);
    ::close(other);
  }
  // Once the other opener is gone the same file loads.
  EXPECT_TRUE(LoadOptions());
  EXPECT_EQ(Flags(), 0x02u);
  EXPECT_EQ(HotkeyTable[0], 0x10);
}

// The options file is a file: anything else of its name is refused,
// without waiting on it (a FIFO without a writer would otherwise hold the
// attach for ever), and is left as it was.
TEST_F(LoadOptionsTest, OnlyARegularFileIsRead) {
  for (const NotAFile& thing : NotFiles()) {
    SCOPED_TRACE(thing.what);
    std::filesystem::remove_all(kOptionsFileName);
    if (!thing.make(kOptionsFileName)) {
      std::printf("%s cannot be made here: not tried\n", thing.what);
      continue;
    }
    const std::string before = thing.describe(kOptionsFileName);
    SetFlags(0x40000000);
    SetHotkeys(kBuiltInHotkeys);
    bool loaded = true;
    ASSERT_TRUE(ReturnsInTime(LoadOptions, &loaded, kOptionsFileName)) << "the load waited";
    EXPECT_FALSE(loaded);
    EXPECT_EQ(Flags(), 0x40000000u);
    EXPECT_EQ(CurrentHotkeys(), kBuiltInHotkeys);
    EXPECT_EQ(thing.describe(kOptionsFileName), before);
  }
}

TEST_F(LoadOptionsTest, AFileTooLargeForItsSizeToBeTakenChangesNothingButCounts) {
  const std::string head = "AUTO_SHIELD = 1\r\nPANEL1 = q\r\n";
  // The sizes sit where narrower types go wrong: 0x80000000 is negative as a signed 32-bit value,
  // and 0x100000000 cut to 32 bits is 0. 0x100000010 cut to 32 bits is 16, just enough to hold
  // "AUTO_SHIELD = 1" and its CR, so a truncated size would set bit 0x02.
  for (unsigned long long size : {0x80000000ull, 0xFFFFFFFFull, 0x100000000ull, 0x100000010ull}) {
    WriteTextFile(kOptionsFileName, head);
    // Growing the file this way leaves a hole and writes no data, so gigabytes of size cost hardly
    // any disk space.
    ASSERT_EQ(::truncate64(kOptionsFileName, static_cast<off64_t>(size)), 0) << "sparse file of " << size;
    SetFlags(0);
    SetHotkeys(kBuiltInHotkeys);
    EXPECT_TRUE(LoadOptions()) << std::hex << size;
    EXPECT_EQ(Flags(), 0u) << std::hex << size;
    EXPECT_EQ(CurrentHotkeys(), kBuiltInHotkeys) << std::hex << size;
  }
}

// ---------------------------------------------------------------------------
// SaveOptions

TEST_F(SaveOptionsTest, ClearBitsAndBuiltInHotkeysGiveTheExact211ByteFile) {
  ASSERT_EQ(kClearBuiltInFile.size(), 211u);
  // All three words have the module bits clear and differ only in host bits, which must not show
  // in the file.
  for (uint32_t flags : {0u, 0xFFFFFFC1u, 0x80000001u}) {
    SetFlags(flags);
    EXPECT_TRUE(SaveOptions());
    EXPECT_EQ(ReadTextFile(kOptionsFileName), kClearBuiltInFile) << std::hex << flags;
    EXPECT_EQ(Flags(), flags) << "a save leaves the word alone";
    EXPECT_EQ(CurrentHotkeys(), kBuiltInHotkeys);
  }
}

TEST_F(SaveOptionsTest, EachBitIsWrittenOnItsOwnLine) {
  for (size_t line = 0; line < 5; ++line) {
    for (uint32_t host : {0u, 0xFFFFFFC1u}) {
      SetFlags(host | kBitKeys[line].bit);
      EXPECT_TRUE(SaveOptions());
      std::string expected = kClearBuiltInFile;
      // The digit follows the key and the three characters " = "; for AUTO_SHIELD that is index 0
      // + 11 + 3 = 14.
      size_t digit =
          expected.find(std::string(kBitKeys[line].key) + " = 0\r\n") + std::strlen(kBitKeys[line].key) + 3;
      expected[digit] = '1';
      EXPECT_EQ(ReadTextFile(kOptionsFileName), expected) << kBitKeys[line].key;
    }
  }
}

TEST_F(SaveOptionsTest, WritesTheNamesOfTheHotkeys) {
  SetFlags(0xFFFFFFFFu);
  SetHotkeys({0xB7, 0x2A, 0x53, 0xD3, 0x28, 0x2B});
  EXPECT_TRUE(SaveOptions());
  EXPECT_EQ(ReadTextFile(kOptionsFileName),
            "AUTO_SHIELD = 1\r\n"
            "GREAT_SWORD_BLOKING_WALK = 1\r\n"
            "MOUSE_KEYBOARD_ROLL = 1\r\n"
            "BERSERKER_SHIED_BLOCK = 1\r\n"
            "EXTENSION_MESSAGES = 1\r\n"
            "PANEL1 = print scren\r\n"
            "PANEL2 = left shift\r\n"
            "PANEL3 = del\r\n"
            "PANEL4 = delete\r\n"
            "PANEL5 = '\r\n"
            "TRAPKEY = \\\r\n"
            "----------");
}

// A code without a name cannot be stored in the file, so saving loses it: 0x42 is written as an
// empty value and comes back as NoKeyCode.
TEST_F(SaveOptionsTest, HotkeysWithoutANameAreWrittenEmptyAndLoadAsNoKey) {
  SetFlags(0x00000008);
  SetHotkeys({NoKeyCode, 0x42, 0x01, 0x00, 0x10, 0x80});
  EXPECT_TRUE(SaveOptions());
  EXPECT_EQ(ReadTextFile(kOptionsFileName),
            "AUTO_SHIELD = 0\r\n"
            "GREAT_SWORD_BLOKING_WALK = 0\r\n"
            "MOUSE_KEYBOARD_ROLL = 1\r\n"
            "BERSERKER_SHIED_BLOCK = 0\r\n"
            "EXTENSION_MESSAGES = 0\r\n"
            "PANEL1 = \r\n"
            "PANEL2 = \r\n"
            "PANEL3 = \r\n"
            "PANEL4 = \r\n"
            "PANEL5 = q\r\n"
            "TRAPKEY = \r\n"
            "----------");
  // The slots are overwritten before the load so that the NoKeyCode values below can only come
  // from the file.
  SetHotkeys(kBuiltInHotkeys);
  EXPECT_TRUE(LoadOptions());
  EXPECT_EQ(CurrentHotkeys(), (Hotkeys{NoKeyCode, NoKeyCode, NoKeyCode, NoKeyCode, 0x10, NoKeyCode}));
}

TEST_F(SaveOptionsTest, SaveThenLoadGivesBackEveryNamedKeyButTheEqualsKey) {
  for (int first = 0; first < kKeyNameCount; ++first) {
    Hotkeys saved;
    for (int slot = 0; slot < HotkeySlot::Count; ++slot) {
      // The six slots take entries 15 apart, at most 75 ahead of the first, so they never repeat
      // within the 86 entries. Over all rounds the wrap-around puts every named key into every
      // slot.
      saved[slot] = KeyNameTable[(first + 15 * slot) % kKeyNameCount].code;
    }
    // Both host patterns are free of module bits, so adding bits below cannot collide with them.
    const uint32_t host = (first % 2 == 0) ? 0xA5A5A581u : 0x5A5A5A40u;
    // Since 7 is odd, first * 7 runs through all 32 combinations of the five bits in any 32 rounds
    // in a row; round 3 gives 21, shifted to 0x2A.
    const uint32_t bits = (static_cast<uint32_t>(first * 7) << 1) & kModuleBits;
    SetFlags(host | bits);
    SetHotkeys(saved);
    ASSERT_TRUE(SaveOptions());

    // All five module bits start inverted, so a bit that the load failed to restore would show.
    SetFlags(host | (~bits & kModuleBits));
    SetHotkeys({0x01, 0x01, 0x01, 0x01, 0x01, 0x01});  // unnamed, so a slot the load misses shows
    ASSERT_TRUE(LoadOptions());
    EXPECT_EQ(Flags(), host | bits) << "round " << first;
    Hotkeys expected = saved;
    for (uint8_t& code : expected) {
      if (code == 0x0D) code = NoKeyCode;  // "PANEL1 = =": the reader skips the name as a separator
    }
    EXPECT_EQ(CurrentHotkeys(), expected) << "round " << first;
  }
}

TEST_F(SaveOptionsTest, ReplacesAnExistingFileWholeAndLeavesNoTemporaryFile) {
  // Both old files are longer than the 211 bytes to be written, so a missing truncation would
  // leave a tail behind.
  WriteTextFile(kOptionsFileName, std::string(1000, 'x'));
  WriteTextFile("korvane.cfg.tmp", std::string(700, 'y'));  // left over from an earlier run
  SetFlags(0);
  EXPECT_TRUE(SaveOptions());
  EXPECT_EQ(ReadTextFile(kOptionsFileName), kClearBuiltInFile);
  EXPECT_FALSE(FileExists("korvane.cfg.tmp"));
}

TEST_F(SaveOptionsTest, FailedCreateLeavesTheOldFile) {
  const std::string old = "AUTO_SHIELD = 1\r\nPANEL1 = q";
  WriteTextFile(kOptionsFileName, old);
  // A directory under the temporary name cannot be opened for writing, which makes the save fail
  // before it touches the real file.
  std::filesystem::create_directory("korvane.cfg.tmp");
  SetFlags(0);
  EXPECT_FALSE(SaveOptions());
  EXPECT_EQ(ReadTextFile(kOptionsFileName), old);

  std::filesystem::remove(kOptionsFileName);
  // The second try runs without an old file, to show that a failed save does not leave a new or
  // partial one in its place.
  EXPECT_FALSE(SaveOptions());
  EXPECT_FALSE(FileExists(kOptionsFileName)) << "no file appears when the save fails";
}

TEST_F(SaveOptionsTest, ATemporaryFileLockedByAnotherOpenerIsNeitherEmptiedNorTaken) {
  const std::string old = "AUTO_SHIELD = 1\r\nPANEL1 = q";
  WriteTextFile(kOptionsFileName, old);
  SetFlags(0);
  for (int lock : {LOCK_EX, LOCK_SH}) {
    WriteTextFile("korvane.cfg.tmp", "another writer's text");
    // This descriptor must stay open during the save, because closing it releases the lock.
    int other = ::open("korvane.cfg.tmp", O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, lock | LOCK_NB), 0);
    // The save refuses under a shared lock too, so it needs the temporary file to itself.
    EXPECT_FALSE(SaveOptions()) << lock;
    EXPECT_EQ(ReadTextFile("korvane.cfg.tmp"), "another writer's text")
        << "the lock comes before the truncation";
    EXPECT_EQ(ReadTextFile(kOptionsFileName), old);
    ::close(other);
  }
  // Once the other opener is gone its leftover is replaced.
  EXPECT_TRUE(SaveOptions());
  EXPECT_EQ(ReadTextFile(kOptionsFileName), kClearBuiltInFile);
  EXPECT_FALSE(FileExists("korvane.cfg.tmp"));
}

TEST_F(SaveOptionsTest, FailedWriteLeavesTheOldFileAndRemovesTheTemporaryFile) {
  const std::string old = "AUTO_SHIELD = 1\r\nPANEL1 = q";
  WriteTextFile(kOptionsFileName, old);
  {
    // Every write past a file's first 100 bytes fails for want of room.
    struct sigaction ignore {};
    struct sigaction previousAction {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previousAction), 0);
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit limit = previous;
    limit.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    SetFlags(0);
    const bool saved = SaveOptions();
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ::sigaction(SIGXFSZ, &previousAction, nullptr);
    EXPECT_FALSE(saved);
  }
  EXPECT_EQ(ReadTextFile(kOptionsFileName), old);
  EXPECT_FALSE(FileExists("korvane.cfg.tmp"));
}

// Only a regular file is replaced, and only through a regular temporary
// file: anything else under either name is left as it was, and nothing is
// waited on.
TEST_F(SaveOptionsTest, WritesOnlyRegularFiles) {
  const std::string old = "AUTO_SHIELD = 1\r\nPANEL1 = q";
  for (const char* name : {kOptionsFileName, "korvane.cfg.tmp"}) {
    for (const NotAFile& thing : NotFiles()) {
      SCOPED_TRACE(std::string(thing.what) + " as " + name);
      for (const char* made : {kOptionsFileName, "korvane.cfg.tmp", "elsewhere.cfg", "elsewhere.fifo"})
        std::filesystem::remove_all(made);
      if (name != std::string(kOptionsFileName)) WriteTextFile(kOptionsFileName, old);
      if (!thing.make(name)) {
        std::printf("%s cannot be made here: not tried\n", thing.what);
        continue;
      }
      const std::string before = thing.describe(name);
      SetFlags(0);
      bool saved = true;
      ASSERT_TRUE(ReturnsInTime(SaveOptions, &saved, name)) << "the save waited";
      EXPECT_FALSE(saved);
      EXPECT_EQ(thing.describe(name), before);
      if (name == std::string(kOptionsFileName)) {
        EXPECT_FALSE(FileExists("korvane.cfg.tmp"));
      } else {
        EXPECT_EQ(ReadTextFile(kOptionsFileName), old);
      }
    }
  }
}

// Here the temporary file is written in full and only the last step, putting it in place of the
// target, fails. The finished temporary file must still be removed.
TEST_F(SaveOptionsTest, FailedReplaceLeavesTheTargetAndRemovesTheTemporaryFile) {
  // A non-empty directory cannot be replaced by a file.
  std::filesystem::create_directory(kOptionsFileName);
  const std::string inner = std::string(kOptionsFileName) + "/kept";
  WriteTextFile(inner, "content");
  SetFlags(0);
  EXPECT_FALSE(SaveOptions());
  EXPECT_TRUE(std::filesystem::is_directory(kOptionsFileName));
  EXPECT_EQ(ReadTextFile(inner), "content");
  EXPECT_FALSE(FileExists("korvane.cfg.tmp"));
}

}  // namespace
