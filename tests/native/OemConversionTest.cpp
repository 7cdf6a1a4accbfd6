// Names in the OEM code page: the roster's conversion and the lookup's
// comparison give what the platform's own conversion gives, for every
// UTF-16 code unit, before the attach (no table: every unit at or above
// 0x80 goes to the platform) and after it (the table built from the
// platform); the roster's conversion both unit by unit and, where the
// processor has SSE2, 16 units at once, which reads past the NUL what an
// earlier name left there. Attach happens once per process, so this is a
// program of its own, and ctest runs each test in a process of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "TestDirectory.h"
#include "hostsim/HostSim.h"
#include "module/ModuleAttach.h"
#include "platform/OemConversion.h"
#include "platform/Processor.h"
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

// What a host name's storage holds after the name's NUL, up to its 16th
// unit and a little past it: zeros, or one unit over and over, of each kind
// that the 16 units' packing tells apart (below 0x80; 0x80 to 0x7FFF, the
// table's and not; 0x8000 and up, which packs to 0 as a NUL does).
const char16_t kLeftOvers[] = {0x0000, u'Z', 0x00E9, 0x0100, 0x8000, 0xFFFF};

// ConvertNameToFieldSse2 of name, with left over after its NUL.
Field ModuleFieldSse2(const std::u16string& name, char16_t leftOver) {
  std::u16string storage = name + u'\0';
  storage.resize(std::max<size_t>(storage.size(), 16) + 8, leftOver);
  Field field;
  std::memset(field.bytes, 0x5A, sizeof field.bytes);
  field.fitted = ConvertNameToFieldSse2(reinterpret_cast<const uint16_t*>(storage.c_str()), field.bytes);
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

void ExpectSameField(const std::u16string& name, const Field& platform) {
  const Field module = ModuleField(name);
  EXPECT_EQ(std::string(module.bytes, 16), std::string(platform.bytes, 16)) << Shown(name);
  EXPECT_EQ(module.fitted, platform.fitted) << Shown(name);
  if (!ProcessorHasSse2()) return;
  for (char16_t leftOver : kLeftOvers) {
    const Field sse2 = ModuleFieldSse2(name, leftOver);
    EXPECT_EQ(std::string(sse2.bytes, 16), std::string(platform.bytes, 16))
        << Shown(name) << "with " << Shown(std::u16string(1, leftOver)) << "left over";
    EXPECT_EQ(sse2.fitted, platform.fitted) << Shown(name) << "with " << Shown(std::u16string(1, leftOver));
  }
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
  // The NUL at each place of the 16 units and past them (the empty name
  // too); at each place of a name of 15 and of 16 units, a unit of 0x80 or
  // more: one the table holds, one it does not, one that packs to 0.
  const std::u16string letters = u"ABCDEFGHIJKLMNOPQ";
  for (size_t length = 0; length <= letters.size(); ++length) names.push_back(letters.substr(0, length));
  for (size_t length : {size_t{15}, size_t{16}}) {
    for (size_t at = 0; at < length; ++at) {
      for (char16_t unit : {char16_t(0x00E9), char16_t(0x0100), char16_t(0x8000), char16_t(0xFFFF)}) {
        std::u16string name = letters.substr(0, length);
        name[at] = unit;
        names.push_back(name);
      }
    }
  }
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
  void Rename(const std::u16string& name) { hostsim::SetPlayerName(player.record, name); }

  void AddThePlayer() {
    hostsim::PlayerSpec spec;
    spec.name = u"x";
    spec.objectId = 5;
    spec.objectByte = 0x77;
    player = sim->AddPlayer(spec);
  }

  // The player's roster entry from each walk: the replies' walk unit by
  // unit, and 16 units at once where the processor has SSE2, and the
  // growing walk of a snapshot; the whole 16 bytes of the name as the
  // platform converts it into zeros. The walk the attach chose is set
  // again after.
  void ExpectRosterEntries(const std::u16string& name, const Field& platform) {
    Rename(name);
    const bool chosen = NamesBySse2;
    for (bool bySse2 : {false, true}) {
      if (bySse2 && !ProcessorHasSse2()) continue;
      NamesBySse2 = bySse2;
      RosterEntry entries[2];
      std::memset(entries, 0x5A, sizeof entries);
      ASSERT_EQ(WriteRosterEntries(entries, 2), 1u);
      EXPECT_EQ(std::string(entries[0].name, 16), std::string(platform.bytes, 16))
          << Shown(name) << (bySse2 ? "by SSE2" : "unit by unit");
      EXPECT_EQ(entries[0].objectByte, 0x77);
    }
    NamesBySse2 = chosen;
    Roster roster;
    ASSERT_EQ(SnapshotRoster(roster), 1u);
    EXPECT_EQ(std::string(roster[0].name, 16), std::string(platform.bytes, 16)) << Shown(name) << "in a snapshot";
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
    AddThePlayer();
    for (const std::u16string& name : NamesOverTheWholeRange()) {
      const Field platform = PlatformField(name);
      ExpectSameField(name, platform);
      ExpectRosterEntries(name, platform);
    }
  }

  void ExpectLookupsOverTheWholeRange() {
    AddThePlayer();
    for (const std::u16string& name : NamesOverTheWholeRange()) ExpectLookups(name);
  }

  HostSimulator* sim = nullptr;
  hostsim::SimPlayer player;
  ScopedTestDirectory directory;  // no options file for the attach
};

TEST_F(OemNames, BeforeTheAttachEveryUnitConvertsAsThePlatformConvertsIt) {
  RequireNoAttach();
  for (uint32_t unit = 0; unit < kCodeUnitCount; ++unit) ASSERT_EQ(OemByteOfUnit[unit], 0) << unit;
  EXPECT_FALSE(NamesBySse2) << "the walk unit by unit until the attach has asked the processor";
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
  EXPECT_EQ(NamesBySse2, ProcessorHasSse2()) << "the attach chose the walk by the processor";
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

// A name that the host keeps just before the end of its memory: the page
// after it is not mapped, and the 16 units at once must not reach it. Each
// name ends on the page's last unit, or a few units before it, whatever its
// length, and converts as the platform converts it.
TEST_F(OemNames, ANameAtTheEndOfMappedMemoryIsReadNoFurtherThanItsPage) {
  if (!ProcessorHasSse2()) GTEST_SKIP() << "no SSE2 here: the roster converts unit by unit";
  Attach();
  const size_t page = 4096;
  auto* pages = static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
  const std::u16string names[] = {u"", u"a", u"Player7", u"\u00E9t\u00E9", u"ABCDEFGHIJKLMNO", u"ABCDEFGHIJKLMNOP"};
  for (const std::u16string& name : names) {
    for (size_t unitsAfter = 0; unitsAfter <= 3; ++unitsAfter) {
      const size_t units = name.size() + 1 + unitsAfter;
      auto* storage = reinterpret_cast<uint16_t*>(pages + page - 2 * units);
      std::memcpy(storage, name.c_str(), 2 * (name.size() + 1));
      for (size_t at = name.size() + 1; at < units; ++at) storage[at] = u'Z';
      Field field;
      std::memset(field.bytes, 0x5A, sizeof field.bytes);
      field.fitted = ConvertNameToFieldSse2(storage, field.bytes);
      const Field platform = PlatformField(name);
      EXPECT_EQ(std::string(field.bytes, 16), std::string(platform.bytes, 16)) << Shown(name) << unitsAfter;
      EXPECT_EQ(field.fitted, platform.fitted) << Shown(name) << unitsAfter;
    }
  }
  munmap(pages, 2 * page);
}

}  // namespace
