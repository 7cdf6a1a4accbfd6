/*
 * Checks the layout that BuildStatusRecord gives a status record. Each test plants values at fixed
 * addresses in the simulated host's memory, builds the record and reads it back by offset. The
 * record is filled with 0xCC beforehand, so a byte that the build does not write can be
 * recognised.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "host/HostMemory.h"
#include "hostsim/HostSim.h"
#include "protocol/StatusRecord.h"

using hostsim::HostFn;
using hostsim::HostSimulator;

namespace {

class StatusRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = &HostSimulator::Start();
    std::memset(record, 0xCC, sizeof record);
  }
  HostSimulator* sim = nullptr;
  uint8_t record[kStatusRecordSize];
};

// From offset 34 on, the planted values mostly repeat their offset in hexadecimal, so a misplaced
// field is easy to spot: 0x26 belongs at 38, and 0x2801 at 40.
TEST_F(StatusRecord, CopiesEveryHostValueToItsOffset) {
  sim->WriteBytes(0x62F051, "server", 7);
  sim->WriteBytes(0x62F048, "map", 4);  // ends before the server text begins
  sim->Write<uint16_t>(0x62F0B6, 0x1601);
  sim->Write<uint8_t>(0x62F138, 0x22);
  // This byte is stored increased by one, so 0x22 arrives at offset 35 as 0x23, while the equal
  // value planted just above reaches offset 34 unchanged.
  sim->Write<uint8_t>(0x62FA04, 0x22);
  sim->Write<uint8_t>(0x62F134, 0x24);
  sim->Write<uint8_t>(0x5D5331, 0x26);
  sim->Write<uint16_t>(0x62F139, 0x2801);
  sim->Write<uint16_t>(0x62F13B, 0x2A01);
  sim->Write<uint8_t>(0x62F136, 0x2C);
  sim->Write<uint16_t>(0x59D688, 0x3401);
  sim->Write<uint16_t>(0x59D684, 0x3601);
  sim->Write<uint16_t>(0x62F112, 0x3801);
  sim->Write<uint16_t>(0x62F116, 0x3A01);
  sim->Write<uint8_t>(0x62F0BA, 0x3C);
  sim->Write<uint16_t>(0x62F07E, 0x3E01);
  // Only the low byte of the result, 0x25, fits the one-byte field at offset 37.
  sim->Returns(HostFn::StatusQuery, 0xABCD25);

  BuildStatusRecord(record);

  EXPECT_STREQ(reinterpret_cast<char*>(record), "server");
  EXPECT_STREQ(reinterpret_cast<char*>(record + 18), "map");
  EXPECT_EQ(FieldAt<uint16_t>(record, 16), 0x1601);
  EXPECT_EQ(record[34], 0x22);
  EXPECT_EQ(record[35], 0x23);
  EXPECT_EQ(record[36], 0x24);
  EXPECT_EQ(record[37], 0x25);
  EXPECT_EQ(record[38], 0x26);
  EXPECT_EQ(FieldAt<uint16_t>(record, 40), 0x2801);
  EXPECT_EQ(FieldAt<uint16_t>(record, 42), 0x2A01);
  EXPECT_EQ(record[44], 0x2C);
  EXPECT_EQ(record[45], 0x24);
  EXPECT_EQ(FieldAt<uint32_t>(record, 48), 65540u);
  EXPECT_EQ(FieldAt<uint16_t>(record, 52), 0x3401);
  EXPECT_EQ(FieldAt<uint16_t>(record, 54), 0x3601);
  EXPECT_EQ(FieldAt<uint16_t>(record, 56), 0x3801);
  EXPECT_EQ(FieldAt<uint16_t>(record, 58), 0x3A01);
  EXPECT_EQ(record[60], 0x3C);
  EXPECT_EQ(FieldAt<uint16_t>(record, 62), 0x3E01);

  // Reserved bytes and the bytes after each text's NUL are left as they were.
  for (int offset : {7, 15, 22, 33, 39, 46, 47, 61}) EXPECT_EQ(record[offset], 0xCC) << offset;
  // The host is queried exactly once for the whole record, with 2 as its first argument.
  auto queries = sim->CallsTo(HostFn::StatusQuery);
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].Arg(0), 2u);
}

// 255 plus one does not fit the byte, so 0 is stored, with no clamping at 255.
TEST_F(StatusRecord, PlayerCountByteWrapsAround) {
  sim->Write<uint8_t>(0x62FA04, 255);
  BuildStatusRecord(record);
  EXPECT_EQ(record[35], 0);
}

TEST_F(StatusRecord, OverlongHostTextsStayInsideTheirFields) {
  const char longText[] = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // The long text starts at the map address and runs on through the server address nine bytes
  // later. Both fields therefore draw on the same text, the server field from its tenth character,
  // "j".
  sim->WriteBytes(0x62F048, longText, sizeof longText);
  sim->Write<uint16_t>(0x62F0B6, 0x1601);
  BuildStatusRecord(record);
  EXPECT_EQ(std::memcmp(record + 18, longText, 15), 0);
  EXPECT_EQ(record[33], 0) << "cut to 15 characters and the NUL";
  EXPECT_EQ(std::memcmp(record, longText + 9, 15), 0);
  EXPECT_EQ(record[15], 0);
  // The number right behind the server field, and the byte behind the map field, show that neither
  // text ran over its 16 bytes.
  EXPECT_EQ(FieldAt<uint16_t>(record, 16), 0x1601);
  EXPECT_EQ(record[34], 0);
}

}  // namespace
