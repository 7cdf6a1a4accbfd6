// The real Korvane.dll inside the simulated host, under Wine: loaded with
// LoadLibrary into a process whose image covers the host's address range.
#include <gtest/gtest.h>
#include <winsock2.h>

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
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
    mapped = module;
  }

  void UnloadModule() {
    ASSERT_TRUE(FreeLibrary(module));
    module = nullptr;
  }

  // Within the image that the last load mapped (which, the DLL being
  // pinned, stays mapped after an unload).
  bool InsideModule(uint32_t address) const {
    auto base = reinterpret_cast<uintptr_t>(mapped);
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(mapped);
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    return address >= base && address < base + nt->OptionalHeader.SizeOfImage;
  }

  uint32_t Export() const {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(GetProcAddress(mapped, "OnLibraryNotice")));
  }

  // Calls the export as the host does and checks that it leaves its four
  // arguments for the caller to remove.
  int32_t Notice(uint32_t code, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0) {
    const uint32_t arguments[] = {code, a, b, c};
    hostsim::MeasuredResult measured = hostsim::CallMeasured(Export(), arguments, 4);
    EXPECT_EQ(measured.bytesLeftOnStack, 16u) << "the export must use the C convention";
    return static_cast<int32_t>(measured.result);
  }

  // Writes the file afresh in the current directory, and closes it.
  static void WriteTextFile(const char* name, const std::string& text) {
    HANDLE file = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
  }
  static void WriteOptionsFile(const std::string& text) { WriteTextFile("korvane.cfg", text); }
  static void WriteAddressFile(const std::string& text) { WriteTextFile("game_ip.txt", text); }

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

  // Loads the DLL while another opener holds korvane.cfg with the given
  // sharing: the load's own open, which shares nothing, must be refused, so
  // the options stay as the host had them.
  void LoadWhileOptionsFileIsHeld(DWORD share) {
    WriteOptionsFile("AUTO_SHIELD = 1\r\nMOUSE_KEYBOARD_ROLL = 1");
    HANDLE held = CreateFileA("korvane.cfg", GENERIC_READ, share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    sim->Write<uint32_t>(Var::OptionFlags, 0x40u);
    LoadModule();
    EXPECT_EQ(sim->Read<uint32_t>(Var::OptionFlags), 0x40u);
    EXPECT_NE(sim->Read<uint32_t>(Var::RecvfromSlot), HostSimulator::PlatformRecvfromAddress());
    CloseHandle(held);
  }

  HostSimulator* sim = nullptr;
  HMODULE module = nullptr;  // what TearDown still has to free
  HMODULE mapped = nullptr;
  std::string previousDirectory;
  std::string directory;
};

DWORD WINAPI ShortThread(LPVOID) { return 0; }

TEST_F(WineHost, AttachPutsTheHookInTheSlotForTheLifeOfTheProcess) {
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

  // The DLL is pinned: however often it is freed it stays mapped, and the
  // slot keeps the hook.
  const HMODULE loaded = module;
  UnloadModule();
  EXPECT_TRUE(FreeLibrary(loaded));
  EXPECT_EQ(GetModuleHandleA("Korvane.dll"), loaded);
  EXPECT_EQ(sim->Read<uint32_t>(Var::RecvfromSlot), hook);
  EXPECT_TRUE(InsideModule(hook));
  EXPECT_NE(Export(), 0u);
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

// Attach runs once a process, so each kind of holder has a test of its own.
TEST_F(WineHost, AnOptionsFileHeldOpenElsewhereIsNotRead) { LoadWhileOptionsFileIsHeld(0); }

TEST_F(WineHost, AnOptionsFileHeldOpenWithFullSharingIsNotRead) {
  LoadWhileOptionsFileIsHeld(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
}

TEST_F(WineHost, EverySaveReplacesTheKorvaneCfgThatIsThere) {
  WriteOptionsFile("AUTO_SHIELD = 1\r\nPANEL1 = q\r\n----------");
  sim->Write<uint32_t>(Var::OptionFlags, 0x00000040u);
  LoadModule();
  ASSERT_EQ(sim->Read<uint32_t>(Var::OptionFlags), 0x00000042u);
  hostsim::SimWindowHost window(*sim, hostsim::OptionsLayoutControls());
  sim->SetServer(true);
  const std::string tail =
      "PANEL2 = 2\r\nPANEL3 = 3\r\nPANEL4 = 4\r\nPANEL5 = 5\r\nTRAPKEY = enter2\r\n----------";
  // Each round: F8, a click on one option, F8 again, which saves over the
  // file of the round before. A temporary file longer than the new text is
  // left over each time, as from a save that was cut short: it is emptied
  // before the new text goes in.
  const struct {
    uint32_t control;
    std::string file;
  } rounds[] = {
      {1522,
       "AUTO_SHIELD = 1\r\nGREAT_SWORD_BLOKING_WALK = 0\r\nMOUSE_KEYBOARD_ROLL = 1\r\n"
       "BERSERKER_SHIED_BLOCK = 0\r\nEXTENSION_MESSAGES = 0\r\nPANEL1 = q\r\n" +
           tail},
      {1520,
       "AUTO_SHIELD = 0\r\nGREAT_SWORD_BLOKING_WALK = 0\r\nMOUSE_KEYBOARD_ROLL = 1\r\n"
       "BERSERKER_SHIED_BLOCK = 0\r\nEXTENSION_MESSAGES = 0\r\nPANEL1 = q\r\n" +
           tail},
      {1522,
       "AUTO_SHIELD = 0\r\nGREAT_SWORD_BLOKING_WALK = 0\r\nMOUSE_KEYBOARD_ROLL = 0\r\n"
       "BERSERKER_SHIED_BLOCK = 0\r\nEXTENSION_MESSAGES = 0\r\nPANEL1 = q\r\n" +
           tail},
  };
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.control);
    ASSERT_NO_FATAL_FAILURE(WriteTextFile("korvane.cfg.tmp", std::string(700, 'y')));
    EXPECT_EQ(Notice(417, 0x0242), 5);
    EXPECT_EQ(window.Click(round.control), 0);
    EXPECT_EQ(Notice(417, 0x0242), 5);
    EXPECT_EQ(ReadOptionsFile(), round.file);
    EXPECT_EQ(GetFileAttributesA("korvane.cfg.tmp"), INVALID_FILE_ATTRIBUTES) << "no temporary file is left";
  }
}

TEST_F(WineHost, ASaveWhileAnotherOpenerHoldsTheTemporaryFileChangesNothing) {
  LoadModule();
  hostsim::SimWindowHost window(*sim, hostsim::OptionsLayoutControls());
  sim->SetServer(true);
  WriteOptionsFile("PANEL1 = q");
  // Whatever the other opener shares, the save's own create shares nothing
  // and is refused before it empties the file.
  const struct {
    DWORD access;
    DWORD share;
  } holders[] = {
      {GENERIC_READ, 0},
      {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
      {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
      // A writer that shares everything: only a create that shares nothing
      // is refused next to it.
      {GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
  };
  for (const auto& holder : holders) {
    SCOPED_TRACE(testing::Message() << std::hex << holder.access << " shared " << holder.share);
    ASSERT_NO_FATAL_FAILURE(WriteTextFile("korvane.cfg.tmp", "held"));
    HANDLE held = CreateFileA("korvane.cfg.tmp", holder.access, holder.share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    EXPECT_EQ(Notice(417, 0x0242), 5);
    EXPECT_EQ(Notice(417, 0x0242), 5);
    EXPECT_EQ(ReadOptionsFile(), "PANEL1 = q") << "the old file stays";
    char content[16] = {};
    DWORD read = 0;
    SetFilePointer(held, 0, nullptr, FILE_BEGIN);
    if (holder.access & GENERIC_READ) {
      ReadFile(held, content, sizeof content, &read, nullptr);
    } else {
      HANDLE reader =
          CreateFileA("korvane.cfg.tmp", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(reader, INVALID_HANDLE_VALUE);
      ReadFile(reader, content, sizeof content, &read, nullptr);
      CloseHandle(reader);
    }
    EXPECT_EQ(std::string(content, read), "held") << "the other opener's file is not emptied";
    CloseHandle(held);
    DeleteFileA("korvane.cfg.tmp");
  }
  // With the temporary file free, the same save goes through.
  EXPECT_EQ(Notice(417, 0x0242), 5);
  EXPECT_EQ(Notice(417, 0x0242), 5);
  EXPECT_NE(ReadOptionsFile().find("PANEL1 = 1\r\n"), std::string::npos);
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

// A datagram larger than the host's buffer fails the receive with
// WSAEMSGSIZE, its first bytes in the buffer. Those of an extension packet
// are blanked and nothing of it is acted on; the host gets the error, and
// the error code, as the socket library gave them. Other datagrams' bytes
// stay as they came.
TEST_F(WineHost, AnExtensionPacketLargerThanTheBufferReachesTheHostBlanked) {
  LoadModule();
  sim->SetServer(true);
  sim->Write<uint32_t>(Var::OptionFlags, 0x28);
  hostsim::Loopback tool;
  ASSERT_TRUE(hostsim::OpenLoopback(&tool));
  std::string showText = std::string("\x3A\xF1\x07\x00", 4) + std::string(200, 'T');
  showText.push_back('\0');
  std::string plain = "\x3A\xF0" + std::string(200, 'P');
  struct Case {
    const char* what;
    const std::string* datagram;
    int32_t capacity;
    bool blanked;
  };
  const Case cases[] = {
      {"an extension packet", &showText, 64, true},
      {"an extension packet into 16 bytes", &showText, 16, true},
      {"an extension packet into 5 bytes", &showText, 5, true},
      {"an extension packet into 2 bytes, its magic alone", &showText, 2, true},
      {"an extension packet into 1 byte", &showText, 1, false},
      {"an ordinary datagram", &plain, 64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim->ClearCalls();
    ASSERT_TRUE(hostsim::SendToReceiver(tool, c.datagram->data(), c.datagram->size()));
    uint8_t buffer[80];
    std::memset(buffer, 0xEE, sizeof buffer);
    uint8_t from[16] = {};
    int32_t fromLength = sizeof from;
    WSASetLastError(0);
    EXPECT_EQ(hostsim::ReceiveThroughSlot(tool.receiver, buffer, c.capacity, 0, from, &fromLength),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
    const size_t covered = std::min<size_t>(16, static_cast<size_t>(c.capacity));
    if (c.blanked) {
      EXPECT_EQ(std::memcmp(buffer, kNeutralPacket, covered), 0);
      EXPECT_EQ(fromLength, 16);
    } else {
      EXPECT_EQ(std::memcmp(buffer, c.datagram->data(), static_cast<size_t>(c.capacity)), 0);
    }
    EXPECT_EQ(buffer[c.capacity], 0xEE) << "nothing past the buffer";
    EXPECT_TRUE(sim->CallsTo(HostFn::ShowMessage).empty());
    EXPECT_TRUE(sim->CallsTo(HostFn::PlaySound).empty());
  }
  hostsim::CloseLoopback(&tool);
}

// Texts and the roll's sound that anyone may send are limited for all
// sources together: 3 at once, then 2 a second. The clock is the system's
// here, so the counts allow for the seconds the flood itself took.
TEST_F(WineHost, AFloodOfTextsAndRollDonesShowsAndPlaysOnlyTheAllowance) {
  LoadModule();
  hostsim::Loopback tool;
  ASSERT_TRUE(hostsim::OpenLoopback(&tool));
  const std::string showText(
      "\x3A\xF1\x07\x00"
      "flood",
      10);
  const std::string rollDone("\x3A\xF1\x02\x00", 4);
  struct Flood {
    const char* what;
    const std::string* datagram;
    HostFn effect;
    int count;
  };
  const Flood floods[] = {
      {"ShowText", &showText, HostFn::ShowMessage, 10000},
      {"RollDone", &rollDone, HostFn::PlaySound, 1000},
  };
  for (const Flood& flood : floods) {
    SCOPED_TRACE(flood.what);
    sim->ClearCalls();
    const DWORD start = GetTickCount();
    for (int i = 0; i < flood.count; ++i) {
      ASSERT_TRUE(hostsim::SendToReceiver(tool, flood.datagram->data(), flood.datagram->size()));
      ASSERT_EQ(ReadThroughSlot(tool.receiver).count, static_cast<int32_t>(flood.datagram->size()));
    }
    const DWORD took = GetTickCount() - start;
    const size_t shown = sim->CallsTo(flood.effect).size();
    EXPECT_GE(shown, 3u);
    EXPECT_LE(shown, 3u + 2u * took / 1000u + 1u) << "in " << took << " ms";

    // A second later two more.
    Sleep(1100);
    sim->ClearCalls();
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(hostsim::SendToReceiver(tool, flood.datagram->data(), flood.datagram->size()));
      ReadThroughSlot(tool.receiver);
    }
    const DWORD waited = GetTickCount() - start - took;
    EXPECT_GE(sim->CallsTo(flood.effect).size(), 2u);
    EXPECT_LE(sim->CallsTo(flood.effect).size(), 2u * waited / 1000u + 1u) << "after " << waited << " ms";
  }
  hostsim::CloseLoopback(&tool);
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

// The client's side of the proof of its address: the wheel's request
// carries the trailer, the server's challenge brings one repeat with the
// cookie, and from then on only the RollDone that echoes the roll plays
// the sound. A challenge from another address is not taken.
TEST_F(WineHost, AClientWheelRollIsSentOverTheLinkAndProvesItsSourceToTheServer) {
  LoadModule();
  hostsim::Loopback loopback, forger;
  ASSERT_TRUE(hostsim::OpenLoopback(&loopback));
  ASSERT_TRUE(hostsim::OpenLoopback(&forger, 77));
  // The host's link to the server: the receiver socket, addressed to the
  // sender socket, which plays the server.
  sim->AddLink(2, loopback.receiver, loopback.senderAddress);
  sim->Write<uint32_t>(Var::LinkIndex, 2);
  sim->Write<uint32_t>(Var::LocalPlayerId, 0x0A0B0C0Du);
  sim->Write<uint32_t>(Var::OptionFlags, 0xFFFF0008u);
  sim->SetServer(false);
  uint8_t* wheel = sim->NewRecord(16);
  wheel[4] = 0x80;
  const auto atServer = [&](uint8_t(&received)[64]) {
    return hostsim::ReceiveQueued(loopback.sender, received, sizeof received);
  };
  const auto deliver = [&](uint32_t from, const std::string& datagram) {
    sim->ClearCalls();
    EXPECT_TRUE(hostsim::SendFromTo(from, loopback.receiverAddress, datagram.data(), datagram.size()));
    const SlotRead read = ReadThroughSlot(loopback.receiver);
    EXPECT_EQ(read.count, static_cast<int32_t>(datagram.size()));
    EXPECT_EQ(std::memcmp(read.buffer, kNeutralPacket, 16), 0);
    return sim->CallsTo(HostFn::PlaySound).size();
  };

  EXPECT_EQ(Notice(265, 0, 2, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(wheel))), 25);
  uint8_t request[64] = {};
  ASSERT_EQ(atServer(request), 25);
  const uint8_t fields[] = {0x3A, 0xF1, 0x00, 0x00, 0x0D, 0x0C, 0x0B, 0x0A, 0x01};
  EXPECT_EQ(std::memcmp(request, fields, sizeof fields), 0);
  EXPECT_EQ(std::memcmp(request + 9, "KVC1\0\0\0\0\0\0\0\0", 12), 0) << "no cookie yet";
  const std::string nonce(reinterpret_cast<char*>(request + 21), 4);
  const std::string cookie = "\xC1\xC2\xC3\xC4\xC5\xC6\xC7\xC8";
  const std::string challenge = std::string("\x3A\xF1\x0A\x00", 4) + cookie + nonce;

  EXPECT_EQ(deliver(forger.sender, challenge), 0u);
  uint8_t repeat[64] = {};
  EXPECT_EQ(atServer(repeat), -1) << "a challenge from another address is not answered";
  EXPECT_EQ(deliver(loopback.sender, challenge), 0u);
  ASSERT_EQ(atServer(repeat), 25);
  EXPECT_EQ(std::memcmp(repeat, request, 13), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(repeat + 13), 8), cookie);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(repeat + 21), 4), nonce);

  const std::string rollDone("\x3A\xF1\x02\x00", 4);
  EXPECT_EQ(deliver(loopback.sender, rollDone), 0u) << "the server takes part: a plain RollDone is no answer";
  EXPECT_EQ(deliver(forger.sender, rollDone + "KVC1" + nonce), 0u);
  EXPECT_EQ(deliver(loopback.sender, rollDone + "KVC1" + nonce), 1u);
  EXPECT_EQ(sim->CallsTo(HostFn::PlaySound).at(0).Args(), (std::vector<uint32_t>{895, 100}));
  hostsim::CloseLoopback(&loopback);
  hostsim::CloseLoopback(&forger);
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

// What the name is, looked at without waiting on it.
DWORD FileTypeOf(const char* name) {
  HANDLE handle = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return FILE_TYPE_UNKNOWN;
  const DWORD type = GetFileType(handle);
  CloseHandle(handle);
  return type;
}

// Runs a Unix program on name, in the current directory, and waits until
// the name is of the type wanted; false when this Wine cannot run it or
// the name does not become that.
bool RunUnixOn(const std::string& directory, const char* program, const char* name, DWORD wanted) {
  using ToUnixName = char*(CDECL*)(LPCWSTR);
  const auto toUnix = reinterpret_cast<ToUnixName>(
      GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name"));
  if (toUnix == nullptr) return false;
  // The directory exists, so the whole of its name is resolved.
  const std::wstring wide(directory.begin(), directory.end());
  const char* unixDirectory = toUnix(wide.c_str());
  if (unixDirectory == nullptr) return false;
  std::string command = std::string(program) + " " + unixDirectory + "/" + name;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(program, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process))
    return false;
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  // Wine hands a Unix program over without a process to wait for: the name
  // changes once it has run.
  for (const DWORD deadline = GetTickCount() + 10000; GetTickCount() < deadline; Sleep(10)) {
    if (FileTypeOf(name) == wanted) return true;
  }
  return false;
}

bool MakeFifo(const std::string& directory, const char* name) {
  return RunUnixOn(directory, "/usr/bin/mkfifo", name, FILE_TYPE_PIPE);
}
bool RemoveFifo(const std::string& directory, const char* name) {
  return RunUnixOn(directory, "/bin/rm", name, FILE_TYPE_UNKNOWN);
}

DWORD WINAPI LoadKorvane(LPVOID module) {
  *static_cast<HMODULE*>(module) = LoadLibraryA((ProgramDirectory() + "Korvane.dll").c_str());
  return 0;
}

// The options file is a file: a FIFO of its name (or a directory) is not
// read at attach, where a read would wait for a writer for ever, and a
// save replaces neither it nor goes through a temporary file of that kind.
TEST_F(WineHost, AFifoOrADirectoryNamedKorvaneCfgIsNeitherReadNorReplaced) {
  if (!MakeFifo(directory, "korvane.cfg")) GTEST_SKIP() << "no FIFO can be made here";
  sim->Write<uint32_t>(Var::OptionFlags, 0x00000040u);
  HANDLE loader = CreateThread(nullptr, 0, LoadKorvane, &module, 0, nullptr);
  ASSERT_NE(loader, nullptr);
  ASSERT_EQ(WaitForSingleObject(loader, 5000), WAIT_OBJECT_0) << "the attach waits on the FIFO";
  CloseHandle(loader);
  ASSERT_NE(module, nullptr);
  mapped = module;
  EXPECT_EQ(sim->Read<uint32_t>(Var::OptionFlags), 0x00000040u);

  // The options window opened and closed with F8, which saves.
  hostsim::SimWindowHost window(*sim, hostsim::OptionsLayoutControls());
  sim->SetServer(true);
  const auto saveByF8 = [&] {
    EXPECT_EQ(Notice(417, 0x0242), 5);
    EXPECT_EQ(Notice(417, 0x0242), 5);
  };
  saveByF8();
  EXPECT_EQ(FileTypeOf("korvane.cfg"), static_cast<DWORD>(FILE_TYPE_PIPE)) << "still the FIFO";
  EXPECT_EQ(FileTypeOf("korvane.cfg.tmp"), static_cast<DWORD>(FILE_TYPE_UNKNOWN)) << "no temporary file";
  ASSERT_TRUE(RemoveFifo(directory, "korvane.cfg"));

  ASSERT_TRUE(CreateDirectoryA("korvane.cfg", nullptr));
  saveByF8();
  EXPECT_NE(GetFileAttributesA("korvane.cfg") & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_EQ(FileTypeOf("korvane.cfg.tmp"), static_cast<DWORD>(FILE_TYPE_UNKNOWN));
  ASSERT_TRUE(RemoveDirectoryA("korvane.cfg"));

  WriteOptionsFile("AUTO_SHIELD = 1");
  ASSERT_TRUE(MakeFifo(directory, "korvane.cfg.tmp"));
  saveByF8();
  EXPECT_EQ(ReadOptionsFile(), "AUTO_SHIELD = 1");
  EXPECT_EQ(FileTypeOf("korvane.cfg.tmp"), static_cast<DWORD>(FILE_TYPE_PIPE));
  ASSERT_TRUE(RemoveFifo(directory, "korvane.cfg.tmp"));

  // With the FIFO gone the save goes through.
  saveByF8();
  EXPECT_NE(ReadOptionsFile().find("AUTO_SHIELD = 0\r\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Unloading: whatever the host or a tool frees, everything that points into
// the DLL keeps working, because the DLL pins itself at attach.

// A host thread that reads one datagram through its slot.
struct SlotReader {
  uint32_t socket = 0;
  std::atomic<bool> entered{false};
  std::atomic<bool> returned{false};
  SlotRead read;
};

DWORD WINAPI ReadOneDatagram(LPVOID argument) {
  auto* reader = static_cast<SlotReader*>(argument);
  reader->entered = true;
  reader->read = ReadThroughSlot(reader->socket);
  reader->returned = true;
  return 0;
}

void SetReceiveTimeout(uint32_t socket, DWORD milliseconds) {
  ASSERT_EQ(setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_RCVTIMEO,
                       reinterpret_cast<const char*>(&milliseconds), sizeof milliseconds),
            0);
}

TEST_F(WineHost, AThreadWaitingInTheHookWhileTheDllIsFreedGetsItsDatagram) {
  LoadModule();
  sim->SetServer(true);
  sim->Write<uint32_t>(Var::OptionFlags, 0x20);
  hostsim::PlayerSpec spec;
  spec.name = u"Waiter";
  spec.objectId = 77;
  spec.objectByte = 0x5A;
  sim->AddPlayer(spec);
  hostsim::Loopback tool;
  ASSERT_TRUE(hostsim::OpenLoopback(&tool));
  SetReceiveTimeout(tool.receiver, 30000);

  SlotReader reader;
  reader.socket = tool.receiver;
  HANDLE thread = CreateThread(nullptr, 0, ReadOneDatagram, &reader, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  while (!reader.entered) Sleep(1);
  Sleep(500);  // into the hook and down into the platform's recvfrom
  ASSERT_FALSE(reader.returned) << "the reader must still be waiting when the DLL is freed";
  UnloadModule();

  const uint8_t query[4] = {0x3A, 0xF1, 0x03, 0x00};
  ASSERT_TRUE(hostsim::SendToReceiver(tool, query, sizeof query));
  ASSERT_EQ(WaitForSingleObject(thread, 20000), WAIT_OBJECT_0);
  CloseHandle(thread);
  EXPECT_EQ(reader.read.count, 4);
  EXPECT_EQ(std::memcmp(reader.read.buffer, kNeutralPacket, 16), 0) << "the query was handled, not passed on";
  uint8_t reply[512] = {};
  ASSERT_EQ(hostsim::ReceiveQueued(tool.sender, reply, sizeof reply), 72 + 18);
  EXPECT_EQ(std::memcmp(reply + 72, "\x00\x5AWaiter\0", 9), 0);

  // Later reads through the slot still go through the hook.
  const char ordinary[] = "after the unload";
  ASSERT_TRUE(hostsim::SendToReceiver(tool, ordinary, sizeof ordinary));
  const SlotRead after = ReadThroughSlot(tool.receiver);
  EXPECT_EQ(after.count, static_cast<int32_t>(sizeof ordinary));
  EXPECT_EQ(std::memcmp(after.buffer, ordinary, sizeof ordinary), 0);
  EXPECT_TRUE(InsideModule(sim->Read<uint32_t>(Var::RecvfromSlot)));
  hostsim::CloseLoopback(&tool);
}

// The address dialog as the host drives it: a typed text, the handler the
// module put into the dialog's record and the close callback it passed.
struct AddressDialogSetup {
  uint32_t handler = 0;
  uint32_t onClose = 0;
};

class WineHostWithDialogs : public WineHost {
 protected:
  void SetUp() override {
    WineHost::SetUp();
    typed = sim->NewRecord(kTypedCapacity);
    // An event record starts with its control's id, as the window host has it.
    sim->OnCall(HostFn::EventControlId, [](const hostsim::HostCall& call) {
      uint32_t id = 0;
      std::memcpy(&id, reinterpret_cast<const void*>(static_cast<uintptr_t>(call.Arg(0))), sizeof id);
      return id;
    });
    sim->OnCall(HostFn::DialogText, [this](const hostsim::HostCall&) {
      return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(typed));
    });
    sim->OnCall(HostFn::DialogActive, [this](const hostsim::HostCall&) { return dialogOpen ? 1u : 0u; });
    sim->OnCall(HostFn::Connect, [this](const hostsim::HostCall&) {
      ++connects;
      return 0u;
    });
  }

  void Type(const std::u16string& text) {
    ASSERT_LE(2 * (text.size() + 1), kTypedCapacity);
    std::memcpy(typed, text.c_str(), 2 * (text.size() + 1));
  }

  AddressDialogSetup OpenAddressDialog() {
    AddressDialogSetup dialog;
    const size_t before = sim->CallsTo(HostFn::OpenDialog).size();
    EXPECT_EQ(Notice(418), 0);
    const auto opened = sim->CallsTo(HostFn::OpenDialog);
    EXPECT_EQ(opened.size(), before + 1);
    if (opened.size() != before + 1) return dialog;
    std::memcpy(&dialog.handler,
                reinterpret_cast<const void*>(static_cast<uintptr_t>(opened.back().Arg(0) + 376)), 4);
    dialog.onClose = opened.back().Arg(4);
    EXPECT_TRUE(InsideModule(dialog.handler));
    EXPECT_TRUE(InsideModule(dialog.onClose));
    return dialog;
  }

  // One event of the dialog, delivered as the host does; the handler's answer.
  uint32_t DeliverEvent(const AddressDialogSetup& dialog, uint32_t controlId) {
    uint8_t* record = sim->NewRecord(16);
    std::memcpy(record, &controlId, sizeof controlId);
    const uint32_t event[] = {0, 0, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record))};
    const hostsim::MeasuredResult handled = hostsim::CallMeasured(dialog.handler, event, 3);
    EXPECT_EQ(handled.bytesLeftOnStack, 12u);
    return handled.result;
  }

  void CloseDialog(uint32_t onClose) {
    const uint32_t closeArguments[] = {0x11, 0x22};
    EXPECT_EQ(hostsim::CallMeasured(onClose, closeArguments, 2).bytesLeftOnStack, 8u);
  }

  // Waits up to 10 s for done() to hold.
  template <typename Done>
  static bool Within10Seconds(Done done) {
    const DWORD deadline = GetTickCount() + 10000;
    while (!done()) {
      if (static_cast<int32_t>(GetTickCount() - deadline) > 0) return false;
      Sleep(5);
    }
    return true;
  }

  static constexpr size_t kTypedCapacity = 256;
  uint8_t* typed = nullptr;
  std::atomic<bool> dialogOpen{false};
  std::atomic<int> connects{0};
};

TEST_F(WineHostWithDialogs, AConnectThreadWaitingWhileTheDllIsFreedStillConnects) {
  LoadModule();
  Type(u"10.1.2.3");
  const AddressDialogSetup dialog = OpenAddressDialog();
  ASSERT_NE(dialog.handler, 0u);
  EXPECT_EQ(DeliverEvent(dialog, 4001), 1u);

  // Another host dialog is open as the address dialog closes: the connect
  // thread waits for it.
  dialogOpen = true;
  sim->ClearCalls();
  CloseDialog(dialog.onClose);
  ASSERT_TRUE(Within10Seconds([&] { return !sim->CallsTo(HostFn::DialogActive).empty(); }))
      << "the connect thread never looked at the host's dialogs";
  UnloadModule();
  // Let it look again, and sleep again, with the DLL freed.
  const size_t looks = sim->CallsTo(HostFn::DialogActive).size();
  ASSERT_TRUE(Within10Seconds([&] { return sim->CallsTo(HostFn::DialogActive).size() >= looks + 2; }));
  EXPECT_EQ(connects.load(), 0) << "no connect while a dialog is open";

  dialogOpen = false;
  ASSERT_TRUE(Within10Seconds([&] { return connects.load() > 0; }))
      << "no connect step after the dialog closed";
  Sleep(700);
  EXPECT_EQ(connects.load(), 1);
  EXPECT_TRUE(sim->CallsTo(HostFn::OpenDialog).empty());
  EXPECT_EQ(ServerSearch(), std::vector<uint32_t>{Ip(10, 1, 2, 3)});
}

// Each thing the host holds into the DLL, taken while it was loaded and used
// after it was freed twice over, in the order a session would use them.
TEST_F(WineHostWithDialogs, EverythingTheHostHoldsIntoTheDllWorksAfterItIsFreed) {
  LoadModule();
  sim->SetServer(true);
  sim->Write<uint32_t>(Var::OptionFlags, 0x000000C0u);
  hostsim::SimWindowHost window(*sim, hostsim::OptionsLayoutControls());
  const uint32_t notice = Export();

  // The options window, opened with F8.
  EXPECT_EQ(Notice(417, 0x0242), 5);
  const uint32_t windowHandler = window.LastHandler();
  ASSERT_TRUE(InsideModule(windowHandler));

  // The "Invalid Address" notice's close callback, which the connect thread
  // hands to the host after a refused text.
  Type(u"not an address");
  const AddressDialogSetup refused = OpenAddressDialog();
  ASSERT_NE(refused.handler, 0u);
  EXPECT_EQ(DeliverEvent(refused, 4001), 0u);
  sim->ClearCalls();
  CloseDialog(refused.onClose);
  ASSERT_TRUE(Within10Seconds([&] { return !sim->CallsTo(HostFn::OpenDialog).empty(); }));
  const auto invalid = sim->CallsTo(HostFn::OpenDialog);
  ASSERT_EQ(invalid[0].Arg(3), 33u);
  const uint32_t noticeClosed = invalid[0].Arg(4);
  ASSERT_TRUE(InsideModule(noticeClosed));

  // A fresh address dialog, not yet used.
  const AddressDialogSetup dialog = OpenAddressDialog();
  ASSERT_NE(dialog.handler, 0u);

  const HMODULE loaded = module;
  UnloadModule();
  EXPECT_TRUE(FreeLibrary(loaded));

  hostsim::Loopback tool;
  ASSERT_TRUE(hostsim::OpenLoopback(&tool));
  struct Use {
    const char* what;
    std::function<void()> check;
  };
  const Use uses[] = {
      {"the export",
       [&] {
         ASSERT_EQ(Export(), notice);
         EXPECT_EQ(Notice(258), 1);
       }},
      {"the hook with an ordinary datagram",
       [&] {
         const char datagram[] = "plain";
         ASSERT_TRUE(hostsim::SendToReceiver(tool, datagram, sizeof datagram));
         const SlotRead read = ReadThroughSlot(tool.receiver);
         EXPECT_EQ(read.count, static_cast<int32_t>(sizeof datagram));
         EXPECT_EQ(std::memcmp(read.buffer, datagram, sizeof datagram), 0);
       }},
      {"the hook with an extension packet",
       [&] {
         sim->ClearCalls();
         const uint8_t showText[] = {0x3A, 0xF1, 0x07, 0x00, 'h', 'i', 0};
         ASSERT_TRUE(hostsim::SendToReceiver(tool, showText, sizeof showText));
         const SlotRead read = ReadThroughSlot(tool.receiver);
         EXPECT_EQ(std::memcmp(read.buffer, kNeutralPacket, 16), 0);
         EXPECT_EQ(sim->CallsTo(HostFn::ShowMessage).size(), 1u);
       }},
      {"the options window's handler",
       [&] {
         const uint32_t click[] = {0, hostsim::kWindowClickEvent, window.EventData(1522)};
         EXPECT_EQ(hostsim::CallMeasured(windowHandler, click, 3).bytesLeftOnStack, 12u);
         EXPECT_EQ(sim->Read<uint32_t>(Var::OptionFlags), 0x000000C8u);
       }},
      {"the options key closing the window, which saves",
       [&] {
         EXPECT_EQ(Notice(417, 0x0242), 5);
         EXPECT_NE(ReadOptionsFile().find("MOUSE_KEYBOARD_ROLL = 1\r\n"), std::string::npos);
       }},
      {"the address dialog's handler",
       [&] {
         Type(u"10.9.8.7");
         EXPECT_EQ(DeliverEvent(dialog, 4001), 1u);
       }},
      {"the address dialog's close callback and the thread it starts",
       [&] {
         CloseDialog(dialog.onClose);
         EXPECT_TRUE(Within10Seconds([&] { return connects.load() == 1; }));
         EXPECT_EQ(ServerSearch(), std::vector<uint32_t>{Ip(10, 9, 8, 7)});
       }},
      {"the notice's close callback",
       [&] {
         sim->ClearCalls();
         const uint32_t noArguments[] = {0};
         hostsim::CallMeasured(noticeClosed, noArguments, 1);
         const auto sounds = sim->CallsTo(HostFn::PlaySound);
         ASSERT_EQ(sounds.size(), 1u);
         EXPECT_EQ(sounds[0].Args(), (std::vector<uint32_t>{766, 100}));
       }},
  };
  for (const Use& use : uses) {
    SCOPED_TRACE(use.what);
    use.check();
  }
  hostsim::CloseLoopback(&tool);
}

// ---------------------------------------------------------------------------
// Player names in the OEM code page: a name whose OEM form does not fit the
// 15 bytes of a wire name is found by no lookup, and the roster carries it
// cut to whole characters with its NUL inside the 16-byte field.

// A name as the host holds it, and its expected 16 bytes in the roster.
struct OemName {
  std::u16string host;
  std::string roster;  // without the NUL; the rest of the field is zero
};

// A server with the given players, each with its own object byte (0x41 on)
// and side 0, and the server's own player first.
class WineNameServer : public WineHost {
 protected:
  void AddPlayers(const std::vector<OemName>& names) {
    LoadModule();
    sim->SetServer(true);
    sim->Write<uint32_t>(Var::OptionFlags, 0x20);
    sim->Write<uint32_t>(Var::LocalPlayerId, 0x100);
    for (size_t i = 0; i < names.size(); ++i) {
      hostsim::PlayerSpec spec;
      spec.name = names[i].host;
      spec.objectId = static_cast<uint32_t>(0x100 + i);
      spec.objectByte = static_cast<uint8_t>(0x41 + i);
      players.push_back(sim->AddPlayer(spec));
    }
    ASSERT_TRUE(hostsim::OpenLoopback(&tool));
  }

  void TearDown() override {
    hostsim::CloseLoopback(&tool);
    WineHost::TearDown();
  }

  // One datagram from the tool through the hook; the reply, if any.
  std::string Exchange(const std::string& datagram) {
    EXPECT_TRUE(hostsim::SendToReceiver(tool, datagram.data(), datagram.size()));
    const SlotRead read = ReadThroughSlot(tool.receiver);
    EXPECT_EQ(read.count, static_cast<int32_t>(datagram.size()));
    uint8_t reply[1024];
    const int32_t count = hostsim::ReceiveQueued(tool.sender, reply, sizeof reply);
    return count > 0 ? std::string(reinterpret_cast<char*>(reply), static_cast<size_t>(count))
                     : std::string();
  }

  void ExpectRosterOf(const std::vector<OemName>& names) {
    const std::string reply = Exchange(std::string("\x3A\xF1\x03\x00", 4));
    ASSERT_EQ(reply.size(), 72 + 18 * names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      std::string expected = std::string(1, '\0') + static_cast<char>(0x41 + i) + names[i].roster;
      expected.resize(18, '\0');
      EXPECT_EQ(reply.substr(72 + 18 * i, 18), expected) << "roster entry " << i;
    }
  }

  // FindPlayer for each wanted OEM name: the object byte of the player found,
  // 0 when nobody answers.
  void ExpectFound(const std::vector<std::pair<std::string, uint8_t>>& lookups) {
    for (const auto& [wanted, objectByte] : lookups) {
      const std::string reply = Exchange(std::string("\x3A\xF1\x04\x00", 4) + wanted + '\0');
      if (objectByte == 0) {
        EXPECT_EQ(reply, "") << "nobody is named " << wanted;
        continue;
      }
      ASSERT_EQ(reply.size(), 22u) << wanted;
      EXPECT_EQ(static_cast<uint8_t>(reply[5]), objectByte) << wanted;
    }
  }

  // TextForPlayer to the server's own player, renamed to each host name in
  // turn: whether the text is shown on the server.
  void ExpectTextShown(const std::vector<std::tuple<std::u16string, std::string, bool>>& rows) {
    for (const auto& [host, wanted, shown] : rows) {
      hostsim::SetPlayerName(players[0].record, host);
      sim->ClearCalls();
      Exchange(std::string("\x3A\xF1\x08\x00", 4) + wanted + '\0' + "hello" + '\0');
      EXPECT_EQ(sim->CallsTo(HostFn::ShowMessage).size(), shown ? 1u : 0u) << wanted;
    }
  }

  // The players renamed to names in turn, as many at a time as there are
  // players: every roster entry holds what the code page's own conversion
  // of the whole name gives (each name fits the field). The tool proves its
  // address first (a reply this large is past the budget of replies to
  // sources that did not), and each reply ends with the echo of its nonce.
  void ExpectRostersAsTheCodePageConverts(const std::vector<std::u16string>& names) {
    const std::string nonce = "\x4E\x4F\x4E\x43";
    const std::string query = std::string("\x3A\xF1\x03\x00", 4) + "KVC1";
    ASSERT_TRUE(hostsim::SendToReceiver(tool, (query + std::string(8, '\0') + nonce).data(), 20));
    ASSERT_EQ(ReadThroughSlot(tool.receiver).count, 20);
    char challenge[32];
    ASSERT_EQ(hostsim::ReceiveQueued(tool.sender, challenge, sizeof challenge), 16);
    const std::string proven = query + std::string(challenge + 4, 8) + nonce;
    const size_t replySize = 72 + 18 * players.size() + 8;
    for (size_t first = 0; first < names.size(); first += players.size()) {
      const size_t count = std::min(players.size(), names.size() - first);
      for (size_t i = 0; i < players.size(); ++i) {
        const std::u16string name = i < count ? names[first + i] : u"x";
        hostsim::SetPlayerName(players[i].record, name);
      }
      // At most ten queries, a source's burst: every one is answered.
      ASSERT_TRUE(hostsim::SendToReceiver(tool, proven.data(), proven.size()));
      ASSERT_EQ(ReadThroughSlot(tool.receiver).count, static_cast<int32_t>(proven.size()));
      // The DLL's clock is the machine's: a query sent just past the end of
      // its cookie's slot is answered and then sent a renewal, a Challenge,
      // which the next read passes over.
      std::vector<char> reply(replySize + 1);
      int32_t received = hostsim::ReceiveQueued(tool.sender, reply.data(), reply.size());
      while (received == 16 && reply[2] == 10 && reply[3] == 0)
        received = hostsim::ReceiveQueued(tool.sender, reply.data(), reply.size());
      ASSERT_EQ(received, static_cast<int32_t>(replySize)) << "query " << first / players.size();
      ASSERT_EQ(std::string(reply.data() + replySize - 8, 8), "KVC1" + nonce);
      for (size_t i = 0; i < count; ++i) {
        const std::u16string& name = names[first + i];
        char expected[16] = {};
        const int put = WideCharToMultiByte(CP_OEMCP, 0, reinterpret_cast<const WCHAR*>(name.c_str()),
                                            static_cast<int>(name.size()), expected, 15, nullptr, nullptr);
        ASSERT_GT(put, 0) << "the case itself: a name that fits";
        ASSERT_EQ(std::string(reply.data() + 72 + 18 * i + 2, 16), std::string(expected, 16))
            << "the name of units " << std::hex << static_cast<unsigned>(name[0]) << " (" << name.size()
            << " units)";
      }
    }
  }

  // As many players as a reply with its echo holds, the server's own
  // first: a few queries go through half the units.
  static constexpr size_t kManyPlayers = 3634;
  void AddManyPlayers() { AddPlayers(std::vector<OemName>(kManyPlayers, OemName{u"x", "x"})); }

  hostsim::Loopback tool;
  std::vector<hostsim::SimPlayer> players;
};

// Every code unit from first to last alone (with the upper half, surrogates
// in pairs, alone and reversed).
std::vector<std::u16string> UnitsAlone(uint32_t first, uint32_t last) {
  std::vector<std::u16string> names;
  for (uint32_t unit = first; unit <= last; ++unit) names.push_back(std::u16string(1, char16_t(unit)));
  if (last == 0xFFFF) {
    names.push_back(u"\U0001F600");
    names.push_back(u"ab\U0001F600cd");
    names.push_back(u"\xDE00\xD83D");
    names.push_back(u"\xD83Dx");
  }
  return names;
}

const std::u16string kAlphabet = u"ABCDEFGHIJKLMNOPQRSTUVWXYZ";

TEST_F(WineNameServer, OverlongNamesAreCutInTheRosterAndFoundByNobody) {
  ASSERT_EQ(GetOEMCP(), 437u) << "the Wine suite runs with the default OEM code page";
  const std::vector<OemName> names = {
      {kAlphabet.substr(0, 15), "ABCDEFGHIJKLMNO"},
      {kAlphabet.substr(0, 16), "ABCDEFGHIJKLMNO"},
      {kAlphabet, "ABCDEFGHIJKLMNO"},
      {u"\u00C7a va tr\u00E8s bien, merci",
       "\x80"
       "a va tr\x8As bien"},
  };
  AddPlayers(names);
  ExpectRosterOf(names);
  ExpectFound({
      {"ABCDEFGHIJKLMNO", 0x41},  // the 15-letter name, not the cut longer ones
      {"ABCDEFGHIJKLMNOP", 0},    // fills the field: no wire name
      {"\x80"
       "a va tr\x8As bien",
       0},
  });
  ExpectTextShown({
      {kAlphabet.substr(0, 15), "ABCDEFGHIJKLMNO", true},
      {kAlphabet.substr(0, 16), "ABCDEFGHIJKLMNO", false},
      {kAlphabet, "ABCDEFGHIJKLMNO", false},
  });
}

// The roster's names come out as the code page's own conversion gives them,
// for every code unit, alone and in runs of fifteen that fill the field.
// Half the units a test: a test's queries stay within a source's burst.
TEST_F(WineNameServer, EveryCodeUnitBelow8000ComesOutAsTheCodePageConvertsIt) {
  ASSERT_EQ(GetOEMCP(), 437u);
  AddManyPlayers();
  ExpectRostersAsTheCodePageConverts(UnitsAlone(1, 0x7FFF));
}

TEST_F(WineNameServer, EveryCodeUnitFrom8000ComesOutAsTheCodePageConvertsIt) {
  ASSERT_EQ(GetOEMCP(), 437u);
  AddManyPlayers();
  ExpectRostersAsTheCodePageConverts(UnitsAlone(0x8000, 0xFFFF));
}

TEST_F(WineNameServer, RunsOfFifteenUnitsComeOutAsTheCodePageConvertsThem) {
  ASSERT_EQ(GetOEMCP(), 437u);
  AddManyPlayers();
  std::vector<std::u16string> names;
  for (uint32_t first = 1; first + 15 <= 0x10000; first += 15) {
    if (first + 15 > 0xD800 && first < 0xE000) continue;  // the surrogates: in pairs elsewhere
    std::u16string run;
    for (uint32_t unit = first; unit < first + 15; ++unit) run += char16_t(unit);
    names.push_back(run);
  }
  ExpectRostersAsTheCodePageConverts(names);
}

// A character outside the Basic Multilingual Plane is two UTF-16 units,
// and the OEM code page has none of them: Wine makes each unit a '?'. A cut
// falls before the pair, never between its halves; a pair that fits stays
// whole.
TEST_F(WineNameServer, ACutNeverSplitsASurrogatePair) {
  const std::u16string pair = u"\U0001F600";
  ASSERT_EQ(pair.size(), 2u);
  const std::vector<OemName> names = {
      {kAlphabet.substr(0, 13) + pair, "ABCDEFGHIJKLM??"},         // 15 bytes: fits
      {kAlphabet.substr(0, 13) + pair + u"X", "ABCDEFGHIJKLM??"},  // the pair fits, the X does not
      {kAlphabet.substr(0, 14) + pair, "ABCDEFGHIJKLMN"},          // only its first half would fit
  };
  AddPlayers(names);
  ExpectRosterOf(names);
}

// The same with a double-byte OEM code page (Japanese, 932), where a name's
// OEM form is longer in bytes than in characters. ctest runs this fixture's
// tests with a Japanese locale.
class WineNameServerCodePage932 : public WineNameServer {
 protected:
  void SetUp() override {
    WineNameServer::SetUp();
    ASSERT_EQ(GetOEMCP(), 932u) << "run with LC_ALL=ja_JP.UTF-8";
  }
};

// Seven kanji of two bytes each (14 bytes), and ten (20 bytes).
const std::u16string kSeasons = u"\u6625\u590F\u79CB\u51AC\u6771\u897F\u5357";
const std::string kSeasonsOem = "\x8F\x74\x89\xC4\x8F\x48\x93\x7E\x93\x8C\x90\xBC\x93\xEC";
const std::u16string kNumerals = u"\u4E00\u4E8C\u4E09\u56DB\u4E94\u516D\u4E03\u516B\u4E5D\u5341";
const std::string kNumeralsOem =
    "\x88\xEA\x93\xF1\x8E\x4F\x8E\x6C\x8C\xDC\x98\x5A\x8E\xB5\x94\xAA\x8B\xE3\x8F\x5C";

TEST_F(WineNameServerCodePage932, NamesLongerInBytesThanInCharactersAreCutToWholeCharacters) {
  const std::vector<OemName> names = {
      {kSeasons, kSeasonsOem},                               // 14 bytes: fits
      {u"A" + kSeasons, "A" + kSeasonsOem},                  // 15 bytes: fits exactly
      {u"AB" + kSeasons, "AB" + kSeasonsOem.substr(0, 12)},  // 16: the last character goes whole
      {kNumerals, kNumeralsOem.substr(0, 14)},               // 20: seven of ten characters
      {kNumerals.substr(0, 8), kNumeralsOem.substr(0, 14)},  // 16 bytes in 8 characters
  };
  AddPlayers(names);
  ExpectRosterOf(names);
  ExpectFound({
      {kSeasonsOem, 0x41},
      {"A" + kSeasonsOem, 0x42},
      {"AB" + kSeasonsOem.substr(0, 12), 0},  // the cut form of a longer name
      {kNumeralsOem.substr(0, 14), 0},
      {kNumeralsOem.substr(0, 10), 0},  // the first half of the ten characters in bytes
      {kNumeralsOem.substr(0, 8), 0},   // the first half of the eight in bytes
  });
}

TEST_F(WineNameServerCodePage932, EveryCodeUnitBelow8000ComesOutAsTheCodePageConvertsIt) {
  AddManyPlayers();
  ExpectRostersAsTheCodePageConverts(UnitsAlone(1, 0x7FFF));
}

TEST_F(WineNameServerCodePage932, EveryCodeUnitFrom8000ComesOutAsTheCodePageConvertsIt) {
  AddManyPlayers();
  ExpectRostersAsTheCodePageConverts(UnitsAlone(0x8000, 0xFFFF));
}

TEST_F(WineNameServerCodePage932, ATextForAPlayerWhoseNameDoesNotFitIsShownToNobody) {
  AddPlayers({{kSeasons, kSeasonsOem}});
  ExpectTextShown({
      {kSeasons, kSeasonsOem, true},
      {u"A" + kSeasons, "A" + kSeasonsOem, true},
      {u"AB" + kSeasons, "AB" + kSeasonsOem.substr(0, 12), false},
      {kNumerals, kNumeralsOem.substr(0, 10), false},
      {kNumerals, kNumeralsOem.substr(0, 14), false},
      {kNumerals.substr(0, 8), kNumeralsOem.substr(0, 8), false},
  });
}

// Typed addresses in the OEM code page: the text must fit 27 bytes whole.
// inet_addr stops at a blank, so a cut text would still read as an address:
// only the conversion's own verdict refuses it.
class WineTypedAddresses : public WineHostWithDialogs {
 protected:
  void ExpectStored(const std::vector<std::pair<std::u16string, uint32_t>>& rows) {
    LoadModule();
    std::vector<uint32_t> stored;
    for (const auto& [text, address] : rows) {
      Type(text);
      const AddressDialogSetup dialog = OpenAddressDialog();
      ASSERT_NE(dialog.handler, 0u);
      EXPECT_EQ(DeliverEvent(dialog, 4001), address != 0 ? 1u : 0u) << std::hex << address;
      if (address != 0) stored.push_back(address);
    }
    EXPECT_EQ(ServerSearch(), stored);
  }
};

TEST_F(WineTypedAddresses, ATextLongerThan27BytesIsRefusedEvenWhenItsHeadIsAnAddress) {
  ASSERT_EQ(GetOEMCP(), 437u);
  ExpectStored({
      {u"10.0.0.1" + std::u16string(19, u' '), Ip(10, 0, 0, 1)},  // 27 bytes
      {u"10.0.0.2" + std::u16string(20, u' '), 0},                // 28
      {u"10.0.0.3 " + kAlphabet + kAlphabet, 0},
      {u"10.0.0.4 \u00C7\u00E8" + std::u16string(16, u'x'), Ip(10, 0, 0, 4)},  // 27 in 27 characters
  });
}

class WineTypedAddressesCodePage932 : public WineTypedAddresses {
 protected:
  void SetUp() override {
    WineTypedAddresses::SetUp();
    ASSERT_EQ(GetOEMCP(), 932u) << "run with LC_ALL=ja_JP.UTF-8";
  }
};

TEST_F(WineTypedAddressesCodePage932, ATextCountsInBytesNotCharacters) {
  ExpectStored({
      {u"10.0.0.1 " + kNumerals.substr(0, 9), Ip(10, 0, 0, 1)},  // 27 bytes in 18 characters
      {u"10.0.0.2 " + kNumerals, 0},                             // 29 bytes in 19 characters
      {u"10.0.0.3 a" + kNumerals.substr(0, 9), 0},               // 28 bytes, a character would be split
      {u"10.0.0.4 " + kSeasons + kSeasons, 0},                   // 37 bytes in 23 characters
  });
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

// ---------------------------------------------------------------------------
// Proof of source addresses, with the real DLL: a request with a trailer
// whose cookie is not valid gets a 16-byte challenge and nothing else; the
// cookie it carries is then served, with the echo; forged sources cannot
// silence a validated tool, get more than the byte budget reflected or
// keep a client's player. Under Wine every loopback source shows as
// 127.0.0.1, whatever address its socket is bound to, so the sources here
// differ by port (a cookie and a binding are for address and port; the
// allowances of addresses, and the sets they fall into, are played
// natively). The DLL's clock is the system's, so limits are checked
// against the time the test took.

using Bytes = std::vector<uint8_t>;
using Cookie = std::array<uint8_t, 8>;
constexpr Cookie kZeroCookie = {};

Bytes ExtHeader(uint16_t type) { return {0x3A, 0xF1, static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8)}; }

Bytes AppendU32(Bytes bytes, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
  return bytes;
}

Bytes AppendString(Bytes bytes, const std::string& text) {
  bytes.insert(bytes.end(), text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

Bytes RollOf(uint32_t id) {
  Bytes bytes = AppendU32(ExtHeader(0), id);
  bytes.push_back(0x11);
  return bytes;
}

Bytes TrapOf(uint32_t id) { return AppendU32(ExtHeader(9), id); }

Bytes Trailed(Bytes request, const Cookie& cookie, uint32_t nonce) {
  request.insert(request.end(), {0x4B, 0x56, 0x43, 0x31});
  request.insert(request.end(), cookie.begin(), cookie.end());
  return AppendU32(request, nonce);
}

Bytes EchoOf(uint32_t nonce) { return AppendU32({0x4B, 0x56, 0x43, 0x31}, nonce); }

bool HasEcho(const Bytes& reply, uint32_t nonce) {
  const Bytes echo = EchoOf(nonce);
  return reply.size() >= 8 && std::equal(echo.begin(), echo.end(), reply.end() - 8);
}

bool IsChallenge(const Bytes& reply, uint32_t nonce) {
  const Bytes head = ExtHeader(10);
  const Bytes tail = AppendU32({}, nonce);
  return reply.size() == 16 && std::equal(head.begin(), head.end(), reply.begin()) &&
         std::equal(tail.begin(), tail.end(), reply.end() - 4);
}

class WineValidatingServer : public WineHost {
 protected:
  void SetUp() override {
    WineHost::SetUp();
    LoadModule();
    sim->SetServer(true);
    sim->Write<uint32_t>(Var::OptionFlags, 0x28);
  }
  void TearDown() override {
    for (hostsim::Loopback& pair : pairs) hostsim::CloseLoopback(&pair);
    OwnCookies().clear();
    WineHost::TearDown();
  }

  // A source at 127.0.0.octet.
  hostsim::Loopback& Open(uint8_t octet) {
    pairs.emplace_back();
    EXPECT_TRUE(hostsim::OpenLoopback(&pairs.back(), octet));
    return pairs.back();
  }

  // The datagram through the host's slot.
  static void Deliver(const hostsim::Loopback& from, const Bytes& datagram) {
    EXPECT_TRUE(hostsim::SendToReceiver(from, datagram.data(), datagram.size()));
    std::vector<uint8_t> buffer(2048);
    uint8_t address[16] = {};
    int32_t fromLength = 16;
    EXPECT_EQ(hostsim::ReceiveThroughSlot(from.receiver, buffer.data(), static_cast<int32_t>(buffer.size()), 0,
                                          address, &fromLength),
              static_cast<int32_t>(datagram.size()));
  }

  // The cookie that each source (by its socket) was last handed.
  static std::vector<std::pair<uint32_t, Cookie>>& OwnCookies() {
    static std::vector<std::pair<uint32_t, Cookie>> cookies;
    return cookies;
  }
  static bool CarriesOwnCookie(const hostsim::Loopback& from, const Bytes& datagram) {
    if (datagram.size() < 16) return false;
    Cookie sent{};
    std::memcpy(sent.data(), datagram.data() + datagram.size() - 12, 8);
    for (const auto& own : OwnCookies()) {
      if (own.first == from.sender && own.second == sent) return true;
    }
    return false;
  }

  // The datagram through the host's slot; all that came back. The DLL's
  // clock is the machine's: a request with the source's own cookie asked
  // for just before a slot ended is served in the next slot, and then its
  // cookie is renewed: a Challenge with the request's nonce that comes
  // last is that renewal, not an answer, and is left out.
  static std::vector<Bytes> Send(const hostsim::Loopback& from, const Bytes& datagram) {
    Deliver(from, datagram);
    std::vector<Bytes> replies = Drain(from);
    if (!replies.empty() && CarriesOwnCookie(from, datagram)) {
      uint32_t nonce = 0;
      std::memcpy(&nonce, datagram.data() + datagram.size() - 4, 4);
      if (IsChallenge(replies.back(), nonce)) replies.pop_back();
    }
    return replies;
  }

  // What is queued for the source, after a moment's wait for the last.
  static std::vector<Bytes> Drain(const hostsim::Loopback& from) {
    std::vector<Bytes> replies;
    std::vector<uint8_t> reply(70000);
    for (int32_t size; (size = hostsim::ReceiveQueued(from.sender, reply.data(), reply.size())) >= 0;)
      replies.emplace_back(reply.begin(), reply.begin() + size);
    return replies;
  }

  // Zero-cookie status queries from the source, delivered in a batch and
  // then drained once (each drain that finds nothing waits for Wine): the
  // challenges that came back.
  static constexpr size_t kBatch = 200;
  static size_t ChallengesOfBatch(const hostsim::Loopback& from) {
    for (size_t i = 0; i < kBatch; ++i) Deliver(from, Trailed(ExtHeader(3), kZeroCookie, 7));
    size_t challenges = 0;
    for (const Bytes& reply : Drain(from)) challenges += IsChallenge(reply, 7) ? 1 : 0;
    return challenges;
  }

  static Cookie AskCookie(const hostsim::Loopback& from) {
    const std::vector<Bytes> replies = Send(from, Trailed(ExtHeader(3), kZeroCookie, 0xC0));
    Cookie cookie{};
    if (replies.size() != 1 || !IsChallenge(replies[0], 0xC0)) {
      ADD_FAILURE() << "no challenge";
      return cookie;
    }
    std::memcpy(cookie.data(), replies[0].data() + 4, 8);
    OwnCookies().emplace_back(from.sender, cookie);
    return cookie;
  }

  hostsim::SimPlayer AddPlayer(const std::u16string& name, uint32_t id) {
    hostsim::PlayerSpec spec;
    spec.name = name;
    spec.objectId = id;
    const hostsim::SimPlayer player = sim->AddPlayer(spec);
    sim->SetWielded(player, sim->AddItem(player, {}));
    sim->AddItem(player, {});
    sim->AddItem(player, {3, 108, 17, true, true});  // a trap
    return player;
  }

  static double SecondsSince(DWORD start) { return (GetTickCount() - start) / 1000.0; }

  std::deque<hostsim::Loopback> pairs;
};

TEST_F(WineValidatingServer, AChallengeNeverAmplifiesAndItsCookieIsServedWithTheEcho) {
  AddPlayer(u"Alpha", 0x500);
  AddPlayer(u"Bravo", 0x501);
  hostsim::Loopback& client = Open(60);
  Deliver(client, TrapOf(0x500));  // the player's machine makes itself known
  hostsim::Loopback& tool = Open(61);
  const Cookie othersCookie = AskCookie(Open(62));
  Cookie forged = othersCookie;
  forged[5] ^= 0x10;
  // The tool's own cookie, right in its first four bytes and wrong in the
  // last four: every byte is compared.
  Cookie secondHalfWrong = AskCookie(tool);
  secondHalfWrong[6] ^= 0x01;
  const std::vector<Bytes> requests = {ExtHeader(3), AppendString(ExtHeader(4), "Alpha"),
                                       AppendString(AppendString(ExtHeader(8), "Alpha"), "hi"), RollOf(0x500),
                                       TrapOf(0x500)};
  uint32_t nonce = 0x100;
  for (const Bytes& request : requests) {
    for (const Cookie& cookie : {kZeroCookie, othersCookie, forged, secondHalfWrong}) {
      SCOPED_TRACE(nonce);
      sim->ClearCalls();
      const Bytes datagram = Trailed(request, cookie, ++nonce);
      const std::vector<Bytes> replies = Send(tool, datagram);
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_TRUE(IsChallenge(replies[0], nonce));
      EXPECT_LT(replies[0].size(), datagram.size());
      EXPECT_TRUE(sim->CallsTo(HostFn::Wield).empty() && sim->CallsTo(HostFn::PlaceTrap).empty() &&
                  sim->CallsTo(HostFn::ShowMessage).empty());
      uint8_t relayed[64];
      EXPECT_EQ(hostsim::ReceiveQueued(client.sender, relayed, sizeof relayed), -1);
    }
  }

  const Cookie cookie = AskCookie(tool);
  std::vector<Bytes> replies = Send(tool, Trailed(ExtHeader(3), cookie, 0x201));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].size(), 72u + 2 * 18 + 8);
  EXPECT_TRUE(HasEcho(replies[0], 0x201));
  replies = Send(tool, Trailed(AppendString(ExtHeader(4), "Bravo"), cookie, 0x202));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].size(), 30u);
  EXPECT_TRUE(HasEcho(replies[0], 0x202));
  replies = Send(tool, ExtHeader(3));
  ASSERT_EQ(replies.size(), 1u) << "a query without a trailer";
  EXPECT_EQ(replies[0].size(), 72u + 2 * 18) << "no echo";

  const Cookie clientCookie = AskCookie(client);
  replies = Send(client, Trailed(RollOf(0x500), clientCookie, 0x203));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], (Bytes{0x3A, 0xF1, 0x02, 0x00, 0x4B, 0x56, 0x43, 0x31, 0x03, 0x02, 0, 0}));
}

// A source (here a port of 127.0.0.1) is challenged from the fuller of its
// two sets, 400 at once each and then 200 a second; which sets they are the
// DLL's secret decides. Another port of the same address keeps its own.
TEST_F(WineValidatingServer, ChallengesAreSharedOutBySource) {
  hostsim::Loopback& forger = Open(63);
  hostsim::Loopback& tool = Open(63);
  const DWORD start = GetTickCount();
  size_t challenges = 0;
  int batches = 0;
  for (size_t got = kBatch; got == kBatch && batches < 40; ++batches) {
    got = ChallengesOfBatch(forger);
    challenges += got;
  }
  const double seconds = SecondsSince(start);
  EXPECT_LT(batches, 40) << "its share ran out";
  EXPECT_GE(challenges, 400u);
  EXPECT_LE(challenges, 800u + static_cast<size_t>(400 * seconds) + 1);
  int toolChallenged = 0;
  for (uint32_t i = 0; i < 20; ++i) {
    const std::vector<Bytes> replies = Send(tool, Trailed(ExtHeader(3), kZeroCookie, 0x80 + i));
    toolChallenged += replies.size() == 1 && IsChallenge(replies[0], 0x80 + i) ? 1 : 0;
  }
  EXPECT_EQ(toolChallenged, 20) << "the other port's share is its own";
}

// A client whose cookie the DLL no longer takes (one that expired, or any
// other) is challenged from its binding's allowance even when its own port
// spent its share of the challenges, and its repeat with the new cookie
// rolls. A roll naming no game object spends nothing of the share.
TEST_F(WineValidatingServer, AClientWhoseCookieExpiredIsChallengedFromItsBinding) {
  AddPlayer(u"Expired", 0x950);
  hostsim::Loopback& client = Open(140);
  const Cookie cookie = AskCookie(client);
  ASSERT_EQ(Send(client, Trailed(TrapOf(0x950), cookie, 0x500)).size(), 0u);
  ASSERT_EQ(sim->CallsTo(HostFn::PlaceTrap).size(), 1u) << "bound, validated";

  hostsim::Loopback& other = Open(141);
  for (int i = 0; i < 1000; ++i) Deliver(other, Trailed(RollOf(0x7777), kZeroCookie, 8));
  EXPECT_TRUE(Drain(other).empty());
  EXPECT_EQ(Send(other, Trailed(ExtHeader(3), kZeroCookie, 9)).size(), 1u) << "nothing of the share spent";

  int batches = 0;
  while (batches < 40 && ChallengesOfBatch(client) == kBatch) ++batches;
  ASSERT_LT(batches, 40) << "the client's share is spent";
  Cookie expired = cookie;
  expired[5] ^= 0x10;
  sim->ClearCalls();
  std::vector<Bytes> replies = Send(client, Trailed(RollOf(0x950), expired, 0x501));
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_TRUE(IsChallenge(replies[0], 0x501));
  EXPECT_TRUE(sim->CallsTo(HostFn::Wield).empty());
  Cookie fresh{};
  std::memcpy(fresh.data(), replies[0].data() + 4, 8);
  replies = Send(client, Trailed(RollOf(0x950), fresh, 0x502));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(HasEcho(replies[0], 0x502));
  EXPECT_EQ(sim->CallsTo(HostFn::Wield).size(), 1u);
}

// Forged queries without a trailer from ten addresses spend every
// allowance of unvalidated sources; a validated tool asking once a second
// gets every answer, and what the flood gets reflected stays within the
// byte budget.
TEST_F(WineValidatingServer, AForgedFloodCostsAValidatedToolNoAnswerAndReflectsWithinTheBudget) {
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "P" + std::to_string(i);
    AddPlayer(std::u16string(name.begin(), name.end()), 0x1000 + i);
  }
  hostsim::Loopback& tool = Open(64);
  std::vector<hostsim::Loopback*> forgers;
  for (uint8_t octet = 65; octet < 75; ++octet) forgers.push_back(&Open(octet));
  const Cookie cookie = AskCookie(tool);
  const DWORD start = GetTickCount();
  size_t reflected = 0;
  int answered = 0;
  for (uint32_t second = 0; second < 3; ++second) {
    for (int round = 0; round < 5; ++round) {
      for (hostsim::Loopback* forger : forgers) Deliver(*forger, ExtHeader(3));
    }
    for (const Bytes& reply : Send(tool, Trailed(ExtHeader(3), cookie, second)))
      answered += HasEcho(reply, second) && reply.size() == 72u + 18 * 1000 + 8 ? 1 : 0;
    for (hostsim::Loopback* forger : forgers) {
      for (const Bytes& reply : Drain(*forger)) reflected += reply.size();
    }
  }
  const double seconds = SecondsSince(start);
  EXPECT_EQ(answered, 3);
  EXPECT_GT(reflected, 0u);
  EXPECT_LE(reflected, 8192u + static_cast<size_t>(2048 * seconds));
}

// Forged sources name every player before the clients do; each client's
// first validated request gets its player back, and the forgers are
// refused from then on. A client's binding then has an allowance of its
// own: 20, then 10 a second.
TEST_F(WineValidatingServer, EveryClientTakesItsPlayerBackAndIsLimitedToItsBindingsAllowance) {
  // Four players: every source here is 127.0.0.1, and one address holds
  // at most four.
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < 4; ++i) {
    ids.push_back(0x700 + i);
    AddPlayer(u"Swept", ids.back());
  }
  for (size_t i = 0; i < ids.size(); ++i) Deliver(Open(static_cast<uint8_t>(100 + i)), TrapOf(ids[i]));
  ASSERT_EQ(sim->CallsTo(HostFn::PlaceTrap).size(), ids.size()) << "every player bound by a forger";
  std::vector<hostsim::Loopback*> clients;
  for (size_t i = 0; i < ids.size(); ++i) clients.push_back(&Open(static_cast<uint8_t>(120 + i)));
  sim->ClearCalls();
  for (size_t i = 0; i < ids.size(); ++i) {
    const Cookie cookie = AskCookie(*clients[i]);
    const std::vector<Bytes> replies = Send(*clients[i], Trailed(RollOf(ids[i]), cookie, 0x300 + i));
    ASSERT_EQ(replies.size(), 1u) << "client " << i;
    EXPECT_TRUE(HasEcho(replies[0], 0x300 + static_cast<uint32_t>(i)));
  }
  EXPECT_EQ(sim->CallsTo(HostFn::Wield).size(), ids.size());
  sim->ClearCalls();
  for (size_t i = 0; i < ids.size(); ++i) Deliver(pairs[i], TrapOf(ids[i]));
  EXPECT_TRUE(sim->CallsTo(HostFn::PlaceTrap).empty()) << "the forgers are refused";

  const Cookie cookie = AskCookie(*clients[0]);
  sim->ClearCalls();
  const DWORD start = GetTickCount();
  for (uint32_t i = 0; i < 40; ++i) Deliver(*clients[0], Trailed(TrapOf(ids[0]), cookie, i));
  const size_t placed = sim->CallsTo(HostFn::PlaceTrap).size();
  EXPECT_GE(placed, 19u) << "the first roll above drew one";
  EXPECT_LE(placed, 19u + static_cast<size_t>(10 * SecondsSince(start)) + 1);
}

// A cookie proves an address, not a player: under Wine every source here
// is 127.0.0.1, so six validated ports are one address with a port and a
// cookie each, and they bind four players at most.
TEST_F(WineValidatingServer, OneAddressWithAPortAndACookieEachBindsAtMostFourPlayers) {
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < 6; ++i) {
    ids.push_back(0xA00 + i);
    AddPlayer(u"Ported", ids.back());
  }
  size_t bound = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    hostsim::Loopback& port = Open(static_cast<uint8_t>(140 + i));
    const Cookie cookie = AskCookie(port);
    sim->ClearCalls();
    Deliver(port, Trailed(TrapOf(ids[i]), cookie, 0x500 + static_cast<uint32_t>(i)));
    bound += sim->CallsTo(HostFn::PlaceTrap).size();
    Drain(port);
  }
  EXPECT_EQ(bound, 4u);
}

// The DLL's cookie slots are 30 s of its clock, GetTickCount. A cookie
// handed out in one slot is taken in the next: a roll and a query with it
// are carried out and answered with the echo, and then each gets a
// Challenge with the current cookie, which is taken with no renewal.
TEST_F(WineValidatingServer, ARequestWithThePreviousSlotsCookieIsServedAndThenRenewed) {
  constexpr DWORD kSlot = 30000;
  AddPlayer(u"Late", 0x900);
  hostsim::Loopback& client = Open(130);
  if (kSlot - GetTickCount() % kSlot < 500) Sleep(kSlot - GetTickCount() % kSlot + 100);
  const DWORD slot = GetTickCount() / kSlot;
  const Cookie cookie = AskCookie(client);
  Deliver(client, Trailed(TrapOf(0x900), cookie, 0x400));
  Drain(client);
  ASSERT_EQ(GetTickCount() / kSlot, slot);
  Sleep(kSlot - GetTickCount() % kSlot + 100);
  ASSERT_EQ(GetTickCount() / kSlot, slot + 1);

  sim->ClearCalls();
  Deliver(client, Trailed(RollOf(0x900), cookie, 0x401));
  std::vector<Bytes> replies = Drain(client);
  EXPECT_EQ(sim->CallsTo(HostFn::Wield).size(), 1u) << "carried out once";
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], (Bytes{0x3A, 0xF1, 0x02, 0x00, 0x4B, 0x56, 0x43, 0x31, 0x01, 0x04, 0, 0}));
  ASSERT_TRUE(IsChallenge(replies[1], 0x401));
  Cookie renewed{};
  std::memcpy(renewed.data(), replies[1].data() + 4, 8);
  EXPECT_NE(renewed, cookie);

  Deliver(client, Trailed(ExtHeader(3), cookie, 0x402));
  replies = Drain(client);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(HasEcho(replies[0], 0x402));
  EXPECT_EQ(replies[0].size(), 72u + 18 + 8);
  EXPECT_TRUE(IsChallenge(replies[1], 0x402));
  EXPECT_EQ(Bytes(replies[1].begin() + 4, replies[1].begin() + 12), Bytes(renewed.begin(), renewed.end()));

  Deliver(client, Trailed(ExtHeader(3), renewed, 0x403));
  replies = Drain(client);
  ASSERT_EQ(replies.size(), 1u) << "the renewed cookie is current";
  EXPECT_TRUE(HasEcho(replies[0], 0x403));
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
