// The files that ship with the DLL (dist/), checked against the module's
// own options writer and reader, its address parser and its key names.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestDirectory.h"
#include "hostsim/HostSim.h"
#include "options/KeyNameTable.h"
#include "options/OptionsFile.h"
#include "platform/Platform.h"

using hostsim::HostSimulator;
namespace Var = hostsim::Var;

namespace {

using Hotkeys = std::array<uint8_t, HotkeySlot::Count>;

constexpr Hotkeys kBuiltInHotkeys = {0x02, 0x03, 0x04, 0x05, 0x06, 0x9C};
// The example's options: weapon roll and extension messages on, the three
// host-only options off.
constexpr uint32_t kExampleBits = 0x08 | 0x20;
constexpr uint32_t kModuleBits = 0x3E;
// Host bits around the module's, which the file never carries.
constexpr uint32_t kHostBits = 0xC1000041u;

std::string ReadDistFile(const std::string& name) {
  std::ifstream in(std::string(KORVANE_DIST_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "dist/" << name << " is missing";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Hotkeys CurrentHotkeys() {
  Hotkeys keys;
  std::memcpy(keys.data(), HotkeyTable, keys.size());
  return keys;
}

void SetHotkeys(const Hotkeys& keys) { std::memcpy(HotkeyTable, keys.data(), keys.size()); }

class DistFiles : public ::testing::Test {
 protected:
  void SetUp() override { sim = &HostSimulator::Start(); }

  uint32_t Flags() const { return sim->Read<uint32_t>(Var::OptionFlags); }
  void SetFlags(uint32_t flags) { sim->Write<uint32_t>(Var::OptionFlags, flags); }

  ScopedTestDirectory directory;
  HostSimulator* sim = nullptr;
};

TEST_F(DistFiles, TheExampleOptionsFileIsExactlyWhatTheModuleWrites) {
  SetFlags(kHostBits | kExampleBits);
  SetHotkeys(kBuiltInHotkeys);
  ASSERT_TRUE(SaveOptions());
  const std::string example = ReadDistFile("korvane.cfg");
  EXPECT_EQ(ReadTextFile(kOptionsFileName), example);
  EXPECT_EQ(example.size(), 211u);
}

TEST_F(DistFiles, TheExampleOptionsFileLoadsItsOptionsAndTheBuiltInHotkeys) {
  WriteTextFile(kOptionsFileName, ReadDistFile("korvane.cfg"));
  // Every module bit and hotkey starts opposite to what the file says.
  SetFlags(kHostBits | (kModuleBits & ~kExampleBits));
  SetHotkeys({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  ASSERT_TRUE(LoadOptions());
  EXPECT_EQ(Flags(), kHostBits | kExampleBits);
  EXPECT_EQ(CurrentHotkeys(), kBuiltInHotkeys);
}

// The address reader drops some bytes and folds others into an address, so
// the example keeps to digits, dots and CR LF line ends: one address a line,
// each one the platform's parser takes, none longer than a token holds.
TEST_F(DistFiles, TheExampleAddressFileHoldsOneParsableAddressPerLine) {
  const std::string example = ReadDistFile("game_ip.txt");
  for (char byte : example) {
    EXPECT_TRUE((byte >= '0' && byte <= '9') || byte == '.' || byte == '\r' || byte == '\n')
        << "byte 0x" << std::hex << static_cast<int>(static_cast<unsigned char>(byte));
  }
  ASSERT_GE(example.size(), 2u);
  EXPECT_EQ(example.substr(example.size() - 2), "\r\n");

  std::vector<std::string> lines;
  std::istringstream in(example);
  for (std::string line; std::getline(in, line);) {
    ASSERT_FALSE(line.empty()) << "an empty line after " << lines.size() << " addresses";
    ASSERT_EQ(line.back(), '\r') << line;
    line.pop_back();
    lines.push_back(line);
  }
  ASSERT_GE(lines.size(), 2u);
  for (const std::string& address : lines) {
    EXPECT_LE(address.size(), 20u) << address;
    EXPECT_NE(PlatformParseIPv4(address.c_str()), 0xFFFFFFFFu) << address;
  }
}

// The install text lists the key names a hotkey takes, quoted, between the
// line "Key names:" and the note that follows the list; a misspelt name
// there would leave a player's hotkey without a key.
TEST(DistTexts, TheInstallTextListsEveryKeyNameExactly) {
  const std::string text = ReadDistFile("INSTALL.txt");
  const std::string::size_type start = text.find("\r\nKey names:\r\n");
  ASSERT_NE(start, std::string::npos);
  const std::string::size_type end = text.find("\r\n(", start);
  ASSERT_NE(end, std::string::npos);
  std::vector<std::string> listed;
  for (std::string::size_type at = text.find('"', start); at < end; at = text.find('"', at + 1)) {
    const std::string::size_type close = text.find('"', at + 1);
    ASSERT_LT(close, end);
    listed.push_back(text.substr(at + 1, close - at - 1));
    at = close;
  }
  std::vector<std::string> table;
  for (const KeyNameEntry& entry : KeyNameTable) table.emplace_back(entry.name);
  EXPECT_EQ(listed, table);
}

}  // namespace
