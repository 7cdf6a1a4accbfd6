// The real Korvane.dll inside the simulated host, under Wine: loaded with
// LoadLibrary into a process whose image covers the host's address range.
#include <gtest/gtest.h>
#include <winsock2.h>

#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "hostsim/HostSim.h"
#include "hostsim/Loopback.h"
#include "hostsim/MeasuredCall.h"
#include "hostsim/SimWindow.h"

using hostsim::HostFn;
using hostsim::HostSimulator;
namespace Var = hostsim::Var;

namespace {

std::string ProgramDirectory() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string text = path;
  return text.substr(0, text.find_last_of("\\/") + 1);
}

class WineHost : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = &HostSimulator::Start();
    char previous[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, previous);
    previousDirectory = previous;
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    directory = std::string(temp) + "korvane-wine-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(directory.c_str(), nullptr);
    ASSERT_TRUE(SetCurrentDirectoryA(directory.c_str()));
  }

  void TearDown() override {
    if (module != nullptr) FreeLibrary(module);
    SetCurrentDirectoryA(previousDirectory.c_str());
    DeleteFileA((directory + "\\korvane.cfg").c_str());
    DeleteFileA((directory + "\\korvane.cfg.tmp").c_str());
    DeleteFileA((directory + "\\game_ip.txt").c_str());
    RemoveDirectoryA(directory.c_str());
  }

  void LoadModule() {
    module = LoadLibraryA((ProgramDirectory() + "Korvane.dll").c_str());
    ASSERT_NE(module, nullptr) << "LoadLibrary failed: " << GetLastError();
  }

  void UnloadModule() {
    ASSERT_TRUE(FreeLibrary(module));
    module = nullptr;
  }

  bool InsideModule(uint32_t address) const {
    auto base = reinterpret_cast<uintptr_t>(module);
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    return address >= base && address < base + nt->OptionalHeader.SizeOfImage;
  }

  uint32_t Export() const {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(GetProcAddress(module, "OnLibraryNotice")));
  }

  // Calls the export as the host does and checks that it leaves its four
  // arguments for the caller to remove.
  int32_t Notice(uint32_t code, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0) {
    const uint32_t arguments[] = {code, a, b, c};
    hostsim::MeasuredResult measured = hostsim::CallMeasured(Export(), arguments, 4);
    EXPECT_EQ(measured.bytesLeftOnStack, 16u) << "the export must use the C convention";
    return static_cast<int32_t>(measured.result);
  }

  void WriteOptionsFile(const std::string& text) {
    HANDLE file =
        CreateFileA("korvane.cfg", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
  }

  void WriteAddressFile(const std::string& text) {
    HANDLE file =
        CreateFileA("game_ip.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
  }

  // Notice 260 with a search record of three words; the probed addresses,
  // each probe checked to carry the record's values.
  std::vector<uint32_t> ServerSearch() {
    const uint32_t words[] = {0x7777C351u, 0x01020304u, 0xFEEDF00Du};
    uint8_t* record = sim->NewRecord(sizeof words);
    std::memcpy(record, words, sizeof words);
    sim->ClearCalls();
    Notice(260, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record)));
    std::vector<uint32_t> probed;
    for (const hostsim::HostCall& call : sim->Calls()) {
      EXPECT_EQ(call.fn, HostFn::QueryServer);
      EXPECT_EQ(call.Args(), (std::vector<uint32_t>{call.Arg(0), 0xC351u, 0x01020304u, 0xFEEDF00Du}));
      probed.push_back(call.Arg(0));
    }
    return probed;
  }

  std::string ReadOptionsFile() {
    HANDLE file =
        CreateFileA("korvane.cfg", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "(no korvane.cfg)";
    char buffer[1024];
    DWORD read = 0;
    ReadFile(file, buffer, sizeof buffer, &read, nullptr);
    CloseHandle(file);
    return std::string(buffer, read);
  }

  HostSimulator* sim = nullptr;
  HMODULE module = nullptr;
  std::string previousDirectory;
  std::string directory;
};

DWORD WINAPI ShortThread(LPVOID) { return 0; }

TEST_F(WineHost, AttachPutsTheHookInTheSlotAndUnloadGivesItBack) {
  const uint32_t platformRecvfrom = HostSimulator::PlatformRecvfromAddress();
  ASSERT_EQ(sim->Read<uint32_t>(Var::RecvfromSlot), platformRecvfrom);

  LoadModule();
  const uint32_t hook = sim->Read<uint32_t>(Var::RecvfromSlot);
  EXPECT_NE(hook, platformRecvfrom);
  EXPECT_TRUE(InsideModule(hook)) << std::hex << hook;

  // Thread attach and detach leave the slot alone.
  HANDLE thread = CreateThread(nullptr, 0, ShortThread, nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, 5000);
  CloseHandle(thread);
  EXPECT_EQ(sim->Read<uint32_t>(Var::RecvfromSlot), hook);

  // A second LoadLibrary is no new attach.
  sim->Write<uint32_t>(Var::RecvfromSlot, 0x00ABCDEFu);
  HMODULE again = LoadLibraryA((ProgramDirectory() + "Korvane.dll").c_str());
  ASSERT_EQ(again, module);
  EXPECT_EQ(sim->Read<uint32_t>(Var::RecvfromSlot), 0x00ABCDEFu);
  FreeLibrary(again);
  sim->Write<uint32_t>(Var::RecvfromSlot, hook);

  UnloadModule();
  EXPECT_EQ(sim->Read<uint32_t>(Var::RecvfromSlot), platformRecvfrom);
}

TEST_F(WineHost, AnOrdinaryDatagramComesThroughTheSlotUnchanged) {
  LoadModule();
  hostsim::Loopback loopback;
  ASSERT_TRUE(hostsim::OpenLoopback(&loopback));
  const uint8_t datagrams[][6] = {{'h', 'e', 'l', 'l', 'o', '!'}, {0x3B, 0xF1, 0x03, 0x00, 0x00, 0x00}};
  for (const auto& datagram : datagrams) {
    ASSERT_TRUE(hostsim::SendToReceiver(loopback, datagram, sizeof datagram));
    uint8_t buffer[64];
    std::memset(buffer, 0xEE, sizeof buffer);
    uint8_t from[16] = {};
    int32_t fromLength = 16;
    const uint32_t arguments[] = {loopback.receiver,
                                  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer)),
                                  sizeof buffer,
                                  0,
                                  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(from)),
                                  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&fromLength))};
    hostsim::MeasuredResult measured =
        hostsim::CallMeasured(sim->Read<uint32_t>(Var::RecvfromSlot), arguments, 6);
    EXPECT_EQ(measured.bytesLeftOnStack, 0u) << "the hook must remove its six arguments";
    EXPECT_EQ(static_cast<int32_t>(measured.result), static_cast<int32_t>(sizeof datagram));
    EXPECT_EQ(std::memcmp(buffer, datagram, sizeof datagram), 0);
    EXPECT_EQ(buffer[sizeof datagram], 0xEE);
    EXPECT_EQ(fromLength, 16);
    EXPECT_EQ(std::memcmp(from, loopback.senderAddress, 16), 0);
  }
  hostsim::CloseLoopback(&loopback);
  EXPECT_TRUE(sim->Calls().empty());
}

TEST_F(WineHost, TheExportAnswersTheSmallNotices) {
  LoadModule();
  ASSERT_NE(Export(), 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(GetProcAddress(module, MAKEINTRESOURCEA(1))), Export())
      << "ordinal 1 is the export";

  sim->Write<uint32_t>(Var::LocalEntity, 0x00C0FFEEu);
  EXPECT_EQ(Notice(257), 0);
  EXPECT_EQ(sim->Read<uint32_t>(Var::LocalEntity), 0u);
  EXPECT_EQ(Notice(258), 1);
  EXPECT_EQ(Notice(259), 2);
  sim->SetModeResult(1, 7);
  EXPECT_EQ(Notice(263), 7);
  EXPECT_EQ(Notice(264), 7);
  sim->SetModeResult(1, 0);
  EXPECT_EQ(Notice(263), 0);
  EXPECT_EQ(Notice(264), 0);
  EXPECT_EQ(Notice(262), 5);
  EXPECT_EQ(Notice(419), 162);
  EXPECT_EQ(Notice(421), 164);
  EXPECT_EQ(Notice(256), -1);
  EXPECT_EQ(Notice(0), -257);

  EXPECT_EQ(Notice(261), 32);
  EXPECT_EQ(Notice(261), 0);
  sim->Write<uint16_t>(0x62F07E, 9);
  EXPECT_EQ(Notice(261), 4);

  const auto modeTests = sim->CallsTo(HostFn::ModeTest);
  ASSERT_EQ(modeTests.size(), 4u);
  for (const auto& call : modeTests) EXPECT_EQ(call.Arg(0), 1u);
  EXPECT_EQ(sim->CallsTo(HostFn::StatusQuery).size(), 3u);
}

TEST_F(WineHost, TheOptionsFileIsReadAtAttach) {
  WriteOptionsFile("AUTO_SHIELD = 0\r\nMOUSE_KEYBOARD_ROLL = 1\r\nEXTENSION_MESSAGES = 1\r\n----------");
  sim->Write<uint32_t>(Var::OptionFlags, 0xFFFF0003u);
  LoadModule();
  EXPECT_EQ(sim->Read<uint32_t>(Var::OptionFlags), 0xFFFF0029u);
}

TEST_F(WineHost, AnOptionsFileHeldOpenElsewhereIsNotRead) {
  WriteOptionsFile("AUTO_SHIELD = 1\r\nMOUSE_KEYBOARD_ROLL = 1");
  HANDLE held =
      CreateFileA("korvane.cfg", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  sim->Write<uint32_t>(Var::OptionFlags, 0x40u);
  LoadModule();
  EXPECT_EQ(sim->Read<uint32_t>(Var::OptionFlags), 0x40u);
  EXPECT_NE(sim->Read<uint32_t>(Var::RecvfromSlot), HostSimulator::PlatformRecvfromAddress());
  CloseHandle(held);
}

// A datagram read by the host through its slot, that is, through the hook.
struct SlotRead {
  int32_t count = 0;
  int32_t fromLength = 16;
  uint8_t buffer[512] = {};
};

SlotRead ReadThroughSlot(uint32_t socket) {
  SlotRead read;
  uint8_t from[16] = {};
  read.count =
      hostsim::ReceiveThroughSlot(socket, read.buffer, sizeof read.buffer, 0, from, &read.fromLength);
  return read;
}

const uint8_t kNeutralPacket[16] = {0x01, 0x03, 0x3F, 0x0A, 0x01, 0x00, 0x00, 0x00,
                                    0x5B, 0x01, 0x00, 0x00, 0x62, 0x5B, 0xA5, 0x02};

TEST_F(WineHost, AClientsRollRequestIsRolledAndConfirmedToThatClientOnly) {
  LoadModule();
  sim->SetServer(true);
  sim->Write<uint32_t>(Var::OptionFlags, 0x08);
  hostsim::PlayerSpec spec;
  spec.objectId = 4242;
  const hostsim::SimPlayer player = sim->AddPlayer(spec);
  uint8_t* first = sim->AddItem(player, {});
  uint8_t* second = sim->AddItem(player, {});
  sim->SetWielded(player, first);
  const auto wielded = [&] {
    uint32_t item = 0;
    std::memcpy(&item, player.character + hostsim::Layout::kCharacterWielded, 4);
    return static_cast<uintptr_t>(item);
  };
  hostsim::Loopback client, stranger;
  ASSERT_TRUE(hostsim::OpenLoopback(&client));
  ASSERT_TRUE(hostsim::OpenLoopback(&stranger));

  const uint8_t forward[9] = {0x3A, 0xF1, 0x00, 0x00, 0x92, 0x10, 0x00, 0x00, 0x01};
  ASSERT_TRUE(hostsim::SendToReceiver(client, forward, sizeof forward));
  const SlotRead read = ReadThroughSlot(client.receiver);
  EXPECT_EQ(read.count, 9);
  EXPECT_EQ(std::memcmp(read.buffer, kNeutralPacket, 16), 0);
  EXPECT_EQ(read.fromLength, 16);
  EXPECT_EQ(wielded(), reinterpret_cast<uintptr_t>(second));
  uint8_t reply[64] = {};
  ASSERT_EQ(hostsim::ReceiveOnSender(client, reply, sizeof reply), 4);
  EXPECT_EQ(std::memcmp(reply, "\x3A\xF1\x02\x00", 4), 0);

  // The same player id from another source: no roll, no answer.
  const uint8_t backward[9] = {0x3A, 0xF1, 0x00, 0x00, 0x92, 0x10, 0x00, 0x00, 0x00};
  ASSERT_TRUE(hostsim::SendFromTo(stranger.sender, client.receiverAddress, backward, sizeof backward));
  EXPECT_EQ(ReadThroughSlot(client.receiver).count, 9);
  EXPECT_EQ(wielded(), reinterpret_cast<uintptr_t>(second));
  EXPECT_EQ(hostsim::ReceiveQueued(stranger.sender, reply, sizeof reply), -1);

  hostsim::CloseLoopback(&client);
  hostsim::CloseLoopback(&stranger);
}

TEST_F(WineHost, AStatusQueryIsAnsweredWithOptionsStatusAndRoster) {
  LoadModule();
  sim->SetServer(true);
  sim->Write<uint32_t>(Var::OptionFlags, 0x7B000020u);
  for (const char16_t* name : {u"Alpha", u"Bravo"}) {
    hostsim::PlayerSpec spec;
    spec.name = name;
    spec.objectId = name[0];
    spec.side = name[0] == u'B' ? 1 : 0;
    spec.objectByte = static_cast<uint8_t>(name[0]);
    sim->AddPlayer(spec);
  }
  sim->WriteBytes(0x62F051, "wine server", 12);
  hostsim::Loopback tool;
  ASSERT_TRUE(hostsim::OpenLoopback(&tool));

  const uint8_t query[4] = {0x3A, 0xF1, 0x03, 0x00};
  ASSERT_TRUE(hostsim::SendToReceiver(tool, query, sizeof query));
  const SlotRead read = ReadThroughSlot(tool.receiver);
  EXPECT_EQ(read.count, 4);
  EXPECT_EQ(std::memcmp(read.buffer, kNeutralPacket, 16), 0);

  uint8_t reply[512] = {};
  ASSERT_EQ(hostsim::ReceiveOnSender(tool, reply, sizeof reply), 108);
  EXPECT_EQ(std::memcmp(reply, query, 4), 0);
  uint32_t options = 0;
  std::memcpy(&options, reply + 4, 4);
  EXPECT_EQ(options, 0x7B000020u);
  EXPECT_STREQ(reinterpret_cast<const char*>(reply + 8), "wine server");
  const uint8_t roster[36] = {0, 'A', 'A', 'l', 'p', 'h', 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              1, 'B', 'B', 'r', 'a', 'v', 'o', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(reply + 72, roster, sizeof roster), 0);
  hostsim::CloseLoopback(&tool);
}

// An IPv4 address in network byte order, as a little-endian word.
constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a | (b << 8) | (c << 16) | (d << 24);
}

TEST_F(WineHost, AServerSearchProbesTheAddressFile) {
  LoadModule();
  EXPECT_TRUE(ServerSearch().empty()) << "no file, nothing typed in";

  WriteAddressFile("10.0.0.1\r\nip 192.168.5.9, 172.16.0.1\r\n\r\n10.0.0.1\t10.0.0.2\r\n");
  EXPECT_EQ(ServerSearch(),
            (std::vector<uint32_t>{Ip(10, 0, 0, 1), Ip(192, 168, 5, 9), Ip(172, 16, 0, 1), 0xFFFFFFFFu}));

  HANDLE held =
      CreateFileA("game_ip.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(ServerSearch().empty()) << "a file held open elsewhere counts as absent";
  CloseHandle(held);
}

TEST_F(WineHost, ATypedAddressIsStoredAndTheConnectThreadFollows) {
  LoadModule();
  std::vector<uint16_t> typed = {'1', '9', '2', '.', '1', '6', '8', '.', '0', '.', '1', '0', 0};
  uint8_t* text = sim->NewRecord(2 * typed.size());
  std::memcpy(text, typed.data(), 2 * typed.size());
  sim->OnCall(HostFn::EventControlId, [](const hostsim::HostCall&) { return 4001u; });
  sim->OnCall(HostFn::DialogText, [text](const hostsim::HostCall&) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(text));
  });
  // The connect step notes the thread it was called on.
  std::atomic<DWORD> connectThreadId{0};
  HANDLE connectThread = nullptr;
  sim->OnCall(HostFn::Connect, [&](const hostsim::HostCall&) {
    connectThread = OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, GetCurrentThreadId());
    connectThreadId = GetCurrentThreadId();
    return 0u;
  });

  EXPECT_EQ(Notice(418), 0);
  const auto opened = sim->CallsTo(HostFn::OpenDialog);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].Arg(3), 163u);
  uint32_t handler = 0;
  std::memcpy(&handler, reinterpret_cast<const void*>(static_cast<uintptr_t>(opened[0].Arg(0) + 376)), 4);
  const uint32_t onClose = opened[0].Arg(4);
  ASSERT_TRUE(InsideModule(handler));
  ASSERT_TRUE(InsideModule(onClose));

  sim->ClearCalls();
  const uint32_t event[] = {0, 0, 0x00E7E000u};
  const hostsim::MeasuredResult handled = hostsim::CallMeasured(handler, event, 3);
  EXPECT_EQ(handled.result, 1u);
  EXPECT_EQ(handled.bytesLeftOnStack, 12u) << "the handler uses the C convention";
  const auto calls = sim->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].Args(), std::vector<uint32_t>{0x00E7E000u});
  EXPECT_EQ(calls[1].Args(), std::vector<uint32_t>{4008});
  EXPECT_EQ(calls[2].Args(), (std::vector<uint32_t>{766, 100}));

  sim->ClearCalls();
  const uint32_t closeArguments[] = {0x11, 0x22};
  EXPECT_EQ(hostsim::CallMeasured(onClose, closeArguments, 2).bytesLeftOnStack, 8u);
  const DWORD deadline = GetTickCount() + 5000;
  while (connectThreadId == 0 && GetTickCount() < deadline) Sleep(1);
  ASSERT_NE(connectThreadId.load(), 0u) << "no connect step within 5 s";
  EXPECT_NE(connectThreadId.load(), GetCurrentThreadId());
  ASSERT_NE(connectThread, nullptr);
  EXPECT_EQ(WaitForSingleObject(connectThread, 5000), WAIT_OBJECT_0);
  DWORD exitCode = 1;
  EXPECT_TRUE(GetExitCodeThread(connectThread, &exitCode));
  EXPECT_EQ(exitCode, 0u);
  CloseHandle(connectThread);
  EXPECT_EQ(sim->CallsTo(HostFn::DialogActive).size(), 1u);
  EXPECT_TRUE(sim->CallsTo(HostFn::OpenDialog).empty());

  EXPECT_EQ(ServerSearch(), std::vector<uint32_t>{Ip(192, 168, 0, 10)});
}

TEST_F(WineHost, AClientWheelRollIsSentOverTheLinkToTheServer) {
  LoadModule();
  hostsim::Loopback loopback;
  ASSERT_TRUE(hostsim::OpenLoopback(&loopback));
  // The host's link to the server: the receiver socket, addressed to the
  // sender socket, which plays the server.
  sim->AddLink(2, loopback.receiver, loopback.senderAddress);
  sim->Write<uint32_t>(Var::LinkIndex, 2);
  sim->Write<uint32_t>(Var::LocalPlayerId, 0x0A0B0C0Du);
  sim->Write<uint32_t>(Var::OptionFlags, 0xFFFF0008u);
  sim->SetServer(false);
  uint8_t* wheel = sim->NewRecord(16);
  wheel[4] = 0x80;

  EXPECT_EQ(Notice(265, 0, 2, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(wheel))), 9);
  uint8_t received[32] = {};
  const int32_t count = hostsim::ReceiveOnSender(loopback, received, sizeof received);
  hostsim::CloseLoopback(&loopback);
  const uint8_t expected[] = {0x3A, 0xF1, 0x00, 0x00, 0x0D, 0x0C, 0x0B, 0x0A, 0x01};
  ASSERT_EQ(count, 9);
  EXPECT_EQ(std::memcmp(received, expected, sizeof expected), 0);
  EXPECT_TRUE(sim->CallsTo(HostFn::PlaySound).empty());
}

TEST_F(WineHost, F8SavesWhatTheOptionsWindowSwitchedIntoKorvaneCfg) {
  LoadModule();
  hostsim::SimWindowHost window(*sim, hostsim::OptionsLayoutControls());
  sim->SetServer(true);
  sim->Write<uint32_t>(Var::OptionFlags, 0x000000C1u);

  EXPECT_EQ(Notice(417, 0x0242), 5);
  ASSERT_NE(window.LastWindow(), 0u);
  EXPECT_TRUE(InsideModule(window.LastHandler()));
  EXPECT_EQ(window.ControlState(1522), 0u);

  // A click on "weapon roll", delivered as the host does.
  const uint32_t click[] = {0, hostsim::kWindowClickEvent, window.EventData(1522)};
  const hostsim::MeasuredResult measured = hostsim::CallMeasured(window.LastHandler(), click, 3);
  EXPECT_EQ(measured.bytesLeftOnStack, 12u) << "the handler must use the C convention";
  EXPECT_EQ(measured.result, 0u);
  EXPECT_EQ(sim->Read<uint32_t>(Var::OptionFlags), 0x000000C9u);

  EXPECT_EQ(Notice(417, 0x0242), 5);
  ASSERT_EQ(sim->CallsTo(HostFn::WindowDestroy).size(), 1u);
  EXPECT_EQ(sim->CallsTo(HostFn::WindowDestroy)[0].Arg(0), window.LastWindow());
  EXPECT_EQ(
      ReadOptionsFile(),
      "AUTO_SHIELD = 0\r\nGREAT_SWORD_BLOKING_WALK = 0\r\nMOUSE_KEYBOARD_ROLL = 1\r\n"
      "BERSERKER_SHIED_BLOCK = 0\r\nEXTENSION_MESSAGES = 0\r\nPANEL1 = 1\r\nPANEL2 = 2\r\nPANEL3 = 3\r\n"
      "PANEL4 = 4\r\nPANEL5 = 5\r\nTRAPKEY = enter2\r\n----------");
}

// The version resource, read from the real file as Windows shows it in the
// file's properties.
std::string VersionText(const std::vector<char>& info, const std::string& name) {
  char* text = nullptr;
  UINT length = 0;
  const std::string path = "\\StringFileInfo\\040904B0\\" + name;
  if (!VerQueryValueA(info.data(), path.c_str(), reinterpret_cast<void**>(&text), &length) || text == nullptr)
    return "(none)";
  return std::string(text);
}

TEST(KorvaneDll, CarriesItsVersionResource) {
  const std::string path = ProgramDirectory() + "Korvane.dll";
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
  ASSERT_GT(size, 0u) << "no version resource: " << GetLastError();
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  const DWORD versionHigh = MAKELONG(KORVANE_VERSION_MINOR, KORVANE_VERSION_MAJOR);
  const DWORD versionLow = MAKELONG(0, KORVANE_VERSION_PATCH);
  EXPECT_EQ(fixed->dwFileVersionMS, versionHigh);
  EXPECT_EQ(fixed->dwFileVersionLS, versionLow);
  EXPECT_EQ(fixed->dwProductVersionMS, versionHigh);
  EXPECT_EQ(fixed->dwProductVersionLS, versionLow);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));

  WORD* translation = nullptr;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translation), &length));
  ASSERT_GE(length, 4u);
  EXPECT_EQ(translation[0], 0x0409);
  EXPECT_EQ(translation[1], 1200);

  EXPECT_EQ(VersionText(info, "ProductName"), "Korvane");
  EXPECT_EQ(VersionText(info, "OriginalFilename"), "Korvane.dll");
  EXPECT_EQ(VersionText(info, "FileVersion"), KORVANE_VERSION);
  EXPECT_EQ(VersionText(info, "ProductVersion"), KORVANE_VERSION);
  EXPECT_NE(VersionText(info, "FileDescription").find("Korvane"), std::string::npos);
}

}  // namespace
