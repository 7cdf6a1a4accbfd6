// The whole attach lifecycle in one test: attach happens once per process.
#include <gtest/gtest.h>

#include <cstring>

#include "TestDirectory.h"
#include "hostsim/HostSim.h"
#include "hostsim/Loopback.h"
#include "module/ModuleAttach.h"
#include "options/OptionsFile.h"
#include "protocol/ReceiveHook.h"

using hostsim::HostSimulator;
namespace Var = hostsim::Var;

namespace {

// The simulated slot is 32 bits wide, so the address is narrowed to compare with it; this loses
// nothing only while the hook lies below 4 GB.
uint32_t HookAddress() { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&ReceiveHook)); }

// Receives through whatever address the slot holds at that moment, so the slot must be callable. A
// failed ASSERT leaves only this helper, and the calling test goes on.
void ExpectDatagramPassesThroughSlot() {
  hostsim::Loopback loopback;
  ASSERT_TRUE(hostsim::OpenLoopback(&loopback));
  const char datagram[] = "ordinary";
  // The size includes the terminating NUL, so 9 bytes travel. They do not start with the extension
  // magic 0x3A 0xF1, so the hook must hand them over unchanged.
  ASSERT_TRUE(hostsim::SendToReceiver(loopback, datagram, sizeof datagram));
  uint8_t buffer[64] = {};
  uint8_t from[16] = {};
  int32_t fromLength = 16;
  EXPECT_EQ(hostsim::ReceiveThroughSlot(loopback.receiver, buffer, sizeof buffer, 0, from, &fromLength),
            static_cast<int32_t>(sizeof datagram));
  EXPECT_EQ(std::memcmp(buffer, datagram, sizeof datagram), 0);
  EXPECT_EQ(fromLength, 16);
  hostsim::CloseLoopback(&loopback);
}

TEST(ModuleAttach, InstallsTheHookOnceAndLeavesItForTheLifeOfTheProcess) {
  ScopedTestDirectory directory;  // no options file here
  HostSimulator& sim = HostSimulator::Start();
  // None of the module's option bits (0x3E) is set here, so an attach that switched one on would
  // show.
  sim.Write<uint32_t>(Var::OptionFlags, 0xFFFF0001u);
  // Fails if anything attached earlier in this process.
  ASSERT_EQ(AttachDone, 0);
  ASSERT_EQ(sim.Read<uint32_t>(Var::RecvfromSlot), HostSimulator::PlatformRecvfromAddress());

  EXPECT_TRUE(AttachModule()) << "the module's code can always be pinned here";
  EXPECT_EQ(AttachDone, 1);
  EXPECT_EQ(sim.Read<uint32_t>(Var::RecvfromSlot), HookAddress());
  EXPECT_EQ(sim.Read<uint32_t>(Var::OptionFlags), 0xFFFF0001u) << "no file: the host's bits stay";
  const uint8_t builtIn[] = {0x02, 0x03, 0x04, 0x05, 0x06, 0x9C};
  EXPECT_EQ(std::memcmp(HotkeyTable, builtIn, sizeof builtIn), 0);
  ExpectDatagramPassesThroughSlot();

  // A second attach stores nothing and loads nothing.
  WriteTextFile("korvane.cfg", "AUTO_SHIELD = 0\r\nPANEL1 = q");
  // A marker that a second store of the hook address would overwrite. It is no function, so
  // nothing may receive through the slot until the hook is back.
  sim.Write<uint32_t>(Var::RecvfromSlot, 0x00ABCDEFu);
  EXPECT_TRUE(AttachModule());
  EXPECT_EQ(sim.Read<uint32_t>(Var::RecvfromSlot), 0x00ABCDEFu);
  EXPECT_EQ(sim.Read<uint32_t>(Var::OptionFlags), 0xFFFF0001u);
  EXPECT_EQ(HotkeyTable[0], 0x02);
  EXPECT_EQ(AttachDone, 1);
  sim.Write<uint32_t>(Var::RecvfromSlot, HookAddress());
  ExpectDatagramPassesThroughSlot();
}

}  // namespace
