#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "hostsim/HostSim.h"
#include "hostsim/Loopback.h"
#include "protocol/ReceiveHook.h"

using hostsim::HostSimulator;
using hostsim::Loopback;

namespace {

// The assertion on the loopback matters: when it fails, the test body is skipped instead of
// reading from a socket that was not opened.
class ReceiveHookPassThrough : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = &HostSimulator::Start();
    ASSERT_TRUE(hostsim::OpenLoopback(&loopback));
  }
  void TearDown() override { hostsim::CloseLoopback(&loopback); }

  HostSimulator* sim = nullptr;
  Loopback loopback;
};

// Everything one receive call hands back, kept together so that the direct and the hooked read can
// be compared field by field.
struct Received {
  int32_t count;
  int32_t fromLength;
  std::vector<uint8_t> buffer;
  uint8_t from[16];
};

TEST_F(ReceiveHookPassThrough, OrdinaryDatagramsReachTheHostAsThePlatformDeliveredThem) {
  const std::vector<std::vector<uint8_t>> datagrams = {
      {'h', 'e', 'l', 'l', 'o'},
      {0x3A},                    // half a magic
      {0x3B, 0xF1, 0x00, 0x00},  // near the magic, wrong first byte
      {0x3A, 0xF2, 0x03, 0x00},  // near the magic, wrong second byte
      {0xF1, 0x3A, 0x03, 0x00},  // the magic in the wrong byte order
      {},                        // empty datagram
      std::vector<uint8_t>(600, 0x5A),
  };
  for (const auto& datagram : datagrams) {
    // The same datagram twice: once read by the platform, once by the hook.
    ASSERT_TRUE(hostsim::SendToReceiver(loopback, datagram.data(), datagram.size()));
    ASSERT_TRUE(hostsim::SendToReceiver(loopback, datagram.data(), datagram.size()));
    // Both buffers start as 1024 bytes of 0xEE, so comparing them whole also covers the bytes past
    // the count: after "hello" the other 1019 must match too.
    Received direct{0, 16, std::vector<uint8_t>(1024, 0xEE), {}};
    Received hooked{0, 16, std::vector<uint8_t>(1024, 0xEE), {}};
    direct.count = hostsim::ReceiveDirect(loopback.receiver, direct.buffer.data(), 1024, 0, direct.from,
                                          &direct.fromLength);
    hooked.count =
        ReceiveHook(loopback.receiver, hooked.buffer.data(), 1024, 0, hooked.from, &hooked.fromLength);
    EXPECT_EQ(hooked.count, static_cast<int32_t>(datagram.size()));
    EXPECT_EQ(hooked.count, direct.count);
    EXPECT_EQ(hooked.fromLength, direct.fromLength);
    EXPECT_EQ(hooked.buffer, direct.buffer);
    EXPECT_EQ(std::memcmp(hooked.from, loopback.senderAddress, 16), 0);
  }
  // None of these datagrams may cause a host function call.
  EXPECT_TRUE(sim->Calls().empty());
}

TEST_F(ReceiveHookPassThrough, ATruncatedReadAndAnErrorComeBackUnchanged) {
  const std::string datagram = "a datagram longer than the buffer";
  ASSERT_TRUE(hostsim::SendToReceiver(loopback, datagram.data(), datagram.size()));
  ASSERT_TRUE(hostsim::SendToReceiver(loopback, datagram.data(), datagram.size()));
  std::vector<uint8_t> direct(8, 0), hooked(8, 0);
  int32_t directLength = 16, hookedLength = 16;
  uint8_t from[16];
  int32_t directCount = hostsim::ReceiveDirect(loopback.receiver, direct.data(), 8, 0, from, &directLength);
  int32_t hookedCount = ReceiveHook(loopback.receiver, hooked.data(), 8, 0, from, &hookedLength);
  EXPECT_EQ(hookedCount, directCount);
  EXPECT_EQ(hooked, direct);
  EXPECT_EQ(hookedLength, directLength);

  // Failed receives: the platform's error result and error code, nothing
  // else, even when the buffer still begins with an extension packet's
  // bytes from before (only a datagram too large for the buffer, which
  // this platform never reports, leaves its own bytes there).
  struct Failure {
    const char* what;
    uint32_t socket;
    int32_t flags;
    int error;
  };
  const Failure failures[] = {
      {"a socket that is not open", 0x7FFFFFF0u, 0, EBADF},
      {"nothing queued, without waiting", loopback.receiver, MSG_DONTWAIT, EAGAIN},
  };
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.what);
    for (uint8_t first : {0x77, 0x3A}) {
      std::vector<uint8_t> untouched = {first, 0xF1, 0x07, 0x00, 'h', 'i', 0, 0x77};
      const std::vector<uint8_t> before = untouched;
      int32_t length = 12;
      errno = 0;
      EXPECT_EQ(ReceiveHook(failure.socket, untouched.data(), 8, failure.flags, from, &length), -1);
      EXPECT_EQ(errno, failure.error);
      EXPECT_EQ(untouched, before);
      EXPECT_EQ(length, 12);
    }
  }
  EXPECT_TRUE(sim->Calls().empty());
}

}  // namespace
