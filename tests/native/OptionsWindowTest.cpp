/*
 * Drives the module's options window against a simulated host and compares the exact host calls,
 * option bits, checkbox records and saved file. The fixture resets the window handle and hotkey
 * table, which live outside the simulator, and then attaches a simulated window layout. A test
 * sets the mode answers first, toggles the window through the options key, delivers clicks to the
 * handler and reads the call log. Option k of 1 to 5 is bit k of the flags and checkbox 1519 + k,
 * a mapping that the labels, the file keys and the expected values all share.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TestDirectory.h"
#include "hostsim/HostSim.h"
#include "hostsim/SimWindow.h"
#include "options/OptionsFile.h"
#include "options/OptionsWindow.h"

using hostsim::HostCall;
using hostsim::HostFn;
using hostsim::HostSimulator;
using hostsim::SimWindowHost;
namespace Var = hostsim::Var;

namespace {

constexpr uint8_t kBuiltInHotkeys[HotkeySlot::Count] = {0x02, 0x03, 0x04, 0x05, 0x06, 0x9C};
// Nonzero, so that a result handed on from the refusal sound can be told from the 0 that other
// sounds return.
constexpr uint32_t kRefusalSoundResult = 0x7231;

// Entry k - 1 belongs to option bit k, so the order here is part of what the opening test checks.
const std::u16string kLabels[] = {u"warriors like shields", u"walking with sword block", u"weapon roll",
                                  u"shield & berserker blocking", u"extension messages"};

// The options file as a save writes it for these option bits and the
// built-in hotkeys.
std::string SavedFile(uint32_t flags) {
  // Tests compare the whole file text, so these spellings must match the written keys letter for
  // letter.
  const char* keys[] = {"AUTO_SHIELD", "GREAT_SWORD_BLOKING_WALK", "MOUSE_KEYBOARD_ROLL",
                        "BERSERKER_SHIED_BLOCK", "EXTENSION_MESSAGES"};
  std::string text;
  // Bit 0 belongs to no key, so counting starts at 1. For 0x24, bits 2 and 5 give 1 for the second
  // and fifth keys and 0 for the rest.
  for (int k = 1; k <= 5; ++k)
    text += std::string(keys[k - 1]) + " = " + ((flags >> k) & 1 ? "1" : "0") + "\r\n";
  return text +
         "PANEL1 = 1\r\nPANEL2 = 2\r\nPANEL3 = 3\r\nPANEL4 = 4\r\nPANEL5 = 5\r\nTRAPKEY = "
         "enter2\r\n----------";
}

// Copies a fixed number of units and does not stop at a zero, so callers can check terminators and
// padding too. The address must still be readable when the test looks, which is after the call has
// returned.
std::u16string WideAt(uint32_t address, size_t units) {
  std::u16string text(units, u'\0');
  std::memcpy(text.data(), reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), 2 * units);
  return text;
}

// Reduces a log to the order of its functions; arguments are then checked by index.
std::vector<HostFn> FunctionsOf(const std::vector<HostCall>& calls) {
  std::vector<HostFn> functions;
  for (const HostCall& call : calls) functions.push_back(call.fn);
  return functions;
}

class OptionsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = &HostSimulator::Start();
    // A handle left over from an earlier test would make the first toggle close a window instead
    // of opening one.
    OptionsWindow = 0;
    // SavedFile has fixed hotkey lines, so each test has to start from the table those lines
    // assume.
    std::memcpy(HotkeyTable, kBuiltInHotkeys, sizeof kBuiltInHotkeys);
    window = std::make_unique<SimWindowHost>(*sim, hostsim::OptionsLayoutControls());
    sim->OnCall(HostFn::PlaySound,
                [](const HostCall& call) { return call.Arg(0) == 231 ? kRefusalSoundResult : 0; });
  }
  void TearDown() override { OptionsWindow = 0; }

  // The defaults describe a server on which the window opens with everything enabled: mode 516
  // answers nonzero and mode 512 answers zero.
  void Server(bool server, uint32_t mode516 = 1, uint32_t mode512 = 0) {
    sim->SetModeResult(1, server ? 1 : 0);
    sim->SetModeResult(516, mode516);
    sim->SetModeResult(512, mode512);
  }
  uint32_t Flags() const { return sim->Read<uint32_t>(Var::OptionFlags); }
  void SetFlags(uint32_t flags) { sim->Write<uint32_t>(Var::OptionFlags, flags); }
  // Leaves the server modes set and the log empty, so later call lists start after the opening. A
  // failed ASSERT here returns from this helper only, and the calling test goes on.
  void Open() {
    Server(true);
    ASSERT_FALSE(ToggleOptionsWindow().done);
    ASSERT_NE(OptionsWindow, 0u);
    sim->ClearCalls();
  }

  ScopedTestDirectory directory;
  HostSimulator* sim = nullptr;
  std::unique_ptr<SimWindowHost> window;
};

TEST_F(OptionsWindowTest, OpeningLoadsTheLayoutThenFillsLabelsAndCheckboxesInBitOrder) {
  Server(true);
  SetFlags(0xFFFFFFE9u);  // module bits 0x08 and 0x20 set, every host bit set
  // The pattern fills all four bytes but has 0x04, the checked bit, clear. This shows which bits
  // checking and unchecking each preserve.
  window->SetInitialControlState(0x5A5A5A5Au);
  const OptionsKeyOutcome outcome = ToggleOptionsWindow();
  EXPECT_FALSE(outcome.done);
  const uint32_t w = window->LastWindow();
  ASSERT_NE(w, 0u);
  EXPECT_EQ(OptionsWindow, w);

  const std::vector<HostCall> calls = sim->Calls();
  const std::vector<HostFn> expected = {
      HostFn::ModeTest,      HostFn::ModeTest,       HostFn::PlaySound,     HostFn::LoadWindow,
      HostFn::ModeTest,      HostFn::WindowSetup,    HostFn::WindowControl, HostFn::ControlMessage,
      HostFn::WindowControl, HostFn::ControlMessage, HostFn::WindowControl, HostFn::ControlMessage,
      HostFn::WindowControl, HostFn::ControlMessage, HostFn::WindowControl, HostFn::ControlMessage,
      HostFn::WindowControl};
  // Must stop the test on a mismatch, because the checks below index up to calls[16].
  ASSERT_EQ(FunctionsOf(calls), expected);
  EXPECT_EQ(calls[0].Args(), (std::vector<uint32_t>{1}));
  EXPECT_EQ(calls[1].Args(), (std::vector<uint32_t>{516}));
  EXPECT_EQ(calls[2].Args(), (std::vector<uint32_t>{921, 100}));
  EXPECT_STREQ(reinterpret_cast<const char*>(static_cast<uintptr_t>(calls[3].Arg(0))), "modify.wnd");
  EXPECT_EQ(calls[3].Arg(1), window->LastHandler());
  EXPECT_EQ(calls[3].Arg(1), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&OptionsWindowEvent)));
  EXPECT_EQ(calls[4].Args(), (std::vector<uint32_t>{512}));
  EXPECT_EQ(calls[5].Args(), (std::vector<uint32_t>{w, 0}));
  EXPECT_EQ(calls[6].Args(), (std::vector<uint32_t>{w, 1981}));
  const uint32_t list = window->ControlAddress(1981);
  // After the list lookup at index 6, label messages and checkbox lookups alternate: label k is at
  // 5 + 2k and checkbox k at 6 + 2k. For k = 1 these are calls 7 and 8, for k = 5 calls 15 and 16.
  for (int k = 1; k <= 5; ++k) {
    const HostCall& message = calls[static_cast<size_t>(5 + 2 * k)];
    EXPECT_EQ(message.Arg(0), list) << k;
    EXPECT_EQ(message.Arg(1), 16397u) << k;
    EXPECT_EQ(message.Arg(3), 0xFFFFFFFFu) << k;
    const std::u16string& label = kLabels[k - 1];
    std::u16string field = label;
    // The padding is compared as well: "weapon roll" has 11 units, so 24 zero units must follow it
    // in the 35-unit field.
    field.resize(kOptionLabelUnits, u'\0');
    EXPECT_EQ(WideAt(message.Arg(2), kOptionLabelUnits), field) << "label " << k << ", a 35-unit field";
    EXPECT_EQ(calls[static_cast<size_t>(6 + 2 * k)].Args(), (std::vector<uint32_t>{w, 1519u + k})) << k;
  }

  // 0x08 and 0x20 checked; the others keep bits 0, 1 and 3 to 7 only.
  EXPECT_EQ(window->ControlState(1520), 0x0000005Au);
  EXPECT_EQ(window->ControlState(1521), 0x0000005Au);
  // Checking only adds a bit, 0x5A5A5A5A | 0x04 = 0x5A5A5A5E, while unchecking masks with 0xFB and
  // so also clears the upper three bytes, leaving 0x5A.
  EXPECT_EQ(window->ControlState(1522), 0x5A5A5A5Eu);
  EXPECT_EQ(window->ControlState(1523), 0x0000005Au);
  EXPECT_EQ(window->ControlState(1524), 0x5A5A5A5Eu);
  EXPECT_EQ(window->ControlState(1937), 0x5A5A5A5Au);
  EXPECT_EQ(window->ControlState(1981), 0x5A5A5A5Au);
  EXPECT_EQ(Flags(), 0xFFFFFFE9u) << "opening changes no option bit";
  EXPECT_FALSE(FileExists(kOptionsFileName));
}

// Starts from all ones because the 0x5A pattern of the previous test has the checked bit clear
// already and cannot show it being removed: 0xFFFFFFFF & 0xFB = 0xFB.
TEST_F(OptionsWindowTest, UncheckingKeepsOnlyTheLowByteBitsOtherThanTheCheckedState) {
  Server(true);
  SetFlags(0);
  window->SetInitialControlState(0xFFFFFFFFu);
  ASSERT_FALSE(ToggleOptionsWindow().done);
  for (uint32_t id = 1520; id <= 1524; ++id) EXPECT_EQ(window->ControlState(id), 0x000000FBu) << id;
}

TEST_F(OptionsWindowTest, ModeMask512MarksTwoControlsAndDisablesTheSecondCommand) {
  Server(true, 1, 0x200);
  ASSERT_FALSE(ToggleOptionsWindow().done);
  const uint32_t w = window->LastWindow();
  std::vector<HostCall> calls = sim->Calls();
  // The slice below ends at begin() + 10, which is valid only with at least ten calls.
  ASSERT_GE(calls.size(), 10u);
  // Calls 0 to 3 are the usual opening up to the load. Both controls must be marked before
  // WindowSetup runs, so the slice starts at the mode 512 test and ends with the setup.
  EXPECT_EQ(FunctionsOf({calls.begin() + 4, calls.begin() + 10}),
            (std::vector<HostFn>{HostFn::ModeTest, HostFn::WindowControl, HostFn::ControlFlagA,
                                 HostFn::WindowControl, HostFn::ControlFlagB, HostFn::WindowSetup}));
  EXPECT_EQ(calls[5].Args(), (std::vector<uint32_t>{w, 1938}));
  EXPECT_EQ(calls[6].Args(), (std::vector<uint32_t>{window->ControlAddress(1938), 1}));
  EXPECT_EQ(calls[7].Args(), (std::vector<uint32_t>{w, 1524}));
  EXPECT_EQ(calls[8].Args(), (std::vector<uint32_t>{window->ControlAddress(1524), 0}));

  // The second command plays its sound and does nothing else; the marked
  // checkbox still toggles its bit.
  sim->ClearCalls();
  SetFlags(0);
  // The handler asks for mode 512 at the click and does not rely on the answer from the opening.
  // That is why changing the mode further down enables the command in the same open window.
  EXPECT_EQ(window->Click(1938), 0);
  EXPECT_EQ(FunctionsOf(sim->Calls()),
            (std::vector<HostFn>{HostFn::PlaySound, HostFn::EventControlId, HostFn::ModeTest}));
  EXPECT_EQ(window->Click(1524), 0);
  EXPECT_EQ(Flags(), 0x20u);

  // With the mask clear the command runs its two host calls.
  sim->SetModeResult(512, 0);
  sim->ClearCalls();
  EXPECT_EQ(window->Click(1938), 0);
  calls = sim->Calls();
  ASSERT_EQ(FunctionsOf(calls),
            (std::vector<HostFn>{HostFn::PlaySound, HostFn::EventControlId, HostFn::ModeTest,
                                 HostFn::AuxAction, HostFn::AuxObjectCall}));
  EXPECT_EQ(calls[2].Args(), (std::vector<uint32_t>{512}));
  EXPECT_EQ(calls[4].Args(), (std::vector<uint32_t>{Var::AuxObject, 200, 100}));
}

TEST_F(OptionsWindowTest, TheOptionsKeyFollowsTheWindowStateTable) {
  enum class Host { Client, ServerModeOff, Server, ServerLoadFails };
  // One row per starting state and host condition; result is compared only when done is true.
  struct Case {
    const char* name;
    bool startOpen;
    Host host;
    bool done;
    int32_t result;
    bool endOpen;
    std::vector<HostFn> calls;
  };
  const Case cases[] = {
      {"closed, client",
       false,
       Host::Client,
       true,
       kRefusalSoundResult,
       false,
       {HostFn::ModeTest, HostFn::ShowMessage, HostFn::PlaySound}},
      {"closed, server, 516 zero",
       false,
       Host::ServerModeOff,
       true,
       0,
       false,
       {HostFn::ModeTest, HostFn::ModeTest}},
      {"closed, server, no window",
       false,
       Host::ServerLoadFails,
       true,
       0,
       false,
       {HostFn::ModeTest, HostFn::ModeTest, HostFn::PlaySound, HostFn::LoadWindow}},
      {"open, client",
       true,
       Host::Client,
       true,
       kRefusalSoundResult,
       true,
       {HostFn::ModeTest, HostFn::ShowMessage, HostFn::PlaySound}},
      {"open, server, 516 zero",
       true,
       Host::ServerModeOff,
       true,
       0,
       true,
       {HostFn::ModeTest, HostFn::ModeTest}},
      {"open, server",
       true,
       Host::Server,
       false,
       0,
       false,
       {HostFn::ModeTest, HostFn::ModeTest, HostFn::PlaySound, HostFn::WindowClose, HostFn::WindowDestroy}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(kOptionsFileName);
    OptionsWindow = 0;
    // The failing-load case leaves loads switched off, and the cases after it need a working load
    // to start open.
    window->FailLoads(false);
    // 0x100 lies outside bits 1 to 5: it must survive in the flags, yet the saved file shows only
    // 0x08.
    SetFlags(0x00000108u);
    if (c.startOpen) Open();
    const uint32_t openWindow = OptionsWindow;
    // Applied after Open, which sets its own server modes, so a window can be open while the host
    // no longer allows changes.
    Server(c.host != Host::Client, c.host == Host::ServerModeOff ? 0 : 1);
    window->FailLoads(c.host == Host::ServerLoadFails);
    sim->ClearCalls();

    const OptionsKeyOutcome outcome = ToggleOptionsWindow();
    EXPECT_EQ(outcome.done, c.done);
    if (c.done) EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(OptionsWindow != 0, c.endOpen);
    if (c.endOpen) EXPECT_EQ(OptionsWindow, openWindow);
    const std::vector<HostCall> calls = sim->Calls();
    EXPECT_EQ(FunctionsOf(calls), c.calls);
    for (const HostCall& call : calls) {
      if (call.fn == HostFn::ShowMessage) {
        // The text has 36 units; reading 37 proves that it is terminated.
        EXPECT_EQ(WideAt(call.Arg(0), 37), std::u16string(u"only server can change these options") + u'\0');
      } else if (call.fn == HostFn::PlaySound) {
        EXPECT_EQ(call.Arg(0), c.host == Host::Client ? 231u : 921u);
        EXPECT_EQ(call.Arg(1), 100u);
      } else if (call.fn == HostFn::WindowClose || call.fn == HostFn::WindowDestroy) {
        EXPECT_EQ(call.Arg(0), openWindow);
      }
    }
    // Only the closing press saves.
    const bool closed = c.startOpen && !c.endOpen;
    EXPECT_EQ(FileExists(kOptionsFileName), closed);
    if (closed) EXPECT_EQ(ReadTextFile(kOptionsFileName), SavedFile(0x08));
    EXPECT_EQ(Flags(), 0x00000108u);
  }
}

TEST_F(OptionsWindowTest, TwoPressesOnTheServerOpenThenSaveAndCloseAndTheNextOpeningIsFresh) {
  Server(true);
  SetFlags(0);
  // Calls the toggle directly because Open would clear the log, and the totals below count across
  // all the presses.
  EXPECT_FALSE(ToggleOptionsWindow().done);
  const uint32_t first = window->LastWindow();
  EXPECT_EQ(window->Click(1522), 0);
  EXPECT_EQ(Flags(), 0x08u);
  EXPECT_FALSE(FileExists(kOptionsFileName)) << "a toggle saves nothing";
  EXPECT_EQ(window->ControlState(1522), 0u) << "a toggle leaves the checkbox record alone";

  EXPECT_FALSE(ToggleOptionsWindow().done);
  EXPECT_EQ(OptionsWindow, 0u);
  EXPECT_EQ(ReadTextFile(kOptionsFileName), SavedFile(0x08));
  EXPECT_EQ(sim->CallsTo(HostFn::PlaySound).size(), 3u);  // 921, 766, 921

  EXPECT_FALSE(ToggleOptionsWindow().done);
  EXPECT_NE(window->LastWindow(), first);
  EXPECT_EQ(OptionsWindow, window->LastWindow());
  // 0x04 is the checked bit of the control's record, a different bit from option 0x08 that it
  // displays.
  EXPECT_EQ(window->ControlState(1522), 0x04u) << "filled again from the current bits";
  EXPECT_EQ(window->ControlState(1521), 0x00u);
  EXPECT_EQ(sim->CallsTo(HostFn::LoadWindow).size(), 2u);
}

TEST_F(OptionsWindowTest, ClicksToggleTheirBitPlaySound766FirstAndOnly1937Closes) {
  Open();
  // Every bit except 1 to 5 is set, so a toggle that touched a neighbouring bit would show.
  const uint32_t hostBits = 0xFFFFFFC1u;
  SetFlags(hostBits);
  for (uint32_t id = 1520; id <= 1524; ++id) {
    const uint32_t bit = 1u << (id - 1519);
    sim->ClearCalls();
    EXPECT_EQ(window->Click(id), 0);
    EXPECT_EQ(Flags(), hostBits | bit) << id;
    const std::vector<HostCall> calls = sim->Calls();
    // The sound comes before the control id is even asked for, so ids that lead to no action still
    // play it.
    ASSERT_EQ(FunctionsOf(calls), (std::vector<HostFn>{HostFn::PlaySound, HostFn::EventControlId})) << id;
    EXPECT_EQ(calls[0].Args(), (std::vector<uint32_t>{766, 100}));
    EXPECT_EQ(window->Click(id), 0);
    EXPECT_EQ(Flags(), hostBits) << "a second click puts the bit back " << id;
  }

  // Ids the module does not act on, and events other than 16391.
  for (uint32_t id : {1519u, 1525u, 1936u, 1939u, 1981u, 0u}) {
    sim->ClearCalls();
    // By the checkbox formula 1519 and 1525 would reach bits 0 and 6, which are not the module's;
    // 1936 and 1939 border the two commands.
    EXPECT_EQ(window->Click(id), 0);
    EXPECT_EQ(FunctionsOf(sim->Calls()), (std::vector<HostFn>{HostFn::PlaySound, HostFn::EventControlId}))
        << id;
  }
  for (uint32_t code : {16390u, 16392u, 0u, 16397u}) {
    sim->ClearCalls();
    // Delivered for 1937, the closing control, so a wrongly accepted code would close the window
    // and write the file.
    EXPECT_EQ(window->Deliver(code, 1937), 0);
    EXPECT_TRUE(sim->Calls().empty()) << code;
  }
  EXPECT_EQ(Flags(), hostBits);
  EXPECT_NE(OptionsWindow, 0u);
  EXPECT_FALSE(FileExists(kOptionsFileName));

  // Kept because closing zeroes the global, and both host calls must receive the old handle.
  const uint32_t open = OptionsWindow;
  SetFlags(hostBits | 0x24u);
  sim->ClearCalls();
  EXPECT_EQ(window->Click(1937), 0);
  const std::vector<HostCall> calls = sim->Calls();
  ASSERT_EQ(FunctionsOf(calls), (std::vector<HostFn>{HostFn::PlaySound, HostFn::EventControlId,
                                                     HostFn::WindowClose, HostFn::WindowDestroy}));
  EXPECT_EQ(calls[2].Args(), (std::vector<uint32_t>{open}));
  EXPECT_EQ(calls[3].Args(), (std::vector<uint32_t>{open}));
  EXPECT_EQ(OptionsWindow, 0u);
  EXPECT_EQ(ReadTextFile(kOptionsFileName), SavedFile(0x24));
}

// Closes once by the button and once by the options key, since both paths save before the window
// goes away.
TEST_F(OptionsWindowTest, AFailedSaveStillClosesTheWindow) {
  std::filesystem::create_directory(kOptionsFileName);  // the file cannot replace a directory
  Open();
  SetFlags(0x08);
  EXPECT_EQ(window->Click(1937), 0);
  EXPECT_EQ(OptionsWindow, 0u);
  // Open emptied the log, so this counts the destruction from this closing alone.
  EXPECT_EQ(sim->CallsTo(HostFn::WindowDestroy).size(), 1u);
  Open();
  EXPECT_FALSE(ToggleOptionsWindow().done);
  EXPECT_EQ(OptionsWindow, 0u);
  EXPECT_TRUE(std::filesystem::is_directory(kOptionsFileName));
  EXPECT_EQ(Flags(), 0x08u) << "the bits stay in effect";
}

TEST_F(OptionsWindowTest, ControlsTheLayoutLacksArePassedOver) {
  window = std::make_unique<SimWindowHost>(*sim, std::vector<uint32_t>{1520, 1521, 1523, 1937});
  Server(true, 1, 0x200);
  SetFlags(0x3E);
  // A bit above the low byte shows that checking keeps it: 0x100 | 0x04 = 0x104.
  window->SetInitialControlState(0x100);
  EXPECT_FALSE(ToggleOptionsWindow().done);
  EXPECT_NE(OptionsWindow, 0u);
  EXPECT_TRUE(sim->CallsTo(HostFn::ControlFlagA).empty());
  EXPECT_TRUE(sim->CallsTo(HostFn::ControlFlagB).empty());
  EXPECT_TRUE(sim->CallsTo(HostFn::ControlMessage).empty());
  // Control 1524 is looked up twice, once for its mode 512 mark and once as a checkbox, and a
  // failed lookup does not stop the later ones.
  EXPECT_EQ(sim->CallsTo(HostFn::WindowControl).size(), 8u) << "1938, 1524, 1981 and the five checkboxes";
  EXPECT_EQ(sim->CallsTo(HostFn::WindowSetup).size(), 1u);
  for (uint32_t id : {1520u, 1521u, 1523u}) EXPECT_EQ(window->ControlState(id), 0x104u) << id;

  // The window works as usual otherwise.
  EXPECT_EQ(window->Click(1522), 0);
  // The handler goes by the id in the event, so the bit toggles although this layout has no 1522:
  // 0x3E ^ 0x08 = 0x36.
  EXPECT_EQ(Flags(), 0x36u);
  EXPECT_EQ(window->Click(1937), 0);
  EXPECT_EQ(OptionsWindow, 0u);
}

}  // namespace
