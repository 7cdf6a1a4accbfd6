// Names in the OEM code page: the roster's conversion and the lookup's
// comparison give what the platform's own conversion gives, for every
// UTF-16 code unit, before the attach (no table: every unit at or above
// 0x80 goes to the platform) and after it (the table built from the
// platform). Attach happens once per process, so this is a program of its
// own, and ctest runs each test in a process of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestDirectory.h"
#include "hostsim/HostSim.h"
#include "module/ModuleAttach.h"
#include "platform/OemConversion.h"
#include "protocol/Roster.h"

using hostsim::HostSimulator;

namespace {

struct Field {
  char bytes[16];
  bool fitted;
};

// What the roster held before: PlatformWideToOem into a field of zeros.
Field PlatformField(const std::u16string& name) {
  Field field{};
  field.fitted = PlatformWideToOem(reinterpret_cast<const uint16_t*>(name.c_str()), field.bytes, 16);
  return field;
}

Field ModuleField(const std::u16string& name) {
  Field field;
  std::memset(field.bytes, 0x5A, sizeof field.bytes);  // the conversion writes all 16
  field.fitted = ConvertNameToField(reinterpret_cast<const uint16_t*>(name.c_str()), field.bytes);
  return field;
}

std::string Shown(const std::u16string& name) {
  std::string text;
  char hex[8];
  for (char16_t unit : name) {
    std::snprintf(hex, sizeof hex, "%04X ", static_cast<unsigned>(unit));
    text += hex;
  }
  return text;
}

void ExpectSameField(const std::u16string& name) {
  const Field platform = PlatformField(name);
  const Field module = ModuleField(name);
  EXPECT_EQ(std::string(module.bytes, 16), std::string(platform.bytes, 16)) << Shown(name);
  EXPECT_EQ(module.fitted, platform.fitted) << Shown(name);
}

// Every unit alone; every unit in runs of 15 (a name that fills the field)
// and 16 (cut to 15); surrogates in pairs, alone, reversed and across the
// cut.
std::vector<std::u16string> NamesOverTheWholeRange() {
  std::vector<std::u16string> names;
  for (uint32_t unit = 1; unit < kCodeUnitCount; ++unit) names.push_back(std::u16string(1, char16_t(unit)));
  for (uint32_t first = 1; first < kCodeUnitCount; first += 15) {
    std::u16string run;
    for (uint32_t unit = first; unit < first + 16 && unit < kCodeUnitCount; ++unit) run += char16_t(unit);
    names.push_back(run.substr(0, 15));
    if (run.size() == 16) names.push_back(run);
  }
  const std::u16string smile = u"\U0001F600";  // D83D DE00
  names.push_back(smile);
  names.push_back(u"ab" + smile + u"cd");
  names.push_back(u"\xD83D");
  names.push_back(u"\xDE00" u"x");
  names.push_back(u"\xDE00\xD83D");
  names.push_back(u"ABCDEFGHIJKLMN" + smile);   // the pair across the cut
  names.push_back(u"\u00E9BCDEFGHIJKLM" + smile);  // the same after a table unit
  names.push_back(u"ABCDEFGHIJKLMNO" + smile);  // the pair just past it
  return names;
}

class OemNames : public ::testing::Test {
 protected:
  void SetUp() override { sim = &HostSimulator::Start(); }

  void Attach() {
    ASSERT_TRUE(AttachModule());
    ASSERT_EQ(AttachDone, 1);
  }

  void RequireNoAttach() {
    if (AttachDone != 0) GTEST_SKIP() << "attached earlier in this process; ctest runs each test alone";
  }

  // One player, renamed in place for each name.
  void Rename(const std::u16string& name) {
    uint8_t* field = player.record + hostsim::Layout::kPlayerName;
    std::memset(field, 0, 64);
    std::memcpy(field, name.c_str(), 2 * name.size());
  }

  // The lookup finds the player exactly when the wanted bytes are the
  // platform's conversion of its name (a name that does not fit is nobody's).
  void ExpectLookups(const std::u16string& name) {
    Rename(name);
    const Field platform = PlatformField(name);
    RosterEntry wanted{};
    std::memcpy(wanted.name, platform.bytes, 16);
    if (platform.fitted) {
      EXPECT_EQ(FindPlayerByName(wanted), 1) << Shown(name);
      EXPECT_EQ(wanted.objectByte, 0x77) << Shown(name);
    } else {
      EXPECT_EQ(FindPlayerByName(wanted), 0) << "the cut form of " << Shown(name);
    }
    const size_t length = strnlen(platform.bytes, 16);
    if (length == 0) return;
    // The same bytes with the last one changed, and without the last one:
    // nobody's name.
    RosterEntry changed{};
    std::memcpy(changed.name, platform.bytes, 16);
    changed.name[length - 1] = static_cast<char>(changed.name[length - 1] ^ 0x01);
    EXPECT_EQ(FindPlayerByName(changed), 0) << Shown(name);
    RosterEntry shorter{};
    std::memcpy(shorter.name, platform.bytes, length - 1);
    EXPECT_EQ(FindPlayerByName(shorter), 0) << Shown(name);
  }

  void ExpectWholeRange() {
    for (const std::u16string& name : NamesOverTheWholeRange()) ExpectSameField(name);
  }

  void ExpectLookupsOverTheWholeRange() {
    hostsim::PlayerSpec spec;
    spec.name = u"x";
    spec.objectId = 5;
    spec.objectByte = 0x77;
    player = sim->AddPlayer(spec);
    for (const std::u16string& name : NamesOverTheWholeRange()) ExpectLookups(name);
  }

  HostSimulator* sim = nullptr;
  hostsim::SimPlayer player;
  ScopedTestDirectory directory;  // no options file for the attach
};

TEST_F(OemNames, BeforeTheAttachEveryUnitConvertsAsThePlatformConvertsIt) {
  RequireNoAttach();
  for (uint32_t unit = 0; unit < kCodeUnitCount; ++unit) ASSERT_EQ(OemByteOfUnit[unit], 0) << unit;
  ExpectWholeRange();
}

TEST_F(OemNames, AfterTheAttachEveryUnitConvertsAsThePlatformConvertsIt) {
  Attach();
  // The table holds every unit but 0 and the surrogates, each as the
  // platform converts it alone.
  for (uint32_t unit = 1; unit < kCodeUnitCount; ++unit) {
    const std::u16string name(1, char16_t(unit));
    const bool surrogate = unit >= 0xD800 && unit < 0xE000;
    ASSERT_EQ(OemByteOfUnit[unit], surrogate ? 0 : static_cast<uint8_t>(PlatformField(name).bytes[0]))
        << Shown(name);
  }
  EXPECT_EQ(OemByteOfUnit[0], 0);
  ExpectWholeRange();
}

TEST_F(OemNames, BeforeTheAttachEveryUnitIsFoundAsThePlatformConvertsIt) {
  RequireNoAttach();
  ExpectLookupsOverTheWholeRange();
}

TEST_F(OemNames, AfterTheAttachEveryUnitIsFoundAsThePlatformConvertsIt) {
  Attach();
  ExpectLookupsOverTheWholeRange();
}

// The comparison in step, unit against byte, at each way it can part: a
// unit of 0x80 or more that converts to a byte below 0x80 ('?' here), a
// wanted byte of 0x80 or more against a unit below it, either name ending
// first, and a surrogate pair (two units, here two bytes) in the middle.
TEST_F(OemNames, TheLookupComparesUnitAndByteInStepWhereverTheyPart) {
  Attach();
  hostsim::PlayerSpec spec;
  spec.objectId = 5;
  spec.objectByte = 0x77;
  spec.name = u"x";
  player = sim->AddPlayer(spec);
  struct Case {
    std::u16string host;
    const char* wanted;
    bool found;
  };
  const Case cases[] = {
      {u"\u0100bc", "?bc", true},         // U+0100 has no place in code page 437
      {u"a\u0100", "a?", true},
      {u"a\u0100", "a", false},
      {u"a", "a?", false},
      {u"\u00E9t\u00E9", "\x82t\x82", true},
      {u"et\u00E9", "\x82t\x82", false},
      {u"\u00E9t", "\x82t\x82", false},
      {u"\u00E9t\u00E9", "\x82t", false},
      {u"a\U0001F600b", "a??b", true},     // each half '?'
      {u"a\U0001F600b", "a?b", false},
      {u"\u00E9\U0001F600", "\x82??", true},
      {u"Player1023", "Player1023", true},
      {u"Player1023", "Player102", false},
      {u"Player102", "Player1023", false},
  };
  for (const Case& c : cases) {
    Rename(c.host);
    RosterEntry wanted{};
    std::strncpy(wanted.name, c.wanted, sizeof wanted.name);
    EXPECT_EQ(FindPlayerByName(wanted), c.found ? 1 : 0) << Shown(c.host) << " / " << c.wanted;
    EXPECT_EQ(PlatformField(c.host).fitted && std::string(PlatformField(c.host).bytes) == c.wanted, c.found)
        << "the case itself: " << Shown(c.host);
  }
}

}  // namespace
