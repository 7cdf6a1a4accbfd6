// Notice 260: the addresses of "game_ip.txt", then the typed-in ones, each
// probed through the host with the search's three values.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TestDirectory.h"
#include "hostsim/HostSim.h"
#include "module/NoticeEntry.h"
#include "servers/AddressList.h"

using hostsim::HostFn;
using hostsim::HostSimulator;

namespace {

constexpr uint32_t kNoAddress = 0xFFFFFFFFu;

// An IPv4 address in network byte order, as a little-endian word.
constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a | (b << 8) | (c << 16) | (d << 24);
}

// The search record's three words; only the low half of the first is
// handed on.
constexpr uint32_t kFirstWord = 0xABCD1234u;
constexpr uint32_t kSecondWord = 0x11223344u;
constexpr uint32_t kThirdWord = 0xDEADBEEFu;

class ServerSearch : public ::testing::Test {
 protected:
  void SetUp() override { sim = &HostSimulator::Start(); }

  // Sends notice 260 and gives the probed addresses in call order, after
  // checking that every probe carried the search's values unchanged.
  std::vector<uint32_t> Search() {
    uint8_t* record = sim->NewRecord(12);
    std::memcpy(record, &kFirstWord, 4);
    std::memcpy(record + 4, &kSecondWord, 4);
    std::memcpy(record + 8, &kThirdWord, 4);
    sim->ClearCalls();
    OnLibraryNotice(260, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record)), 0, 0);
    std::vector<uint32_t> probed;
    for (const hostsim::HostCall& call : sim->Calls()) {
      EXPECT_EQ(call.fn, HostFn::QueryServer) << hostsim::RowOf(call.fn).name;
      EXPECT_EQ(call.Arg(1), 0x1234u);
      EXPECT_EQ(call.Arg(2), kSecondWord);
      EXPECT_EQ(call.Arg(3), kThirdWord);
      probed.push_back(call.Arg(0));
    }
    return probed;
  }

  HostSimulator* sim = nullptr;
};

// The list as it stands; it lives as long as the module, so earlier tests
// of this process may have filled it.
std::vector<uint32_t> StoredAddresses() {
  std::vector<uint32_t> stored;
  uint32_t address = 0;
  for (size_t index = 0; StoredAddressAt(index, &address); ++index) stored.push_back(address);
  return stored;
}

std::vector<uint32_t> Then(std::vector<uint32_t> first, const std::vector<uint32_t>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

struct FileCase {
  const char* what;
  std::string content;
  std::vector<uint32_t> probes;
};

TEST_F(ServerSearch, TheFileIsReadByteByByte) {
  // Twenty token characters: 8.0.0.1 with octal parts.
  const std::string twenty = "010.000.000.00000001";
  const std::string twentyOne = "010.000.000.000000001";
  ASSERT_EQ(twenty.size(), 20u);
  const FileCase cases[] = {
      {"comma, no line end", "10.0.0.1,10.0.0.2", {Ip(10, 0, 0, 1), Ip(10, 0, 0, 2)}},
      {"CR LF lines", "10.0.0.1\r\n10.0.0.2\r\n", {Ip(10, 0, 0, 1), Ip(10, 0, 0, 2)}},
      {"spaces", "192.168.1.7 172.16.0.3", {Ip(192, 168, 1, 7), Ip(172, 16, 0, 3)}},
      {"a tab joins two addresses", "10.0.0.1\t10.0.0.2", {kNoAddress}},
      {"letters are dropped", "ip10.0.0.1\r\n", {Ip(10, 0, 0, 1)}},
      {"the equals sign stays", "ip=10.0.0.1\r\n", {kNoAddress}},
      {"other token characters stay", "10.0.0.1;", {kNoAddress}},
      {"high bytes are dropped",
       "10.0.\xC3\xA9\xFF"
       "0.1",
       {Ip(10, 0, 0, 1)}},
      {"a NUL is dropped, not the end",
       std::string("10.0\0.0.1,10.0.0.2", 18),
       {Ip(10, 0, 0, 1), Ip(10, 0, 0, 2)}},
      {"separators in a row", ",, \n10.0.0.1 ,\n\n, 10.0.0.2\n\n", {Ip(10, 0, 0, 1), Ip(10, 0, 0, 2)}},
      {"only separators and dropped bytes", " ,\r\n\tabc\n", {}},
      {"duplicates are all probed",
       "10.0.0.1\n10.0.0.1,10.0.0.1",
       {Ip(10, 0, 0, 1), Ip(10, 0, 0, 1), Ip(10, 0, 0, 1)}},
      {"twenty characters are one token", twenty + "\n10.0.0.2", {Ip(8, 0, 0, 1), Ip(10, 0, 0, 2)}},
      {"letters do not count to twenty",
       "x" + twenty.substr(0, 10) + "yz" + twenty.substr(10),
       {Ip(8, 0, 0, 1)}},
      {"twenty-one characters end the file", "10.0.0.1\n" + twentyOne + "\n10.0.0.2", {Ip(10, 0, 0, 1)}},
      {"the overlong token is the last", twentyOne, {}},
      {"an empty file", "", {}},
  };
  ScopedTestDirectory directory;
  ASSERT_TRUE(AppendAddress(Ip(10, 9, 8, 7)));
  const std::vector<uint32_t> stored = StoredAddresses();
  for (const FileCase& c : cases) {
    WriteTextFile("game_ip.txt", c.content);
    EXPECT_EQ(Search(), Then(c.probes, stored)) << c.what;
  }
}

TEST_F(ServerSearch, WithoutAReadableFileOnlyTheStoredAddressesAreProbed) {
  ScopedTestDirectory directory;
  ASSERT_TRUE(AppendAddress(Ip(127, 0, 0, 2)));
  ASSERT_TRUE(AppendAddress(Ip(127, 0, 0, 2)));
  const std::vector<uint32_t> stored = StoredAddresses();
  ASSERT_GE(stored.size(), 2u);
  EXPECT_EQ(stored[stored.size() - 2], Ip(127, 0, 0, 2));
  EXPECT_EQ(stored.back(), Ip(127, 0, 0, 2)) << "duplicates are kept";

  EXPECT_EQ(Search(), stored) << "no file";

  // A file that another opener holds locked counts as absent.
  WriteTextFile("game_ip.txt", "10.0.0.1\r\n");
  const int held = ::open("game_ip.txt", O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(Search(), stored) << "locked file";
  ::close(held);
  EXPECT_EQ(Search(), Then({Ip(10, 0, 0, 1)}, stored)) << "the same file once released";

  // The file is read anew at every search.
  WriteTextFile("game_ip.txt", "10.0.0.3");
  EXPECT_EQ(Search(), Then({Ip(10, 0, 0, 3)}, stored));
}

TEST_F(ServerSearch, StoredAddressesKeepTheirOrder) {
  const size_t before = StoredAddressCount();
  const uint32_t added[] = {Ip(1, 2, 3, 4), Ip(5, 6, 7, 8), Ip(1, 2, 3, 4)};
  for (uint32_t address : added) ASSERT_TRUE(AppendAddress(address));
  ASSERT_EQ(StoredAddressCount(), before + 3);
  for (size_t i = 0; i < 3; ++i) {
    uint32_t address = 0;
    ASSERT_TRUE(StoredAddressAt(before + i, &address));
    EXPECT_EQ(address, added[i]);
  }
  uint32_t past = 0x5A5A5A5A;
  EXPECT_FALSE(StoredAddressAt(before + 3, &past));
  EXPECT_EQ(past, 0x5A5A5A5Au);
}

TEST_F(ServerSearch, ANullRecordProbesNothing) {
  ScopedTestDirectory directory;
  WriteTextFile("game_ip.txt", "10.0.0.1");
  OnLibraryNotice(260, 0, 0, 0);
  EXPECT_TRUE(sim->Calls().empty());
}

}  // namespace
