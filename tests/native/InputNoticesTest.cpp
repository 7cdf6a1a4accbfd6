/*
 * Feeds wheel and key notices to OnLibraryNotice and checks three things for each: the returned
 * number, the host calls made and the datagrams sent. Most checks are rows of a table, and
 * RunCases sets up a new simulated world for each row before sending its notice. Host calls are
 * read from the simulator's log and datagrams from a loopback socket pair, where an end marker
 * shows that nothing more is coming. The hotkey table and the options window handle are globals of
 * the module, so they must be put back between rows and tests.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TestDirectory.h"
#include "hostsim/HostSim.h"
#include "hostsim/Loopback.h"
#include "hostsim/SimWindow.h"
#include "module/NoticeEntry.h"
#include "options/KeyNameTable.h"
#include "options/OptionsFile.h"
#include "options/OptionsWindow.h"

using hostsim::HostCall;
using hostsim::HostFn;
using hostsim::HostSimulator;
namespace Var = hostsim::Var;

namespace {

// Slots 0 to 4 hold the codes that open panels 0 to 4, and the last one the trap key. Cases
// overwrite slots, so Prepare copies this table back each time.
constexpr uint8_t kBuiltInHotkeys[HotkeySlot::Count] = {0x02, 0x03, 0x04, 0x05, 0x06, 0x9C};
constexpr uint32_t kPlayerId = 0x01020304;  // on the wire: 04 03 02 01
// These four values lie far apart, so a notice's result shows which host call it was taken from:
// 0x11 can only be mode 1, and 0x602 only panel 2.
constexpr uint32_t kServerValue = 0x11;     // what HostModeTest(1) gives on the server
constexpr uint32_t kActionValue = 0x204;    // what HostModeTest(516) gives while actions may run
constexpr uint32_t kSoundResult = 0x5000;   // HostPlaySound(s) gives 0x5000 + s
constexpr uint32_t kPanelResult = 0x600;    // HostOpenPanel(i) gives 0x600 + i
// With its NUL the marker is 4 bytes long, while the requests expected here have 24 or 25, so
// neither can be taken for the other.
constexpr char kEndOfWire[] = "end";

// The local player: an inventory of four items, the second one wielded.
struct World {
  hostsim::SimPlayer player;
  // The names follow the inventory order around the wielded item: a forward roll must reach next
  // and a backward roll previous. The trap is last, so nothing follows it.
  uint8_t* previous = nullptr;
  uint8_t* wielded = nullptr;
  uint8_t* next = nullptr;
  uint8_t* trap = nullptr;
};

// The meaning of a, b and c depends on the code. Code 265 is the wheel, with its kind in b and a
// record's address in c; code 417 is a key, packed into a.
struct Notice {
  uint32_t code;
  uint32_t a;
  uint32_t b;
  uint32_t c;
};

// The case tables drive the fixture from outside its test bodies.
class InputNotices : public ::testing::Test {
 public:
  // The sockets open once per test and serve all its rows, while Prepare runs again for each row.
  // Wire therefore has to drain them completely each time.
  void SetUp() override { ASSERT_TRUE(hostsim::OpenLoopback(&loopback)); }
  void TearDown() override {
    hostsim::CloseLoopback(&loopback);
    // The handle is a global that outlives the fixture; a value left here would make the next
    // test's options key act as if a window were open.
    OptionsWindow = 0;
  }

  // A client with weapon roll on and its link to the server; the local
  // player of side 0 wields the second of its four items.
  void Prepare(uint8_t side = 0) {
    // Everything a row may change is set again from here on: host memory, hotkeys, window handle,
    // inventory and modes. A new setting that rows modify needs its reset here too.
    sim = &HostSimulator::Start();
    OptionsWindow = 0;
    std::memcpy(HotkeyTable, kBuiltInHotkeys, sizeof kBuiltInHotkeys);
    window = std::make_unique<hostsim::SimWindowHost>(*sim, hostsim::OptionsLayoutControls());
    hostsim::PlayerSpec spec;
    spec.objectId = kPlayerId;
    spec.side = side;
    world.player = sim->AddPlayer(spec);
    world.previous = sim->AddItem(world.player, {});
    world.wielded = sim->AddItem(world.player, {});
    world.next = sim->AddItem(world.player, {});
    world.trap = sim->AddItem(world.player, {1, 42, 17, true, true});
    sim->SetWielded(world.player, world.wielded);
    sim->Write<uint32_t>(Var::LocalEntity, Address(world.player.entity));
    sim->Write<uint32_t>(Var::LocalPlayerId, kPlayerId);
    // Bit 0x08 turns on weapon roll and the trap key; all other option bits start clear.
    sim->Write<uint32_t>(Var::OptionFlags, 0x08);
    // The index must match the link registered on the next line. Rows that write 4 or 9 here name
    // a link that does not exist, which is how they cut the client off.
    sim->Write<uint32_t>(Var::LinkIndex, 3);
    sim->AddLink(3, loopback.receiver, loopback.senderAddress);
    Client();
    sim->OnCall(HostFn::PlaySound, [](const HostCall& call) { return kSoundResult + call.Arg(0); });
    sim->OnCall(HostFn::OpenPanel, [](const HostCall& call) { return kPanelResult + call.Arg(0); });
  }

  // The module counts as a client while mode 1 gives zero and as a server otherwise. Mode 516 is
  // nonzero on both sides, so actions are allowed unless a row sets it to 0.
  void Client() {
    sim->SetModeResult(1, 0);
    sim->SetModeResult(516, kActionValue);
  }
  void Server() {
    sim->SetModeResult(1, kServerValue);
    sim->SetModeResult(516, kActionValue);
  }

  template <typename T>
  static uint32_t Address(T* pointer) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
  }

  // The host's wheel record: direction in bit 7 of the word at offset 4.
  uint32_t WheelRecord(bool forward) {
    uint8_t* record = sim->NewRecord(16);
    // The two words differ in their low byte only, 0x80 against 0x7F. Code that tested the whole
    // word for nonzero, or a bit other than bit 7, would not get the direction right in both.
    const uint32_t word = forward ? 0xFFFFFF80u : 0xFFFFFF7Fu;
    std::memcpy(record + 4, &word, 4);
    return Address(record);
  }
  // The first argument is filler that the expected results do not depend on. The record is
  // allocated in the current simulator, so Prepare has to run before this.
  Notice Wheel(bool forward, uint32_t kind = 2) { return {265, 0xDEADBEEF, kind, WheelRecord(forward)}; }
  static Notice Key(uint8_t key, uint8_t state = 2, uint32_t high = 0) {
    // Byte 0 is the key, byte 1 its state and the upper half is free for noise: Key(26, 2, 0xABCD)
    // packs to 0xABCD021A.
    return {417, (high << 16) | (static_cast<uint32_t>(state) << 8) | key, 0xAAAA, 0xBBBB};
  }

  // What the notice did, in order: items wielded, sounds, traps, panels,
  // messages and windows.
  std::vector<std::string> Effects() const {
    // Host calls outside the switch, such as mode tests and lookups, are left out, so a row lists
    // only what a player would notice.
    std::vector<std::string> effects;
    for (const HostCall& call : sim->Calls()) {
      switch (call.fn) {
        case HostFn::Wield:
          effects.push_back(call.Arg(1) == Address(world.next)       ? "wield next"
                            : call.Arg(1) == Address(world.previous) ? "wield previous"
                                                                     : "wield other");
          break;
        case HostFn::PlaySound:
          effects.push_back("sound " + std::to_string(call.Arg(0)));
          break;
        case HostFn::PlaceTrap:
          // Both the placing entity and the item must be right to count as "trap". The third
          // argument, the position, is not compared.
          effects.push_back(call.Arg(0) == Address(world.player.entity) && call.Arg(1) == Address(world.trap)
                                ? "trap"
                                : "trap other");
          break;
        case HostFn::OpenPanel:
          effects.push_back("panel " + std::to_string(call.Arg(0)));
          break;
        case HostFn::ShowMessage:
          effects.push_back("message");
          break;
        case HostFn::LoadWindow:
          effects.push_back("open window");
          break;
        case HostFn::WindowClose:
          effects.push_back("close window");
          break;
        default:
          break;
      }
    }
    return effects;
  }

  // Every datagram the module sent to the server since the last call, in hex.
  std::vector<std::string> Wire() const {
    // The marker leaves by the same socket as the module's requests and after them, so reading up
    // to it collects all they sent without having to guess how long to wait.
    std::vector<std::string> datagrams;
    ::sendto(static_cast<int>(loopback.receiver), kEndOfWire, sizeof kEndOfWire, 0,
             reinterpret_cast<const sockaddr*>(loopback.senderAddress), 16);
    for (;;) {
      uint8_t buffer[64];
      const int32_t count = hostsim::ReceiveOnSender(loopback, buffer, sizeof buffer);
      // A failed read ends the loop with a text that no row expects, so a lost marker shows up as
      // a failure instead of as an empty list.
      if (count < 0) {
        datagrams.push_back("(the end marker did not arrive)");
        break;
      }
      if (count == sizeof kEndOfWire && std::memcmp(buffer, kEndOfWire, sizeof kEndOfWire) == 0) break;
      // The nonce of a proof trailer is the module's to choose: shown as NN.
      const bool proven = count >= 16 && std::memcmp(buffer + count - 16, "KVC1", 4) == 0;
      // In a 25-byte roll request the trailer starts at byte 9 and the nonce fills bytes 21 to 24;
      // those four print as NN and the rest as they are.
      std::string hex;
      for (int32_t i = 0; i < count; ++i) {
        char part[4];
        std::snprintf(part, sizeof part, i == 0 ? "%02X" : " %02X", buffer[i]);
        hex += proven && i >= count - 4 ? (i == 0 ? "NN" : " NN") : part;
      }
      datagrams.push_back(hex);
    }
    return datagrams;
  }

  // Null until Prepare has run; the pointer refers to the simulator that Start returns and does
  // not own it.
  HostSimulator* sim = nullptr;
  hostsim::Loopback loopback;
  std::unique_ptr<hostsim::SimWindowHost> window;
  World world;
  ScopedTestDirectory directory;
};

// Empty effects or wire are checks too: they demand that nothing happened. A null setup leaves the
// world as the prepare function made it.
struct Case {
  std::string name;
  std::function<void(InputNotices&)> setup;
  std::function<Notice(InputNotices&)> notice;
  std::optional<int32_t> result;  // none: the notice has no defined result
  std::vector<std::string> effects;
  std::vector<std::string> wire;
};

// Sound and Panel give the result expected when the notice returns what the host call gave, for
// example 0x602 for Panel(2).
constexpr int32_t Sound(uint32_t id) { return static_cast<int32_t>(kSoundResult + id); }
constexpr int32_t Panel(uint32_t index) { return static_cast<int32_t>(kPanelResult + index); }

// The order matters: prepare replaces the world, setup changes it, and only then is the notice
// built, because a wheel record lives in that world. A failing row does not stop the later ones.
void RunCases(InputNotices& test, const std::vector<Case>& cases,
              const std::function<void(InputNotices&)>& prepare) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prepare(test);
    if (c.setup) c.setup(test);
    const Notice notice = c.notice(test);
    // Host calls made while the row was being set up must not count as effects of the notice.
    test.sim->ClearCalls();
    const int32_t result = OnLibraryNotice(notice.code, notice.a, notice.b, notice.c);
    if (c.result) EXPECT_EQ(result, *c.result);
    EXPECT_EQ(test.Effects(), c.effects);
    EXPECT_EQ(test.Wire(), c.wire);
  }
}

// Each request ends with the proof trailer: "KVC1", no cookie yet (the
// server has handed none to this client), and a nonce.
const std::string kProof = " 4B 56 43 31 00 00 00 00 00 00 00 00 NN NN NN NN";
// Bytes 4 to 7 are the player id, low byte first. The last byte before the trailer has the
// direction in its low bit, and 0x10 on top when a key asked for the roll. These strings are built
// from kProof, so it must stay defined above them.
const std::string kWheelForward = "3A F1 00 00 04 03 02 01 01" + kProof;
const std::string kWheelBackward = "3A F1 00 00 04 03 02 01 00" + kProof;
const std::string kKeyForward = "3A F1 00 00 04 03 02 01 11" + kProof;
const std::string kKeyBackward = "3A F1 00 00 04 03 02 01 10" + kProof;
const std::string kTrapRequest = "3A F1 09 00 04 03 02 01" + kProof;
// A wheel notice on a client returns the number of bytes sent: 9 of request and 16 of trailer, 25
// in all.
constexpr int32_t kRollRequestSent = 9 + 16;

// Only byte 2 of the word is set, so a check that read just its low half would see zero and let
// the notice through.
void SetBlock(InputNotices& t, uint32_t address) { t.sim->Write<uint32_t>(address, 0x00010000u); }
// All bits except 0x08 are set, so code that tested the wrong bit, or the whole word, would still
// take the option as on.
void OptionOff(InputNotices& t) { t.sim->Write<uint32_t>(Var::OptionFlags, 0xFFFFFFF7u); }

TEST_F(InputNotices, TheWheelRollsOnTheServerAndSendsARollRequestFromAClient) {
  auto server = [](InputNotices& t) { t.Server(); };
  auto forward = [](InputNotices& t) { return t.Wheel(true); };
  auto backward = [](InputNotices& t) { return t.Wheel(false); };
  // A kind other than 2 does nothing and returns the kind less 2: 0 gives -2, and 0xFF gives 0xFD.
  // Only the low byte counts, so 0xFFFFFF02 still rolls.
  const std::vector<Case> cases = {
      {"kind 0", nullptr, [](InputNotices& t) { return t.Wheel(true, 0); }, -2, {}, {}},
      {"kind 1", nullptr, [](InputNotices& t) { return t.Wheel(true, 1); }, -1, {}, {}},
      {"kind 3", nullptr, [](InputNotices& t) { return t.Wheel(true, 3); }, 1, {}, {}},
      {"kind 0xFF", nullptr, [](InputNotices& t) { return t.Wheel(true, 0xFF); }, 0xFD, {}, {}},
      {"kind 2 in byte 0 only",
       nullptr,
       [](InputNotices& t) { return t.Wheel(true, 0xFFFFFF02u); },
       kRollRequestSent,
       {},
       {kWheelForward}},
      {"client forward", nullptr, forward, kRollRequestSent, {}, {kWheelForward}},
      {"client backward", nullptr, backward, kRollRequestSent, {}, {kWheelBackward}},
      {"client without a link",
       [](InputNotices& t) { t.sim->Write<uint32_t>(Var::LinkIndex, 4); },
       forward,
       0,
       {},
       {}},
      {"option off", OptionOff, forward, 0, {}, {}},
      {"mode 516 zero", [](InputNotices& t) { t.sim->SetModeResult(516, 0); }, forward, 0, {}, {}},
      {"block C", [](InputNotices& t) { SetBlock(t, Var::InputBlockC); }, forward, 0, {}, {}},
      {"blocks A and B do not stop the wheel",
       [](InputNotices& t) {
         SetBlock(t, Var::InputBlockA);
         SetBlock(t, Var::InputBlockB);
       },
       forward,
       kRollRequestSent,
       {},
       {kWheelForward}},
      {"no record",
       nullptr,
       [](InputNotices&) {
         // A record address of 0 has to be caught before the direction is read from offset 4.
         return Notice{265, 0, 2, 0};
       },
       0,
       {},
       {}},
      {"server forward", server, forward, Sound(895), {"wield next", "sound 895"}, {}},
      {"server backward", server, backward, Sound(895), {"wield previous", "sound 895"}, {}},
      {"server without local entity",
       [](InputNotices& t) {
         // The result is then what mode 1 gave, 0x11, whereas the key notice in the same situation
         // returns 5.
         t.Server();
         t.sim->Write<uint32_t>(Var::LocalEntity, 0);
       },
       forward,
       kServerValue,
       {},
       {}},
      {"server, nothing to roll to",
       [](InputNotices& t) {
         // The trap is the last item, so a forward roll finds nothing after it. The result is left
         // unchecked, but no wield or sound may follow.
         t.Server();
         t.sim->SetWielded(t.world.player, t.world.trap);
       },
       forward,
       std::nullopt,
       {},
       {}},
      {"server, block C",
       [](InputNotices& t) { t.Server(), SetBlock(t, Var::InputBlockC); },
       forward,
       0,
       {},
       {}},
  };
  RunCases(*this, cases, [](InputNotices& t) { t.Prepare(); });

  // A local player of side 1 does not roll with the wheel.
  const std::vector<Case> sideOne = {{"server, side 1", server, forward, std::nullopt, {}, {}}};
  RunCases(*this, sideOne, [](InputNotices& t) { t.Prepare(1); });
}

TEST_F(InputNotices, KeysRollPlaceTrapsOpenPanelsAndEndOnTheInputBlocks) {
  auto server = [](InputNotices& t) { t.Server(); };
  // The returned function runs long after this call has ended, so it keeps copies of the key,
  // state and upper half.
  auto key = [](uint8_t code, uint8_t state = 2, uint32_t high = 0) {
    return [=](InputNotices&) { return InputNotices::Key(code, state, high); };
  };
  auto hotkey = [](int slot, uint8_t code) { return [=](InputNotices&) { HotkeyTable[slot] = code; }; };
  // A state other than 2 returns 160 and does nothing. For state 2 the stages run in order: roll,
  // then trap, then panel or options key. One key may trigger several of them, and 5 is the result
  // when none of the later ones supplies its own.
  const std::vector<Case> cases = {
      {"state 1, roll key", nullptr, key(26, 1), 160, {}, {}},
      {"state 0, trap key", server, key(0x9C, 0), 160, {}, {}},
      {"state 3, options key", server, key(0x42, 3), 160, {}, {}},
      {"state 1, panel key", nullptr, key(0x02, 1), 160, {}, {}},
      {"client roll forward", nullptr, key(26), 5, {}, {kKeyForward}},
      {"client roll backward", nullptr, key(27), 5, {}, {kKeyBackward}},
      {"bytes 2 and 3 are ignored", nullptr, key(26, 2, 0xABCD), 5, {}, {kKeyForward}},
      {"client without a link",
       [](InputNotices& t) { t.sim->Write<uint32_t>(Var::LinkIndex, 9); },
       key(26),
       5,
       {},
       {}},
      {"server roll forward", server, key(26), 5, {"wield next", "sound 895"}, {}},
      {"server roll backward", server, key(27), 5, {"wield previous", "sound 895"}, {}},
      {"server, nothing to roll to",
       [](InputNotices& t) {
         // The first item is wielded, so a backward roll has no target, yet the key's result is
         // still a defined 5.
         t.Server();
         t.sim->SetWielded(t.world.player, t.world.previous);
       },
       key(27),
       5,
       {},
       {}},
      {"server without local entity",
       [](InputNotices& t) {
         t.Server();
         t.sim->Write<uint32_t>(Var::LocalEntity, 0);
       },
       key(26),
       5,
       {},
       {}},
      {"roll key, option off", OptionOff, key(26), 5, {}, {}},
      {"roll key, mode 516 zero", [](InputNotices& t) { t.sim->SetModeResult(516, 0); }, key(26), 5, {}, {}},
      {"roll key, block A ends the notice before trap and panel",
       [](InputNotices& t) {
         // Key 26 is made the trap key and a panel key as well, so going on past the block would
         // show as an effect. Instead the notice stops with the value of mode 516.
         t.Server();
         HotkeyTable[HotkeySlot::TrapKey] = 26;
         HotkeyTable[2] = 26;
         SetBlock(t, Var::InputBlockA);
       },
       key(26),
       kActionValue,
       {},
       {}},
      {"roll key, block B ends the notice",
       [](InputNotices& t) {
         HotkeyTable[0] = 27;
         SetBlock(t, Var::InputBlockB);
       },
       key(27),
       kActionValue,
       {},
       {}},
      {"roll key, block A with the option off goes on to trap and panel",
       [](InputNotices& t) {
         // With the option off the roll stage does not consult block A, so the same key moves on.
         // The trap stage needs the option too and stays silent, which leaves panel 2 and its
         // result, 0x602.
         t.Server();
         OptionOff(t);
         HotkeyTable[HotkeySlot::TrapKey] = 26;
         HotkeyTable[2] = 26;
         SetBlock(t, Var::InputBlockA);
       },
       key(26),
       Panel(2),
       {"panel 2"},
       {}},
      {"block C does not stop the keys",
       [](InputNotices& t) { SetBlock(t, Var::InputBlockC); },
       key(26),
       5,
       {},
       {kKeyForward}},
      {"server trap key", server, key(0x9C), 5, {"trap"}, {}},
      {"client trap key", nullptr, key(0x9C), 5, {}, {kTrapRequest}},
      {"trap key, option off", OptionOff, key(0x9C), 5, {}, {}},
      {"trap key, mode 516 zero",
       [](InputNotices& t) {
         t.Server();
         t.sim->SetModeResult(516, 0);
       },
       key(0x9C),
       5,
       {},
       {}},
      {"trap key, block B ends the notice",
       [](InputNotices& t) {
         t.Server();
         SetBlock(t, Var::InputBlockB);
       },
       key(0x9C),
       kActionValue,
       {},
       {}},
      {"server trap key, no object for the local id",
       [](InputNotices& t) {
         // No player has id 77, so the object lookup finds nothing and no trap is placed.
         t.Server();
         t.sim->Write<uint32_t>(Var::LocalPlayerId, 77);
       },
       key(0x9C),
       5,
       {},
       {}},
      {"trap key 26 on the server rolls, then places a trap",
       [](InputNotices& t) {
         t.Server();
         HotkeyTable[HotkeySlot::TrapKey] = 26;
       },
       key(26),
       5,
       {"wield next", "sound 895", "trap"},
       {}},
      {"trap key 27 on a client sends both requests",
       hotkey(HotkeySlot::TrapKey, 27),
       key(27),
       5,
       {},
       {kKeyBackward, kTrapRequest}},
      {"trap key that is also PANEL3",
       [](InputNotices& t) {
         // Code 0x04 is already the built-in key of slot 2, so one press places a trap and then
         // opens the panel, whose result is the one returned.
         t.Server();
         HotkeyTable[HotkeySlot::TrapKey] = 0x04;
       },
       key(0x04),
       Panel(2),
       {"trap", "panel 2"},
       {}},
      {"trap key that is also PANEL3, option off",
       [](InputNotices& t) {
         OptionOff(t);
         HotkeyTable[HotkeySlot::TrapKey] = 0x04;
       },
       key(0x04),
       Panel(2),
       {"panel 2"},
       {}},
      {"PANEL1", nullptr, key(0x02), Panel(0), {"panel 0"}, {}},
      {"PANEL2", nullptr, key(0x03), Panel(1), {"panel 1"}, {}},
      {"PANEL3", server, key(0x04), Panel(2), {"panel 2"}, {}},
      {"PANEL4", nullptr, key(0x05), Panel(3), {"panel 3"}, {}},
      {"PANEL5", nullptr, key(0x06), Panel(4), {"panel 4"}, {}},
      {"two panel slots with one code open the lower",
       [](InputNotices&) {
         // Slots 1 and 3 share a code; the search stops at the first match, so the result is 0x601
         // and panel 3 stays shut.
         HotkeyTable[1] = 0x10;
         HotkeyTable[3] = 0x10;
       },
       key(0x10),
       Panel(1),
       {"panel 1"},
       {}},
      {"a panel key while the option is off", OptionOff, key(0x02), Panel(0), {"panel 0"}, {}},
      {"a key without a hotkey", server, key(0x1E), 5, {}, {}},
      {"no key matches a slot that holds no key", hotkey(2, NoKeyCode), key(NoKeyCode), 5, {}, {}},
      {"options key on a client", nullptr, key(0x42), Sound(231), {"message", "sound 231"}, {}},
      {"options key on the server opens the window", server, key(0x42), 5, {"sound 921", "open window"}, {}},
      {"options key on the server, mode 516 zero",
       [](InputNotices& t) {
         t.Server();
         t.sim->SetModeResult(516, 0);
       },
       key(0x42),
       0,
       {},
       {}},
      {"options key on the server, no window",
       [](InputNotices& t) {
         // The load is still attempted, so its sound and call are in the list, but the failure
         // turns the result from 5 to 0.
         t.Server();
         t.window->FailLoads(true);
       },
       key(0x42),
       0,
       {"sound 921", "open window"},
       {}},
  };
  RunCases(*this, cases, [](InputNotices& t) { t.Prepare(); });

  // Keys roll also for a player of side 1.
  const std::vector<Case> sideOne = {
      {"server, side 1, forward", server, key(26), 5, {"wield next", "sound 895"}, {}},
      {"server, side 1, backward", server, key(27), 5, {"wield previous", "sound 895"}, {}},
  };
  // Unlike the wheel, which does nothing for side 1 in the test above, the roll keys work for both
  // sides.
  RunCases(*this, sideOne, [](InputNotices& t) { t.Prepare(1); });
}

// Each input-block word is read whole at its own address (B and C are not
// aligned). A value with one nonzero byte blocks whichever byte it is, and
// the word at zero does not block however its neighbours are set: a read
// one to three bytes off, or of fewer bytes, misses one of these.
TEST_F(InputNotices, EachInputBlockWordIsReadWholeAtItsOwnAddress) {
  struct Word {
    const char* name;
    uint32_t address;
    std::function<Notice(InputNotices&)> notice;
    int32_t passed;  // the notice's result when not blocked
    int32_t blocked;
    std::string wire;
  };
  // A and B are tested with a roll key and C with the wheel, because each word stops only that
  // sort of notice. The blocked results differ as well: 0x204 for the key and 0 for the wheel.
  const Word words[] = {
      {"A", Var::InputBlockA, [](InputNotices&) { return InputNotices::Key(26); }, 5, kActionValue,
       kKeyForward},
      {"B", Var::InputBlockB, [](InputNotices&) { return InputNotices::Key(26); }, 5, kActionValue,
       kKeyForward},
      {"C", Var::InputBlockC, [](InputNotices& t) { return t.Wheel(true); }, kRollRequestSent, 0,
       kWheelForward},
  };
  std::vector<Case> cases;
  for (const Word& word : words) {
    const uint32_t address = word.address;
    for (int byte = 0; byte < 4; ++byte) {
      // Byte 1 gives 0xA500 and byte 3 gives 0xA5000000, which is negative as a signed number and
      // must block all the same.
      const uint32_t value = 0xA5u << (8 * byte);
      cases.push_back({std::string(word.name) + ", only byte " + std::to_string(byte) + " set",
                       [=](InputNotices& t) { t.sim->Write<uint32_t>(address, value); },
                       word.notice,
                       word.blocked,
                       {},
                       {}});
    }
    cases.push_back({std::string(word.name) + " clear, the three bytes on either side set",
                     [=](InputNotices& t) {
                       // Ten bytes are written, from 3 before the word to 3 after it; the middle
                       // four are zero and the others 0xFF.
                       for (uint32_t at = address - 3; at < address + 7; ++at)
                         t.sim->Write<uint8_t>(at, at >= address && at < address + 4 ? 0 : 0xFF);
                     },
                     word.notice,
                     word.passed,
                     {},
                     {word.wire}});
  }
  RunCases(*this, cases, [](InputNotices& t) { t.Prepare(); });
}

TEST_F(InputNotices, TheOptionsKeyOpensAndThenSavesAndClosesTheWindow) {
  // This test calls Prepare once by hand, since the open window and the changed options must carry
  // over from one notice to the next.
  Prepare();
  Server();
  // Bits 1 to 5 are clear and the rest set, so weapon roll is off; the options key has to work
  // without it.
  sim->Write<uint32_t>(Var::OptionFlags, 0xFFFFFFC1u);
  const Notice f8 = Key(0x42);
  EXPECT_EQ(OnLibraryNotice(f8.code, f8.a, f8.b, f8.c), 5);
  ASSERT_NE(OptionsWindow, 0u);
  EXPECT_EQ(window->Click(1522), 0);
  EXPECT_EQ(window->Click(1520), 0);
  // Dropping the calls of the opening and the clicks leaves only those of the second press to
  // compare.
  sim->ClearCalls();
  EXPECT_EQ(OnLibraryNotice(f8.code, f8.a, f8.b, f8.c), 5);
  EXPECT_EQ(Effects(), (std::vector<std::string>{"sound 921", "close window"}));
  EXPECT_EQ(OptionsWindow, 0u);
  // The two clicks turn on bits 0x02 and 0x08, which takes the low byte from 0xC1 to 0xCB. The
  // other bits must survive the save unchanged.
  EXPECT_EQ(sim->Read<uint32_t>(Var::OptionFlags), 0xFFFFFFCBu);
  // The file shows the same two options as 1 and names the built-in hotkeys: codes 0x02 to 0x06
  // appear as 1 to 5, and 0x9C as enter2.
  EXPECT_EQ(
      ReadTextFile(kOptionsFileName),
      "AUTO_SHIELD = 1\r\nGREAT_SWORD_BLOKING_WALK = 0\r\nMOUSE_KEYBOARD_ROLL = 1\r\n"
      "BERSERKER_SHIED_BLOCK = 0\r\nEXTENSION_MESSAGES = 0\r\nPANEL1 = 1\r\nPANEL2 = 2\r\nPANEL3 = 3\r\n"
      "PANEL4 = 4\r\nPANEL5 = 5\r\nTRAPKEY = enter2\r\n----------");

  // A client is refused whether or not a window is open.
  EXPECT_EQ(OnLibraryNotice(f8.code, f8.a, f8.b, f8.c), 5);
  ASSERT_NE(OptionsWindow, 0u);
  // Switching to a client with the window still open checks that the refusal comes before any
  // closing: the message and sound 231 follow, and the handle stays set.
  Client();
  sim->ClearCalls();
  EXPECT_EQ(OnLibraryNotice(f8.code, f8.a, f8.b, f8.c), Sound(231));
  EXPECT_EQ(Effects(), (std::vector<std::string>{"message", "sound 231"}));
  EXPECT_NE(OptionsWindow, 0u);
}

}  // namespace
