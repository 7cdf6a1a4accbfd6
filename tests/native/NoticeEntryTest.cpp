/*
 * These tests drive OnLibraryNotice with notice codes against a simulated host and check its
 * result, the host variables it changes and the host functions it calls. Most results follow one
 * rule, the code minus 257, while some notices return a host answer, zero for a null record, or
 * the position of a change. Notice 261 depends on earlier calls, because it compares the host's
 * current status with LastStatusRecord and then keeps the new record there.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "host/HostMemory.h"
#include "hostsim/HostSim.h"
#include "module/NoticeEntry.h"

using hostsim::HostFn;
using hostsim::HostSimulator;
namespace Var = hostsim::Var;

namespace {

constexpr uint32_t kStatusLastWord = 0x62F07E;    // u16 at record offset 62
// The two addresses lie 45 bytes apart but their record offsets 62 apart, so the record is put
// together field by field and is not a plain copy of host memory.
constexpr uint32_t kStatusServerName = 0x62F051;  // text at record offset 0

class NoticeEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = &HostSimulator::Start();
    // LastStatusRecord is a global that outlives a test, and notice 261 reports differences from
    // it, so each test has to begin with a zero record.
    std::memset(LastStatusRecord, 0, sizeof LastStatusRecord);
  }
  HostSimulator* sim = nullptr;
};

TEST_F(NoticeEntry, CodesWithoutHandlerReturnCodeMinus257AndTouchNothing) {
  struct Case {
    uint32_t code;
    int32_t result;
  };
  // The subtraction wraps at 32 bits: 0xFFFFFFFF counts as -1, and -1 - 257 gives -258. Codes
  // below 257 come out negative in the same way.
  const Case cases[] = {{262, 5},  {266, 9},  {416, 159},  {419, 162},         {421, 164},
                        {256, -1}, {0, -257}, {1000, 743}, {0xFFFFFFFFu, -258}};
  sim->Write<uint32_t>(Var::LocalEntity, 0x1234);
  sim->Write<uint32_t>(Var::OptionFlags, 0x3E);
  for (const Case& c : cases) {
    EXPECT_EQ(OnLibraryNotice(c.code, 0x11, 0x22, 0x33), c.result) << "code " << c.code;
  }
  EXPECT_TRUE(sim->Calls().empty());
  EXPECT_EQ(sim->Read<uint32_t>(Var::LocalEntity), 0x1234u);
  EXPECT_EQ(sim->Read<uint32_t>(Var::OptionFlags), 0x3Eu);
}

TEST_F(NoticeEntry, Notice257ClearsTheLocalEntity) {
  sim->Write<uint32_t>(Var::LocalEntity, 0x00ABCDEF);
  EXPECT_EQ(OnLibraryNotice(257, 0, 0, 0), 0);
  EXPECT_EQ(sim->Read<uint32_t>(Var::LocalEntity), 0u);
  EXPECT_EQ(OnLibraryNotice(257, 0, 0, 0), 0);
  EXPECT_EQ(sim->Read<uint32_t>(Var::LocalEntity), 0u);
}

TEST_F(NoticeEntry, Notices258And259AnswerOneAndTwoWithoutEffect) {
  sim->Write<uint32_t>(Var::LocalEntity, 0x4242);
  EXPECT_EQ(OnLibraryNotice(258, 1, 2, 3), 1);
  EXPECT_EQ(OnLibraryNotice(259, 1, 2, 3), 2);
  EXPECT_TRUE(sim->Calls().empty());
  EXPECT_EQ(sim->Read<uint32_t>(Var::LocalEntity), 0x4242u);
}

TEST_F(NoticeEntry, Notices263And264PassOnTheServerModeTest) {
  for (uint32_t code : {263u, 264u}) {
    // A value with the top bit set shows that the host's answer passes through with all 32 bits,
    // not reduced to 0 or 1.
    sim->SetModeResult(1, 0x80000001u);
    EXPECT_EQ(OnLibraryNotice(code, 0, 0, 0), static_cast<int32_t>(0x80000001u)) << code;
    sim->SetModeResult(1, 0);
    EXPECT_EQ(OnLibraryNotice(code, 0, 0, 0), 0) << code;
  }
  auto calls = sim->CallsTo(HostFn::ModeTest);
  // Two codes with two calls each, and one mode test for each call.
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& call : calls) EXPECT_EQ(call.Arg(0), 1u);
}

// With a zero first argument these notices answer 0 and not the code minus 257, which would be 3,
// 8 and 163.
TEST_F(NoticeEntry, NullRecordsAreIgnored) {
  EXPECT_EQ(OnLibraryNotice(260, 0, 0, 0), 0);
  EXPECT_EQ(OnLibraryNotice(265, 0, 2, 0), 0);
  EXPECT_EQ(OnLibraryNotice(420, 0, 0, 0), 0);
  EXPECT_TRUE(sim->Calls().empty());
}

// The result is 64 - 4 * k, where k is the first four-byte word that differs from the kept record,
// and 0 when none differs. Each repeated call must return 0, which proves that the previous call
// stored the new record.
TEST_F(NoticeEntry, Notice261ReportsTheFirstChangedWord) {
  // A zero host still differs from the zero record in word 8 (byte 35 is
  // the host byte plus 1).
  EXPECT_EQ(OnLibraryNotice(261, 0, 0, 0), 64 - 4 * 8);
  EXPECT_EQ(OnLibraryNotice(261, 0, 0, 0), 0);

  sim->Write<uint16_t>(kStatusLastWord, 0x0102u);
  // Offset 62 lies in word 15, the last one, so the result is 64 - 4 * 15 = 4.
  EXPECT_EQ(OnLibraryNotice(261, 0, 0, 0), 4);
  EXPECT_EQ(FieldAt<uint16_t>(LastStatusRecord, 62), 0x0102u);
  EXPECT_EQ(OnLibraryNotice(261, 0, 0, 0), 0);

  sim->WriteBytes(kStatusServerName, "srv", 4);
  sim->Write<uint16_t>(kStatusLastWord, 0x0304);
  // Words 0 and 15 have both changed; the lower one decides the result, 64 - 4 * 0.
  EXPECT_EQ(OnLibraryNotice(261, 0, 0, 0), 64);
  EXPECT_EQ(std::memcmp(LastStatusRecord, "srv", 4), 0);
  EXPECT_EQ(FieldAt<uint16_t>(LastStatusRecord, 62), 0x0304)
      << "the whole record is kept, not just up to word k";
  EXPECT_EQ(OnLibraryNotice(261, 0, 0, 0), 0);

  auto queries = sim->CallsTo(HostFn::StatusQuery);
  // One status query for each of the six notices above, including those that found no change.
  ASSERT_EQ(queries.size(), 6u);
  EXPECT_EQ(queries[0].Arg(0), 2u);
}

TEST_F(NoticeEntry, Notice261SeesAChangeOfTheStatusQueryByte) {
  // This first call takes in the difference in word 8; without it the next result would be 32 for
  // word 8 and not 28 for word 9.
  EXPECT_NE(OnLibraryNotice(261, 0, 0, 0), 0);
  sim->Returns(HostFn::StatusQuery, 0x1207);  // only the low byte counts
  EXPECT_EQ(OnLibraryNotice(261, 0, 0, 0), 64 - 4 * 9);
  sim->Returns(HostFn::StatusQuery, 0x3407);
  EXPECT_EQ(OnLibraryNotice(261, 0, 0, 0), 0);
}

}  // namespace
