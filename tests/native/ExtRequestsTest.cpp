// The header of the clients' two requests and their send to the server,
// checked on the wire over loopback sockets that stand in for the host's
// link.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/HostMemory.h"
#include "hostsim/HostSim.h"
#include "hostsim/Loopback.h"
#include "platform/Platform.h"
#include "protocol/ExtRequests.h"

using hostsim::HostSimulator;
namespace Var = hostsim::Var;

namespace {

constexpr uint32_t kPlayerId = 0x44332211;

class ExtRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = &HostSimulator::Start();
    sim->Write<uint32_t>(Var::LocalPlayerId, kPlayerId);
    ASSERT_TRUE(hostsim::OpenLoopback(&loopback));
  }
  void TearDown() override { hostsim::CloseLoopback(&loopback); }

  // The host's link to the server: the loopback sender socket, addressed to
  // the loopback receiver.
  void LinkToReceiver(uint32_t index) {
    sim->AddLink(index, loopback.sender, loopback.receiverAddress);
    sim->Write<uint32_t>(Var::LinkIndex, index);
  }

  // The next datagram on the receiver, and where it came from.
  std::vector<uint8_t> Receive(uint8_t (*from)[16] = nullptr) {
    uint8_t buffer[256];
    uint8_t source[16] = {};
    int32_t sourceLength = sizeof source;
    const int32_t count =
        hostsim::ReceiveDirect(loopback.receiver, buffer, sizeof buffer, 0, source, &sourceLength);
    if (count < 0) return {0xDE, 0xAD};  // nothing arrived within the timeout
    if (from != nullptr) std::memcpy(*from, source, sizeof source);
    return {buffer, buffer + count};
  }

  HostSimulator* sim = nullptr;
  hostsim::Loopback loopback;
};

TEST_F(ExtRequests, HeaderIsMagicTypeAndTheLocalPlayerId) {
  uint8_t buffer[9];
  std::memset(buffer, 0xEE, sizeof buffer);
  InitExtHeader(buffer, ExtMessageType::TrapRequest);
  const uint8_t trap[9] = {0x3A, 0xF1, 0x09, 0x00, 0x11, 0x22, 0x33, 0x44, 0xEE};
  EXPECT_EQ(std::memcmp(buffer, trap, sizeof buffer), 0) << "byte 8 is the caller's";

  // Every field is written again, and the id is read afresh.
  sim->Write<uint32_t>(Var::LocalPlayerId, 0x0A0B0C0D);
  InitExtHeader(buffer, ExtMessageType::RollRequest);
  const uint8_t roll[9] = {0x3A, 0xF1, 0x00, 0x00, 0x0D, 0x0C, 0x0B, 0x0A, 0xEE};
  EXPECT_EQ(std::memcmp(buffer, roll, sizeof buffer), 0);
}

TEST_F(ExtRequests, TrapRequestPutsExactlyEightBytesOnTheWire) {
  LinkToReceiver(0);
  uint8_t buffer[9];
  std::memset(buffer, 0xEE, sizeof buffer);
  InitExtHeader(buffer, ExtMessageType::TrapRequest);
  EXPECT_EQ(SendToServer(buffer, kTrapRequestSize), 8);
  uint8_t from[16];
  EXPECT_EQ(Receive(&from), (std::vector<uint8_t>{0x3A, 0xF1, 0x09, 0x00, 0x11, 0x22, 0x33, 0x44}));
  // Sent from the link's own socket.
  EXPECT_EQ(std::memcmp(from, loopback.senderAddress, sizeof from), 0);
}

TEST_F(ExtRequests, RollRequestsCarryTheirFlagsByte) {
  LinkToReceiver(0);
  for (uint8_t flags : {0x00, 0x01, 0x10, 0x11}) {
    uint8_t buffer[9];
    InitExtHeader(buffer, ExtMessageType::RollRequest);
    buffer[ExtOffset::RollFlags] = flags;
    EXPECT_EQ(SendToServer(buffer, kRollRequestSize), 9);
    EXPECT_EQ(Receive(), (std::vector<uint8_t>{0x3A, 0xF1, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, flags}));
  }
}

TEST_F(ExtRequests, TheLinkIndexSelectsTheTableEntry) {
  LinkToReceiver(3);
  const uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(SendToServer(data, sizeof data), 3);
  EXPECT_EQ(Receive(), (std::vector<uint8_t>{1, 2, 3}));
}

// Nothing may be sent in these cases; a marker sent afterwards must be the
// first datagram to arrive.
TEST_F(ExtRequests, NoDataNoLengthOrNoLinkSendsNothing) {
  const uint8_t data[] = {0x3A, 0xF1, 0x09, 0x00, 1, 2, 3, 4};

  sim->AddLink(2, loopback.sender, loopback.receiverAddress);
  sim->Write<uint32_t>(Var::LinkIndex, 1);  // entry 1 is null
  EXPECT_EQ(SendToServer(data, sizeof data), 0);

  sim->Write<uint32_t>(Var::LinkIndex, 2);
  EXPECT_EQ(SendToServer(nullptr, 8), 0);
  EXPECT_EQ(SendToServer(nullptr, 0), 0);
  EXPECT_EQ(SendToServer(data, 0), 0);  // an empty datagram would be a send

  const uint8_t marker[] = {0x4D};
  ASSERT_EQ(SendToServer(marker, 1), 1);
  EXPECT_EQ(Receive(), (std::vector<uint8_t>{0x4D}));
  EXPECT_TRUE(sim->Calls().empty());
}

TEST_F(ExtRequests, AFailingSendReportsThePlatformsErrorValue) {
  const uint8_t address[16] = {};  // AF_UNSPEC: no destination the platform accepts
  sim->AddLink(0, loopback.sender, address);
  const uint8_t data[] = {0x3A, 0xF1};
  EXPECT_LT(SendToServer(data, sizeof data), 0);
}

}  // namespace
