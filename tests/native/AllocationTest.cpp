// Heap allocations of the module's paths, counted on the calling thread.
// The receive hook and the notices work in storage of their own, a status
// reply's roster included; the only allocations are the whole-file reads of
// the options and address files, and the address dialog's growing list of
// typed addresses and the start of its connect thread.
//
// Under AddressSanitizer every allocation, malloc and operator new alike,
// passes the sanitizer's allocator, whose hooks count it; elsewhere this
// program replaces operator new. The host simulator allocates too (its call
// log, the records of a window it opens), so what happens inside a host
// function is not counted.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "TestDirectory.h"
#include "host/HostMemory.h"
#include "hostsim/HostSim.h"
#include "hostsim/Loopback.h"
#include "hostsim/SimWindow.h"
#include "module/ModuleAttach.h"
#include "module/NoticeEntry.h"
#include "options/OptionsFile.h"
#include "options/OptionsWindow.h"
#include "protocol/ReceiveHook.h"
#include "servers/AddressDialog.h"
#include "servers/AddressList.h"

using hostsim::HostFn;
using hostsim::HostSimulator;
using Bytes = std::vector<uint8_t>;

namespace {

thread_local bool Counting = false;
thread_local int InHost = 0;  // inside a host function: the simulator's work
thread_local uint32_t Counted = 0;

void CountAllocation() {
  if (Counting && InHost == 0) ++Counted;
}

void BracketHostCall(bool entering) { InHost += entering ? 1 : -1; }

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
namespace {
void OnMalloc(const volatile void*, size_t) { CountAllocation(); }
void OnFree(const volatile void*) {}
const bool HooksInstalled = __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree) != 0;
}  // namespace
#else
namespace {
void* Allocate(size_t size) {
  CountAllocation();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
const bool HooksInstalled = true;
}  // namespace
void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  CountAllocation();
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }
#endif

namespace {

// Heap allocations that the module made on this thread while action ran.
uint32_t AllocationsOf(const std::function<void()>& action) {
  hostsim::SetHostCallBracket(&BracketHostCall);
  Counted = 0;
  Counting = true;
  action();
  Counting = false;
  return Counted;
}

inline constexpr uint32_t kRollAndMessages = 0x28;
inline constexpr uint32_t kPlayerId = 700;  // the server's own player
inline constexpr uint32_t kClientId = 701;  // a client's player, whose requests the hook carries out

Bytes Packet(uint16_t type, const std::string& payload = "", uint32_t playerId = kClientId) {
  Bytes bytes = {0x3A, 0xF1, static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8)};
  if (type == 0 || type == 9) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(playerId >> shift));
    if (type == 0) bytes.push_back(0x11);  // a forward key roll
    return bytes;
  }
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  bytes.push_back(0);
  return bytes;
}

// The request with the proof trailer: its magic, cookie and nonce.
Bytes WithTrailer(Bytes request, const std::array<uint8_t, 8>& cookie, uint32_t nonce) {
  request.insert(request.end(), {0x4B, 0x56, 0x43, 0x31});
  request.insert(request.end(), cookie.begin(), cookie.end());
  for (int shift = 0; shift < 32; shift += 8) request.push_back(static_cast<uint8_t>(nonce >> shift));
  return request;
}

class Allocations : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(HooksInstalled);
    sim = &HostSimulator::Start();
    // Attached, so that the server has its secret and takes part in the
    // proof; the slot is set below all the same.
    static const bool attached = AttachModule();
    ASSERT_TRUE(attached);
    sim = &HostSimulator::Start();
    sim->SetServer(true);
    sim->Write<uint32_t>(hostsim::Var::OptionFlags, kRollAndMessages);
    sim->Write<uint32_t>(hostsim::Var::RecvfromSlot, AddressOf(&ReceiveHook));
    player = AddArmedPlayer(kPlayerId, u"Someone");
    AddArmedPlayer(kClientId, u"Client");
    sim->SetLocalPlayer(player);
    window = std::make_unique<hostsim::SimWindowHost>(*sim, hostsim::OptionsLayoutControls());
    OptionsWindow = 0;
  }
  void TearDown() override {
    OptionsWindow = 0;
    for (auto& source : sources) hostsim::CloseLoopback(&source);
  }

  hostsim::SimPlayer AddPlayer(uint32_t id, const std::u16string& name) {
    hostsim::PlayerSpec spec;
    spec.name = name;
    spec.objectId = id;
    return sim->AddPlayer(spec);
  }

  // A player with two weapons, the first in hand, and a trap.
  hostsim::SimPlayer AddArmedPlayer(uint32_t id, const std::u16string& name) {
    const hostsim::SimPlayer armed = AddPlayer(id, name);
    sim->SetWielded(armed, sim->AddItem(armed, {}));
    sim->AddItem(armed, {});
    sim->AddItem(armed, {1, 42, 17, true, true});  // a trap
    return armed;
  }

  // A loopback pair from a source address that no other path has used, so
  // that its replies are within the reply limits.
  const hostsim::Loopback& NewSource() {
    static uint8_t next = 10;
    sources.emplace_back();
    EXPECT_TRUE(hostsim::OpenLoopback(&sources.back(), next++));
    return sources.back();
  }

  // The allocations of the hook reading datagram from source; replies are
  // drained outside the count.
  uint32_t HookAllocations(const Bytes& datagram, const hostsim::Loopback& source) {
    sim->ClearCalls();
    EXPECT_TRUE(hostsim::SendToReceiver(source, datagram.data(), datagram.size()));
    uint8_t buffer[1024];
    uint8_t from[16];
    int32_t fromLength = sizeof from;
    int32_t received = 0;
    const uint32_t made = AllocationsOf([&] {
      received = hostsim::ReceiveThroughSlot(source.receiver, buffer, sizeof buffer, 0, from, &fromLength);
    });
    EXPECT_EQ(received, static_cast<int32_t>(datagram.size()));
    uint8_t reply[8192];
    for (int32_t size; (size = hostsim::ReceiveQueued(source.sender, reply, sizeof reply)) >= 0;) {
      ++replies;
      lastReplySize = static_cast<uint32_t>(size);
      // A challenge: its cookie, for the next request.
      if (size == 16 && reply[2] == 10) std::memcpy(lastCookie.data(), reply + 4, 8);
    }
    return made;
  }

  uint32_t NoticeAllocations(uint32_t code, uint32_t a, uint32_t b = 0, uint32_t c = 0) {
    sim->ClearCalls();
    return AllocationsOf([&] { OnLibraryNotice(code, a, b, c); });
  }

  uint32_t Record(std::initializer_list<uint32_t> words) {
    uint8_t* record = sim->NewRecord(64);
    uint32_t offset = 0;
    for (uint32_t word : words) {
      SetFieldAt<uint32_t>(record, offset, word);
      offset += 4;
    }
    return AddressOf(record);
  }

  HostSimulator* sim = nullptr;
  hostsim::SimPlayer player;
  std::unique_ptr<hostsim::SimWindowHost> window;
  std::vector<hostsim::Loopback> sources;
  int replies = 0;
  uint32_t lastReplySize = 0;
  std::array<uint8_t, 8> lastCookie = {};
};

TEST_F(Allocations, TheHookAllocatesNothing) {
  const hostsim::Loopback& client = NewSource();
  // Each case's effect shows that it was handled, not swallowed.
  struct Case {
    const char* what;
    Bytes datagram;
    HostFn effect;
    int replies;
  };
  const std::vector<Case> cases = {
      {"ordinary datagram", Bytes(200, 0x55), HostFn::Count, 0},
      {"RollRequest", Packet(0), HostFn::Wield, 1},
      {"type 1", Packet(1), HostFn::Count, 0},
      {"RollDone", Packet(2), HostFn::PlaySound, 0},
      {"FindPlayer", Packet(4, "Someone"), HostFn::TextQuery, 1},
      {"FindPlayer, nobody", Packet(4, "Nobody"), HostFn::Count, 0},
      {"ShowTextIfEnabled", Packet(5, "text"), HostFn::ShowMessage, 0},
      {"PlayerFound", Packet(6, "x"), HostFn::Count, 0},
      {"ShowText", Packet(7, "text"), HostFn::ShowMessage, 0},
      {"TextForPlayer", Packet(8, std::string("Someone") + '\0' + "text"), HostFn::ShowMessage, 0},
      {"TrapRequest", Packet(9), HostFn::PlaceTrap, 0},
      {"type 12", Packet(12), HostFn::Count, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    replies = 0;
    EXPECT_EQ(HookAllocations(c.datagram, client), 0u);
    EXPECT_EQ(replies, c.replies);
    if (c.effect != HostFn::Count) EXPECT_FALSE(sim->CallsTo(c.effect).empty());
  }

  // The status reply is built in the module's own storage, whatever the
  // roster: on the stack without proof, in a static buffer with it.
  for (uint32_t id = 2; id < 64; ++id)
    AddPlayer(kPlayerId + id, u"Player" + std::u16string(1, static_cast<char16_t>(u'A' + id % 26)));
  replies = 0;
  EXPECT_EQ(HookAllocations(Packet(3), NewSource()), 0u) << "answered, 64 players";
  EXPECT_EQ(replies, 1);
  for (uint32_t id = 64; id < 300; ++id) AddPlayer(kPlayerId + id, u"Late");
  replies = 0;
  EXPECT_EQ(HookAllocations(Packet(3), NewSource()), 0u) << "answered without proof, 300 players";
  EXPECT_EQ(replies, 1);
  const hostsim::Loopback& tool = NewSource();
  replies = 0;
  EXPECT_EQ(HookAllocations(WithTrailer(Packet(3), {}, 1), tool), 0u) << "challenged";
  ASSERT_EQ(replies, 1);
  replies = 0;
  EXPECT_EQ(HookAllocations(WithTrailer(Packet(3), lastCookie, 2), tool), 0u) << "validated, 300 players";
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(lastReplySize, 72u + 18 * 300 + 8);
  sim->SetServer(false);
  EXPECT_EQ(HookAllocations(Packet(3), NewSource()), 0u) << "on a client";
  sim->SetServer(true);
  sim->Write<uint32_t>(hostsim::Var::OptionFlags, 0x08);
  EXPECT_EQ(HookAllocations(Packet(3), NewSource()), 0u) << "messages off";
}

TEST_F(Allocations, NoticesAllocateOnlyToReadTheAddressFile) {
  ScopedTestDirectory directory;
  const uint32_t wheel = Record({0, 0xFFFFFF80u});
  const uint32_t itemUse = Record({AddressOf(player.entity), 0});
  const uint32_t search = Record({7, 8, 9});
  struct Case {
    const char* what;
    uint32_t code;
    uint32_t a, b, c;
  };
  const std::vector<Case> cases = {
      {"257", 257, 0, 0, 0},
      {"258", 258, 0, 0, 0},
      {"259", 259, 0, 0, 0},
      {"261, status report", 261, 0, 0, 0},
      {"263", 263, 0, 0, 0},
      {"264", 264, 0, 0, 0},
      {"265, mouse wheel roll", 265, 0, 2, wheel},
      {"417, roll key", 417, 0x0200u | 26, 0, 0},
      {"417, trap key", 417, 0x0200u | 0x9C, 0, 0},
      {"417, panel key", 417, 0x0200u | 0x02, 0, 0},
      {"420, item use", 420, itemUse, 0, 0},
      {"300, not handled", 300, 0, 0, 0},
      {"260, server search without an address file", 260, search, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(NoticeAllocations(c.code, c.a, c.b, c.c), 0u);
  }

  WriteTextFile("game_ip.txt", "10.0.0.1\r\n10.0.0.2, 10.0.0.3");
  EXPECT_EQ(NoticeAllocations(260, search), 1u) << "the file's text, read whole";
  EXPECT_EQ(sim->CallsTo(HostFn::QueryServer).size(), 3u);
}

TEST_F(Allocations, TheOptionsWindowAndTheOptionsFile) {
  ScopedTestDirectory directory;
  // F8 opens the window; a checkbox click flips a bit; F8 again saves the
  // file and closes the window.
  EXPECT_EQ(AllocationsOf([] { OnLibraryNotice(417, 0x0200u | 0x42, 0, 0); }), 0u) << "open";
  ASSERT_NE(OptionsWindow, 0u);
  const uint32_t click = window->EventData(1522);
  EXPECT_EQ(AllocationsOf([&] { OptionsWindowEvent(0, hostsim::kWindowClickEvent, click); }), 0u) << "click";
  EXPECT_EQ(sim->Read<uint32_t>(hostsim::Var::OptionFlags), kRollAndMessages & ~0x08u);
  EXPECT_EQ(AllocationsOf([] { OnLibraryNotice(417, 0x0200u | 0x42, 0, 0); }), 0u) << "save and close";
  ASSERT_EQ(OptionsWindow, 0u);
  ASSERT_TRUE(FileExists("korvane.cfg"));
  EXPECT_EQ(AllocationsOf([] { LoadOptions(); }), 1u) << "the file's text, read whole";
}

TEST_F(Allocations, TheAddressDialogGrowsItsListAndStartsOneThread) {
  // Submitting typed addresses: the list grows by doubling, so at most one
  // block per address and fewer and fewer as it grows.
  sim->OnCall(HostFn::DialogText, [](const hostsim::HostCall&) -> uint32_t {
    static const char16_t text[] = u"10.1.2.3";
    return AddressOf(text);
  });
  sim->OnCall(HostFn::EventControlId, [](const hostsim::HostCall&) -> uint32_t { return 4001; });
  uint32_t total = 0;
  const size_t before = StoredAddressCount();
  for (int i = 0; i < 64; ++i) {
    const uint32_t made = AllocationsOf([] { AddressDialogHandler(0, 0, 0); });
    EXPECT_LE(made, 1u);
    total += made;
  }
  EXPECT_EQ(StoredAddressCount(), before + 64);
  EXPECT_LE(total, 8u);

  // Opening the dialog allocates nothing; its close starts the connect
  // thread: the thread's start record, and the C library's thread-local
  // block for the new thread (counted only where malloc is seen).
  EXPECT_EQ(AllocationsOf([] { OnLibraryNotice(418, 0, 0, 0); }), 0u);
  const uint32_t threadStart = AllocationsOf([] { StartConnectThread(); });
  EXPECT_GE(threadStart, 1u);
  EXPECT_LE(threadStart, 2u);
}

}  // namespace
