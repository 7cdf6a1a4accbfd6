// Notice 418, the address dialog's handler and close callback, and the
// connect thread that follows the dialog.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/HostMemory.h"
#include "hostsim/HostSim.h"
#include "module/NoticeEntry.h"
#include "servers/AddressDialog.h"
#include "servers/AddressList.h"
#include "servers/ConnectThread.h"

using hostsim::HostCall;
using hostsim::HostFn;
using hostsim::HostSimulator;
namespace Var = hostsim::Var;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kSubmit = 4001;
constexpr uint32_t kAddressInput = 4008;
// Byte offset of the event handler's address in the dialog record, the one field that notice 418
// leaves nonzero.
constexpr uint32_t kHandlerOffset = 376;

constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a | (b << 8) | (c << 16) | (d << 24);
}

template <typename T>
uint32_t Address(T* pointer) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

std::u16string TextAt(uint32_t address) {
  std::u16string text;
  // Reads up to the terminating zero unit, so the address must not be 0.
  for (const auto* at = reinterpret_cast<const char16_t*>(static_cast<uintptr_t>(address)); *at != 0; ++at)
    text += *at;
  return text;
}

std::vector<uint32_t> SoundsOf(const std::vector<HostCall>& calls) {
  std::vector<uint32_t> sounds;
  for (const HostCall& call : calls) {
    if (call.fn != HostFn::PlaySound) continue;
    // Checked here for every sound, so the tests compare sound ids alone.
    EXPECT_EQ(call.Arg(1), 100u);
    sounds.push_back(call.Arg(0));
  }
  return sounds;
}

// Fixture that drives the dialog's handler and close callback against a fresh simulator. A connect
// thread ends in either Connect or OpenDialog; both callbacks record the calling thread, and
// WaitForOutcome compares the number recorded with the number of closes made through CloseDialog.
class AddressDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = &HostSimulator::Start();
    // This callback and the next read the fixture's fields when called, so Event can change the
    // answers without installing them again.
    sim->OnCall(HostFn::EventControlId, [this](const HostCall&) { return control; });
    sim->OnCall(HostFn::DialogText, [this](const HostCall&) { return text; });
    sim->OnCall(HostFn::Connect, [this](const HostCall&) {
      RecordThread();
      return 0u;
    });
    sim->OnCall(HostFn::OpenDialog, [this](const HostCall&) {
      RecordThread();
      return 0u;
    });
  }

  void TearDown() override {
    // A thread of this test must be done before the next one resets the host.
    EXPECT_TRUE(WaitForOutcome()) << "a connect thread is still running";
  }

  // The typed text, held in host memory; nullptr for a null text.
  void Type(const char16_t* typed) {
    if (typed == nullptr) {
      text = 0;
      return;
    }
    const std::u16string value = typed;
    // Two bytes per unit and one unit for the terminator. An empty text thus still has a record
    // and a nonzero address, unlike a null text.
    uint8_t* record = sim->NewRecord(2 * (value.size() + 1));
    std::memcpy(record, value.c_str(), 2 * (value.size() + 1));
    text = Address(record);
  }

  int32_t Event(uint32_t controlId, const char16_t* typed) {
    // Control and text must be set before the handler runs, because it asks the host for both. The
    // first two arguments are arbitrary; the third is recognizable so that a test can find it in
    // the EventControlId call.
    control = controlId;
    Type(typed);
    return AddressDialogHandler(0x111, 0x222, 0x5EED);
  }

  void RecordThread() {
    // The connect thread appends while the test thread polls, so both sides take the lock.
    std::lock_guard<std::mutex> lock(threadMutex);
    outcomeThreads.push_back(std::this_thread::get_id());
  }

  std::vector<std::thread::id> OutcomeThreads() {
    std::lock_guard<std::mutex> lock(threadMutex);
    return outcomeThreads;
  }

  // Waits, at most a few seconds, until every started thread has made its
  // one outcome call; true when none is left.
  bool WaitForOutcome() {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // With no close expected the loop ends at once, so TearDown costs nothing in tests that start
    // no thread.
    while (OutcomeThreads().size() < expectedOutcomes) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Closes the dialog as the host does; one thread is expected to follow.
  void CloseDialog() {
    // Only closes that should lead to an outcome may be counted. Tests of a blocked or failed
    // start call StartConnectThread directly, or the wait would run into its deadline.
    ++expectedOutcomes;
    StartConnectThread();
  }

  HostSimulator* sim = nullptr;
  uint32_t control = 0;
  uint32_t text = 0;
  size_t expectedOutcomes = 0;
  std::mutex threadMutex;
  std::vector<std::thread::id> outcomeThreads;
};

TEST_F(AddressDialog, Notice418OpensTheDialogWithAFreshRecord) {
  // Filled with a nonzero pattern so that any byte the notice fails to clear shows up below.
  std::memset(AddressDialogRecord, 0xA5, sizeof AddressDialogRecord);
  sim->Returns(HostFn::OpenDialog, 0x5151);
  EXPECT_EQ(OnLibraryNotice(418, 7, 8, 9), 0x5151);

  const auto calls = sim->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].fn, HostFn::DialogActive);
  ASSERT_EQ(calls[1].fn, HostFn::OpenDialog);
  const HostCall& open = calls[1];
  EXPECT_EQ(open.Arg(0), Address(AddressDialogRecord));
  EXPECT_EQ(TextAt(open.Arg(1)), u"Ip Address");
  EXPECT_EQ(TextAt(open.Arg(2)), u"Enter address");
  EXPECT_EQ(open.Arg(3), 163u);
  EXPECT_EQ(open.Arg(4), Address(reinterpret_cast<void*>(&StartConnectThread)));
  EXPECT_EQ(open.Arg(5), 0u);

  for (uint32_t at = 0; at < sizeof AddressDialogRecord; ++at) {
    // Skips bytes 376 to 379, the handler's address, which is compared on its own afterwards.
    if (at >= kHandlerOffset && at < kHandlerOffset + 4) continue;
    ASSERT_EQ(AddressDialogRecord[at], 0) << "byte " << at;
  }
  EXPECT_EQ(FieldAt<uint32_t>(AddressDialogRecord, kHandlerOffset),
            Address(reinterpret_cast<void*>(&AddressDialogHandler)));
}

TEST_F(AddressDialog, Notice418WithADialogOpenDoesNothing) {
  std::memset(AddressDialogRecord, 0xA5, sizeof AddressDialogRecord);
  // The top bit is set to show that the host's whole 32-bit answer comes back as the notice's
  // result, negative as an int32_t.
  sim->Returns(HostFn::DialogActive, 0x80000002u);
  EXPECT_EQ(OnLibraryNotice(418, 0, 0, 0), static_cast<int32_t>(0x80000002u));
  const auto calls = sim->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].fn, HostFn::DialogActive);
  // The fill pattern must survive: an open dialog may still be using the record.
  for (uint8_t byte : AddressDialogRecord) ASSERT_EQ(byte, 0xA5);
}

// One handler event and its expected effects. The address counts only when stored is true.
struct EventCase {
  const char* what;
  uint32_t control;
  const char16_t* text;
  int32_t result;
  std::vector<uint32_t> sounds;
  bool stored;
  uint32_t address;
};

TEST_F(AddressDialog, TheHandlerStoresValidAddressesAndRefusesTheRest) {
  // 27 characters fit the conversion buffer; 28 do not, though the first 27
  // of them would make an address.
  const std::u16string fits = u"1.2.3.4" + std::u16string(20, u' ');
  // The address has 7 characters and the padding 20, which makes 27; one more space makes 28.
  const std::u16string tooLong = fits + u" ";
  const EventCase cases[] = {
      {"valid", kSubmit, u"192.168.0.10", 1, {766}, true, Ip(192, 168, 0, 10)},
      {"the same again", kSubmit, u"192.168.0.10", 1, {766}, true, Ip(192, 168, 0, 10)},
      {"empty", kSubmit, u"", 0, {766, 925}, false, 0},
      {"null text", kSubmit, nullptr, 0, {766, 925}, false, 0},
      {"no address", kSubmit, u"server.example", 0, {766, 925}, false, 0},
      {"broadcast", kSubmit, u"255.255.255.255", 0, {766, 925}, false, 0},
      {"no OEM address", kSubmit, u"1.2.3.\u00E9", 0, {766, 925}, false, 0},
      {"27 bytes", kSubmit, fits.c_str(), 1, {766}, true, Ip(1, 2, 3, 4)},
      {"28 bytes", kSubmit, tooLong.c_str(), 0, {766, 925}, false, 0},
      {"another control", kAddressInput, u"10.0.0.1", 0, {766}, false, 0},
      {"no control", 0, u"10.0.0.1", 0, {766}, false, 0},
  };
  for (const EventCase& c : cases) {
    // Preset to the opposite of the expected value, so a handler that leaves the flag alone fails
    // in every case.
    AddressInvalid.store(c.stored ? 1 : 0);
    // Earlier cases have already added addresses, so only the growth is compared. A repeated
    // address is stored again and counts too.
    const size_t before = StoredAddressCount();
    sim->ClearCalls();
    EXPECT_EQ(Event(c.control, c.text), c.result) << c.what;

    const auto calls = sim->Calls();
    ASSERT_GE(calls.size(), 3u) << c.what;
    EXPECT_EQ(calls[0].fn, HostFn::EventControlId) << c.what;
    EXPECT_EQ(calls[0].Arg(0), 0x5EEDu) << "the third argument is the event";
    EXPECT_EQ(calls[1].fn, HostFn::DialogText) << c.what;
    EXPECT_EQ(calls[1].Arg(0), kAddressInput);
    EXPECT_EQ(calls[2].fn, HostFn::PlaySound) << c.what;
    EXPECT_EQ(SoundsOf(calls), c.sounds) << c.what;
    // The control query, the text query and the sounds are the only host calls allowed. A refused
    // submit plays 766 and then 925; another control plays 766 alone.
    EXPECT_EQ(calls.size(), 2 + c.sounds.size()) << c.what;

    EXPECT_EQ(AddressInvalid.load(), c.stored ? 0 : 1) << c.what;
    ASSERT_EQ(StoredAddressCount(), before + (c.stored ? 1 : 0)) << c.what;
    if (c.stored) {
      uint32_t address = 0;
      // The old count is the index of the address just appended.
      ASSERT_TRUE(StoredAddressAt(before, &address));
      EXPECT_EQ(address, c.address) << c.what;
    }
  }
}

TEST_F(AddressDialog, AValidAddressLeadsToTheHostsConnectStepFromTheThread) {
  // The dialog is still open at the thread's first look and closed at its
  // second.
  std::vector<Clock::time_point> looks;
  std::mutex looksMutex;
  sim->OnCall(HostFn::DialogActive, [&](const HostCall&) -> uint32_t {
    std::lock_guard<std::mutex> lock(looksMutex);
    looks.push_back(Clock::now());
    // The look is recorded before the answer is chosen, so the first sees size 1 and gets 1
    // (open), and the second sees size 2 and gets 0 (closed).
    return looks.size() == 1 ? 1 : 0;
  });
  EXPECT_EQ(Event(kSubmit, u"192.168.0.10"), 1);
  // Drops the handler's own calls, leaving only those of the close and its thread.
  sim->ClearCalls();
  CloseDialog();
  ASSERT_TRUE(WaitForOutcome());

  const auto calls = sim->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].fn, HostFn::DialogActive);
  EXPECT_EQ(calls[1].fn, HostFn::DialogActive);
  EXPECT_EQ(calls[2].fn, HostFn::Connect);
  ASSERT_EQ(OutcomeThreads().size(), 1u);
  EXPECT_NE(OutcomeThreads()[0], std::this_thread::get_id());
  std::lock_guard<std::mutex> lock(looksMutex);
  ASSERT_EQ(looks.size(), 2u);
  // The limit is 10 ms under the interval to allow for timer granularity.
  EXPECT_GE(looks[1] - looks[0], std::chrono::milliseconds(290)) << "a look every 300 ms";
}

TEST_F(AddressDialog, ARefusedTextLeadsToTheInvalidAddressNotice) {
  // 256 does not fit in one part of an address, so the handler refuses it and sets the flag that
  // sends the thread to the notice.
  EXPECT_EQ(Event(kSubmit, u"10.0.0.256"), 0);
  sim->ClearCalls();
  CloseDialog();
  ASSERT_TRUE(WaitForOutcome());

  const auto calls = sim->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].fn, HostFn::DialogActive);
  ASSERT_EQ(calls[1].fn, HostFn::OpenDialog);
  const HostCall& notice = calls[1];
  // Arguments 0 and 1 carry the record and the title when the address dialog opens; the notice has
  // neither.
  EXPECT_EQ(notice.Arg(0), 0u);
  EXPECT_EQ(notice.Arg(1), 0u);
  EXPECT_EQ(TextAt(notice.Arg(2)), u"Invalid Address");
  EXPECT_EQ(notice.Arg(3), 33u);
  EXPECT_EQ(notice.Arg(4), Address(reinterpret_cast<void*>(&ClickSoundCallback)));
  EXPECT_EQ(notice.Arg(5), 0u);
  EXPECT_NE(OutcomeThreads().at(0), std::this_thread::get_id());

  // Closing the notice clicks.
  sim->ClearCalls();
  ClickSoundCallback();
  EXPECT_EQ(SoundsOf(sim->Calls()), std::vector<uint32_t>{766});
  EXPECT_EQ(sim->Calls().size(), 1u);
}

TEST_F(AddressDialog, AnotherControlAfterAValidAddressStillEndsInTheNotice) {
  const size_t before = StoredAddressCount();
  EXPECT_EQ(Event(kSubmit, u"10.1.2.3"), 1);
  // The flag follows the latest event, not the stored list: this one marks the address invalid
  // again although the first event's address remains.
  EXPECT_EQ(Event(kAddressInput, u"10.1.2.3"), 0);
  ASSERT_EQ(StoredAddressCount(), before + 1) << "the address stays stored";
  sim->ClearCalls();
  CloseDialog();
  ASSERT_TRUE(WaitForOutcome());
  EXPECT_EQ(sim->CallsTo(HostFn::OpenDialog).size(), 1u);
  EXPECT_TRUE(sim->CallsTo(HostFn::Connect).empty());
}

TEST_F(AddressDialog, ABlockedConnectStartsNoThread) {
  const size_t before = StoredAddressCount();
  EXPECT_EQ(Event(kSubmit, u"10.4.5.6"), 1);
  // Set after the handler has accepted the address, so the block alone keeps the thread from
  // starting.
  sim->Write<uint32_t>(Var::ConnectBlocked, 1);
  sim->ClearCalls();
  StartConnectThread();
  // A started thread would look at the host's dialogs at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_TRUE(sim->Calls().empty());
  EXPECT_EQ(StoredAddressCount(), before + 1);

  // Unblocked, the same close goes on to the connect step.
  sim->Write<uint32_t>(Var::ConnectBlocked, 0);
  // No event comes in between: the accepted state must have outlasted the blocked close.
  CloseDialog();
  ASSERT_TRUE(WaitForOutcome());
  EXPECT_EQ(sim->CallsTo(HostFn::Connect).size(), 1u);
}

TEST_F(AddressDialog, AThreadThatCannotStartLeavesNothingBehind) {
  EXPECT_EQ(Event(kSubmit, u"10.7.8.9"), 1);
  // No 32-bit process has room for a thread stack this large.
  pthread_attr_t previous;
  // The default attributes belong to the whole process, so they are saved here and put back after
  // the failed start.
  ASSERT_EQ(pthread_getattr_default_np(&previous), 0);
  pthread_attr_t huge;
  pthread_attr_init(&huge);
  ASSERT_EQ(pthread_attr_setstacksize(&huge, 0xF0000000u), 0);
  // Threads created without attributes of their own take these defaults, so the module's thread
  // creation fails without any change to the module.
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  sim->ClearCalls();
  StartConnectThread();
  // Must come before the second close, whose thread would otherwise fail to start as well.
  pthread_setattr_default_np(&previous);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&previous);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(sim->Calls().empty());

  // A normal close must still work after the failed one, and exactly one Connect shows that the
  // failed start did not run late.
  CloseDialog();
  ASSERT_TRUE(WaitForOutcome());
  EXPECT_EQ(sim->CallsTo(HostFn::Connect).size(), 1u);
}

}  // namespace
