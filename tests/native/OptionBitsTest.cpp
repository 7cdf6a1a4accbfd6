#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "hostsim/HostSim.h"
#include "options/OptionBits.h"

using hostsim::HostSimulator;
namespace Var = hostsim::Var;

namespace {

class OptionBits : public ::testing::Test {
 protected:
  void SetUp() override { sim = &HostSimulator::Start(); }
  uint32_t Word() const { return sim->Read<uint32_t>(Var::OptionFlags); }
  HostSimulator* sim = nullptr;
};

constexpr uint32_t kModuleBits[] = {0x02, 0x04, 0x08, 0x10, 0x20};
constexpr uint32_t kStartWords[] = {0x00000000u, 0xFFFFFFFFu, 0xA5A5A5A5u, 0x5A5A5A5Au, 0x80000001u};

TEST_F(OptionBits, EachChangeTouchesItsOwnBitAndNothingElse) {
  for (uint32_t start : kStartWords) {
    for (uint32_t bit : kModuleBits) {
      sim->Write<uint32_t>(Var::OptionFlags, start);
      SetOptionBit(bit);
      EXPECT_EQ(Word(), start | bit) << std::hex << start << " set " << bit;
      EXPECT_TRUE(IsOptionSet(bit));
      ClearOptionBit(bit);
      EXPECT_EQ(Word(), start & ~bit) << std::hex << start << " clear " << bit;
      EXPECT_FALSE(IsOptionSet(bit));
      ToggleOptionBit(bit);
      EXPECT_EQ(Word(), start | bit) << std::hex << start << " toggle on " << bit;
      ToggleOptionBit(bit);
      EXPECT_EQ(Word(), start & ~bit) << std::hex << start << " toggle off " << bit;
    }
  }
  // The bytes around the misaligned word stay as they were.
  EXPECT_EQ(sim->Read<uint8_t>(Var::OptionFlags - 1), 0);
  EXPECT_EQ(sim->Read<uint8_t>(Var::OptionFlags + 4), 0);
}

TEST_F(OptionBits, HostBitsInAMaskAreNeverWritten) {
  sim->Write<uint32_t>(Var::OptionFlags, 0x00000000u);
  SetOptionBit(0xFFFFFFC1u | OptionBit::MouseKeyboardRoll);
  EXPECT_EQ(Word(), OptionBit::MouseKeyboardRoll);
  sim->Write<uint32_t>(Var::OptionFlags, 0xFFFFFFFFu);
  ClearOptionBit(0xFFFFFFC1u | OptionBit::AutoShield);
  EXPECT_EQ(Word(), ~OptionBit::AutoShield);
  ToggleOptionBit(0x01u);
  EXPECT_EQ(Word(), ~OptionBit::AutoShield);
}

// The host flips its own bits of the same byte (0x01, 0x40, 0x80) on its
// thread, always twice in a row, for as long as the module changes its bits
// on another. The word ends as it began unless a change of the module wrote
// back a stale copy of the host's bits.
TEST_F(OptionBits, ConcurrentHostChangesAreNeverUndone) {
  constexpr int kRounds = 500000;
  constexpr uint32_t kStart = 0x12345601u;
  sim->Write<uint32_t>(Var::OptionFlags, kStart);
  auto* lowByte = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(Var::OptionFlags));
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::thread host([&] {
    started.store(true);
    while (!finished.load()) {
      __atomic_fetch_xor(lowByte, uint8_t{0xC1}, __ATOMIC_SEQ_CST);
      __atomic_fetch_xor(lowByte, uint8_t{0xC1}, __ATOMIC_SEQ_CST);
    }
  });
  while (!started.load()) {
  }
  for (int i = 0; i < kRounds; ++i) {
    ToggleOptionBit(OptionBit::MouseKeyboardRoll);
    SetOptionBit(OptionBit::ExtensionMessages);
    ClearOptionBit(OptionBit::ExtensionMessages);
    ToggleOptionBit(OptionBit::MouseKeyboardRoll);
  }
  finished.store(true);
  host.join();
  EXPECT_EQ(Word(), kStart);
}

}  // namespace
