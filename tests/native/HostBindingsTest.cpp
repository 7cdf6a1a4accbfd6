// Each binding reaches the host function at its own address, with its
// arguments in order, and hands back the host's result.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "host/HostBindings.h"
#include "hostsim/HostSim.h"

using hostsim::HostFn;
using hostsim::HostSimulator;

namespace {

// This function and SomeCallback are not run by the cases below. Only their addresses matter, as
// arguments that HostLoadWindow and HostOpenDialog must hand on unchanged.
int32_t KORVANE_CDECL SomeHandler(uint32_t, uint32_t, uint32_t) { return 0; }
void KORVANE_CDECL SomeCallback() {}

// The simulator reports arguments as 32-bit words, so an expected pointer is cut to the same width
// before the comparison. The whole address survives only where pointers fit in 32 bits.
uint32_t A(const void* pointer) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer)); }

TEST(HostBindings, EveryBindingCallsItsHostFunctionWithItsArguments) {
  HostSimulator& sim = HostSimulator::Start();
  // Separate buffers give each pointer argument its own address, so a binding that swapped record
  // and item would show up as a wrong argument list.
  uint8_t record[16] = {};
  uint8_t item[16] = {};
  uint32_t pair[2] = {};
  const uint16_t text[] = {'h', 'i', 0};
  const char layout[] = "modify.wnd";
  // The bindings differ in parameters and results, so each row wraps its call in a function
  // without either. The lambdas hold references to the buffers above, which outlive the table.
  struct Case {
    const char* what;
    std::function<void()> call;
    HostFn fn;
    std::vector<uint32_t> arguments;
  };
  // The expected list is what the host receives, not what the caller writes: HostUseItem takes two
  // arguments but the host sees 1 and 1 after them, and HostOpenDialog adds a final 0.
  // HostAuxObjectCall takes none and supplies all three itself.
  const std::vector<Case> cases = {
      {"ModeTest", [] { HostModeTest(516); }, HostFn::ModeTest, {516}},
      {"PlaySound", [] { HostPlaySound(895, 100); }, HostFn::PlaySound, {895, 100}},
      {"ShowMessage", [&] { HostShowMessage(text); }, HostFn::ShowMessage, {A(text)}},
      {"OpenPanel", [] { HostOpenPanel(4); }, HostFn::OpenPanel, {4}},
      {"FirstPlayer", [] { HostFirstPlayer(); }, HostFn::FirstPlayer, {}},
      {"NextPlayer", [&] { HostNextPlayer(record); }, HostFn::NextPlayer, {A(record)}},
      {"ObjectById", [] { HostObjectById(0x1234); }, HostFn::ObjectById, {0x1234}},
      {"StatusQuery", [] { HostStatusQuery(2); }, HostFn::StatusQuery, {2}},
      {"TextQuery", [] { HostTextQuery(); }, HostFn::TextQuery, {}},
      {"ItemClass", [&] { HostItemClass(item); }, HostFn::ItemClass, {A(item)}},
      {"ItemSideAllowed", [&] { HostItemSideAllowed(item, 0xFE); }, HostFn::ItemSideAllowed, {A(item), 0xFE}},
      {"CanWield", [&] { HostCanWield(record, item); }, HostFn::CanWield, {A(record), A(item)}},
      {"Unwield", [&] { HostUnwield(record, item); }, HostFn::Unwield, {A(record), A(item)}},
      {"Wield", [&] { HostWield(record, item); }, HostFn::Wield, {A(record), A(item)}},
      {"PlaceTrap",
       [&] { HostPlaceTrap(record, item, pair); },
       HostFn::PlaceTrap,
       {A(record), A(item), A(pair)}},
      {"UseItem", [&] { HostUseItem(record, item); }, HostFn::UseItem, {A(record), A(item), 1, 1}},
      {"EntityFeedback",
       [&] { HostEntityFeedback(record); },
       HostFn::EntityFeedback,
       {A(record), hostsim::Var::RefusalText, 0}},
      {"PlayEntitySound",
       [&] { HostPlayEntitySound(925, record, 2, 0x77); },
       HostFn::PlayEntitySound,
       {925, A(record), 2, 0x77}},
      {"LoadWindow",
       [&] { HostLoadWindow(layout, SomeHandler); },
       HostFn::LoadWindow,
       {A(layout), A(reinterpret_cast<const void*>(&SomeHandler))}},
      {"WindowSetup", [] { HostWindowSetup(0x55); }, HostFn::WindowSetup, {0x55, 0}},
      {"WindowControl", [] { HostWindowControl(0x55, 1981); }, HostFn::WindowControl, {0x55, 1981}},
      {"ControlFlagA", [&] { HostControlFlagA(record); }, HostFn::ControlFlagA, {A(record), 1}},
      {"ControlFlagB", [&] { HostControlFlagB(record); }, HostFn::ControlFlagB, {A(record), 0}},
      {"ControlMessage",
       [&] { HostControlMessage(record, 16397, text); },
       HostFn::ControlMessage,
       {A(record), 16397, A(text), 0xFFFFFFFFu}},
      {"EventControlId", [] { HostEventControlId(0x66); }, HostFn::EventControlId, {0x66}},
      {"WindowClose", [] { HostWindowClose(0x55); }, HostFn::WindowClose, {0x55}},
      {"WindowDestroy", [] { HostWindowDestroy(0x55); }, HostFn::WindowDestroy, {0x55}},
      {"AuxAction", [] { HostAuxAction(); }, HostFn::AuxAction, {}},
      {"AuxObjectCall",
       [] { HostAuxObjectCall(); },
       HostFn::AuxObjectCall,
       {hostsim::Var::AuxObject, 200, 100}},
      {"OpenDialog",
       [&] { HostOpenDialog(record, text, text, 163, SomeCallback); },
       HostFn::OpenDialog,
       {A(record), A(text), A(text), 163, A(reinterpret_cast<const void*>(&SomeCallback)), 0}},
      {"DialogActive", [] { HostDialogActive(); }, HostFn::DialogActive, {}},
      {"DialogText", [] { HostDialogText(4008); }, HostFn::DialogText, {4008}},
      {"QueryServer",
       [] { HostQueryServer(0x0100007F, 0xBEEF, 7, 8); },
       HostFn::QueryServer,
       {0x0100007F, 0xBEEF, 7, 8}},
      {"Connect", [] { HostConnect(); }, HostFn::Connect, {}},
  };
  // A host function added to the enumeration without a row here stops the test at once, before a
  // shorter table can pass for full coverage.
  ASSERT_EQ(cases.size(), static_cast<size_t>(hostsim::kHostFnCount));
  for (const Case& c : cases) {
    // The log has to be emptied before each call, or the count below would include the calls of
    // earlier rows.
    sim.ClearCalls();
    c.call();
    auto calls = sim.Calls();
    // This must end the test on failure because calls[0] is read next. It also rejects a binding
    // that makes a second host call on the side.
    ASSERT_EQ(calls.size(), 1u) << c.what;
    EXPECT_EQ(calls[0].fn, c.fn) << c.what << " reached " << hostsim::RowOf(calls[0].fn).name;
    EXPECT_EQ(calls[0].Args(), c.arguments) << c.what;
  }
}

TEST(HostBindings, ResultsComeBackAsTheHostGaveThem) {
  HostSimulator& sim = HostSimulator::Start();
  // The upper bytes are deliberately nonzero: of 0xABCDEF12 only 0x12 may come back, so a binding
  // that returned the whole word would fail.
  sim.Returns(HostFn::StatusQuery, 0xABCDEF12u);
  EXPECT_EQ(HostStatusQuery(2), 0x12) << "only the low byte";
  // With only the top bit set, a result that was narrowed or reduced to 0 or 1 on the way back
  // would differ.
  sim.Returns(HostFn::ModeTest, 0x80000000u);
  EXPECT_EQ(HostModeTest(1), 0x80000000u);
  // The comparison below is of addresses, not of characters, so the host's own pointer has to come
  // back.
  static const char hostText[] = "text";
  sim.Returns(HostFn::TextQuery, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hostText)));
  EXPECT_EQ(HostTextQuery(), hostText);
  // This test adds no player, so the start of the player walk has nothing to give and the binding
  // must hand back null.
  EXPECT_EQ(HostFirstPlayer(), nullptr);
}

}  // namespace
