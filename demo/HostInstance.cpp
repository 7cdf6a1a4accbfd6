// korvane_host: one simulated game instance around the real Korvane.dll,
// under Wine, with a UDP socket of its own on the loopback address. Two of
// them, a server and a client, play a game's two ends; outside tools talk
// to the server over the same loopback.
//
//   korvane_host server PORT              serve on 127.0.0.1:PORT until a
//                                         datagram "quit" arrives
//   korvane_host client PORT SERVERPORT   turn the mouse wheel, then wait
//                                         for the server's answer and a text
//
// PORT 0 takes a port the system chooses; the line "serving on
// 127.0.0.1:N" (or the client's "on 127.0.0.1:N") names it, so that scripts
// never have to guess a free one.
//
// Each line printed tells what the instance saw or did. Exit code 0 when
// the instance's part went as it should.
#include <winsock2.h>

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "hostsim/HostSim.h"
#include "hostsim/Loopback.h"
#include "hostsim/MeasuredCall.h"
#include "hostsim/SimWindow.h"
#include "protocol/ExtPacket.h"

namespace {

using hostsim::HostFn;
using hostsim::HostSimulator;
namespace Var = hostsim::Var;

constexpr uint32_t kExtensionMessages = 0x20;
// 0x08 | 0x20 = 0x28. The client starts with both, while the server starts with messages alone and
// gains 0x08 by the click in its options window.
constexpr uint32_t kRollAndMessages = 0x08 | kExtensionMessages;
// The two ids tie both instances together: each writes its own to LocalPlayerId, and the server
// adds its players Warden and Rook under the same numbers, so a request sent with id 2 concerns
// Rook.
constexpr uint32_t kServerPlayerId = 1;
constexpr uint32_t kClientPlayerId = 2;
// For the server this is the longest silence between two datagrams, for the client the whole time
// it waits for both answers.
constexpr DWORD kIdleLimitMs = 60000;
constexpr uint32_t kRollDoneSound = 895;

template <typename T>
uint32_t AddressOf(T* pointer) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

std::string ProgramDirectory() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  const std::string text = path;
  return text.substr(0, text.find_last_of("\\/") + 1);
}

std::string EndpointText(const sockaddr_in& address) {
  const uint32_t ip = ntohl(address.sin_addr.s_addr);
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." +
         std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF) + ":" +
         std::to_string(ntohs(address.sin_port));
}

sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// The instance's socket: bound to the port (0: one the system chooses,
// written back to port), reads time out after a second.
SOCKET OpenSocket(uint16_t* port) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return INVALID_SOCKET;
  SOCKET handle = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (handle == INVALID_SOCKET) return handle;
  sockaddr_in address = LoopbackAddress(*port);
  int length = sizeof address;
  DWORD timeout = 1000;
  if (bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout) !=
          0) {
    closesocket(handle);
    return INVALID_SOCKET;
  }
  *port = ntohs(address.sin_port);
  return handle;
}

// What the host's functions were asked to do, as the instance tells it.
class Events {
 public:
  // The callback keeps a pointer to this object, so an Events must stay where it is for as long as
  // the host's functions may be called.
  explicit Events(HostSimulator& sim) : sim_(sim) {
    sim.OnCall(HostFn::ShowMessage, [this](const hostsim::HostCall& call) {
      std::string text;
      // The call log keeps only the argument, an address, so the text is copied during the call,
      // while it is still sure to be there.
      for (auto* unit = reinterpret_cast<const uint16_t*>(static_cast<uintptr_t>(call.Arg(0))); *unit != 0;
           ++unit) {
        text += *unit < 0x80 ? static_cast<char>(*unit) : '?';
      }
      std::lock_guard<std::mutex> lock(mutex_);
      shown_.push_back(text);
      return 0u;
    });
  }

  // Prints what happened since the last call; the texts shown among it.
  std::vector<std::string> Tell(const char* who) {
    std::vector<std::string> shown;
    {
      // The swap takes the texts and empties shown_ in one step under the lock; the printing below
      // then runs without holding it.
      std::lock_guard<std::mutex> lock(mutex_);
      shown.swap(shown_);
    }
    // Pairs the log with the texts: the first ShowMessage in the log gets the first text, the
    // second the next. If the log has more such calls than texts, the message prints as empty.
    size_t nextShown = 0;
    for (const hostsim::HostCall& call : sim_.Calls()) {
      switch (call.fn) {
        case HostFn::Wield:
          std::printf("[%s]   Korvane has the player wield %s\n", who, Describe(call.Arg(1)).c_str());
          break;
        case HostFn::PlaySound:
          std::printf("[%s]   Korvane plays sound %u%s\n", who, call.Arg(0),
                      call.Arg(0) == kRollDoneSound ? " (the server confirms the roll)" : "");
          break;
        case HostFn::ShowMessage:
          std::printf("[%s]   Korvane shows the message \"%s\"\n", who,
                      nextShown < shown.size() ? shown[nextShown++].c_str() : "");
          break;
        case HostFn::StatusQuery:
          std::printf("[%s]   Korvane reads the server's status for an answer\n", who);
          break;
        default:
          break;
      }
    }
    // Makes the next Tell start from here. Whoever needs the raw calls must read them before
    // calling Tell, as RunClient does.
    sim_.ClearCalls();
    return shown;
  }

  // Items reach the host's functions as addresses, so the name is stored under the address that
  // Describe later compares with.
  void Name(uint8_t* item, const std::string& name) { items_.push_back({AddressOf(item), name}); }

 private:
  std::string Describe(uint32_t item) const {
    for (const auto& entry : items_) {
      if (entry.first == item) return entry.second;
    }
    return "an item";
  }

  HostSimulator& sim_;
  std::mutex mutex_;
  std::vector<std::string> shown_;
  std::vector<std::pair<uint32_t, std::string>> items_;
};

// Returns null after printing the error, and both roles then end with exit code 1.
HMODULE LoadModule(const char* who) {
  HMODULE module = LoadLibraryA((ProgramDirectory() + "Korvane.dll").c_str());
  if (module == nullptr) {
    std::printf("[%s] LoadLibrary of Korvane.dll failed: error %lu\n", who, GetLastError());
  }
  return module;
}

int32_t Notice(HMODULE module, uint32_t code, uint32_t a, uint32_t b, uint32_t c) {
  const auto entry = AddressOf(reinterpret_cast<void*>(GetProcAddress(module, "OnLibraryNotice")));
  const uint32_t arguments[] = {code, a, b, c};
  return static_cast<int32_t>(hostsim::CallMeasured(entry, arguments, 4).result);
}

// The server's player switches weapon roll on in the options window and
// saves: F8 opens it, a click on the box, F8 saves korvane.cfg and closes.
bool SwitchWeaponRollOn(HostSimulator& sim, HMODULE module) {
  constexpr uint32_t kF8 = 0x0242;  // scan code 0x42, key state 2
  constexpr uint32_t kWeaponRollBox = 1522;
  // Created before the first F8, so that it is there to serve the window the module opens.
  hostsim::SimWindowHost window(sim, hostsim::OptionsLayoutControls());
  Notice(module, 417, kF8, 0, 0);
  if (window.LastWindow() == 0) return false;
  window.Click(kWeaponRollBox);
  std::printf("[server] the server's player presses F8, ticks \"weapon roll\": option word 0x%08X\n",
              sim.Read<uint32_t>(Var::OptionFlags));
  Notice(module, 417, kF8, 0, 0);
  HANDLE file =
      CreateFileA("korvane.cfg", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Zeroed, and read with one byte to spare, so that strstr finds an end. When the file is missing
  // the text stays empty and saved becomes false.
  char text[512] = {};
  DWORD read = 0;
  if (file != INVALID_HANDLE_VALUE) {
    ReadFile(file, text, sizeof text - 1, &read, nullptr);
    CloseHandle(file);
  }
  const bool saved = std::strstr(text, "MOUSE_KEYBOARD_ROLL = 1") != nullptr;
  std::printf("[server] F8 again saves korvane.cfg (%lu bytes, %s) and closes the window\n",
              static_cast<unsigned long>(read), saved ? "MOUSE_KEYBOARD_ROLL = 1" : "weapon roll not saved");
  // The window is gone; this host opens no other.
  sim.Returns(HostFn::LoadWindow, 0);
  sim.Returns(HostFn::WindowControl, 0);
  sim.Returns(HostFn::EventControlId, 0);
  return saved;
}

// One datagram read through the host's recvfrom slot, that is, through the
// hook; false when the wait ran out.
struct Read {
  // Starts with a count of -1, the failed state, and a zeroed buffer, so comparing its first bytes
  // after a short datagram never meets leftovers from an earlier one.
  int32_t count = -1;
  char buffer[1024] = {};
  sockaddr_in from{};
};

bool ReadThroughSlot(SOCKET socket, Read* read) {
  int32_t fromLength = sizeof read->from;
  read->count =
      hostsim::ReceiveThroughSlot(static_cast<uint32_t>(socket), reinterpret_cast<uint8_t*>(read->buffer),
                                  sizeof read->buffer, 0, &read->from, &fromLength);
  // A timeout gives a negative count. An empty datagram gives 0 and still counts as read.
  return read->count >= 0;
}

// The module hands the host this fixed packet in place of an extension packet, so finding it at
// the start of the buffer shows that the real one was taken.
bool TakenByKorvane(const Read& read) {
  return std::memcmp(read.buffer, NeutralPacket, sizeof NeutralPacket) == 0;
}

int RunServer(uint16_t port) {
  HostSimulator& sim = HostSimulator::Start();
  Events events(sim);
  // Extension messages on, weapon roll still off.
  sim.Write<uint32_t>(Var::OptionFlags, kExtensionMessages);
  HMODULE module = LoadModule("server");
  if (module == nullptr) return 1;
  sim.Write<uint32_t>(Var::OptionFlags, kExtensionMessages);
  sim.SetServer(true);
  sim.Write<uint32_t>(Var::LocalPlayerId, kServerPlayerId);
  sim.WriteBytes(0x62F051, "Korvane arena", 14);
  sim.WriteBytes(0x62F048, "dunes", 6);

  hostsim::PlayerSpec warden;
  warden.name = u"Warden";
  warden.objectId = kServerPlayerId;
  warden.objectByte = 7;
  sim.AddPlayer(warden);
  hostsim::PlayerSpec rook;
  rook.name = u"Rook";
  rook.objectId = kClientPlayerId;
  rook.objectByte = 9;
  const hostsim::SimPlayer rookPlayer = sim.AddPlayer(rook);
  uint8_t* sword = sim.AddItem(rookPlayer, {});
  uint8_t* axe = sim.AddItem(rookPlayer, {});
  sim.SetWielded(rookPlayer, sword);
  events.Name(sword, "the sword");
  events.Name(axe, "the axe");
  hostsim::PlayerSpec ivy;
  ivy.name = u"Ivy";
  ivy.objectId = 3;
  ivy.side = 1;
  ivy.objectByte = 11;
  sim.AddPlayer(ivy);

  if (!SwitchWeaponRollOn(sim, module)) return 1;
  SOCKET socket = OpenSocket(&port);
  if (socket == INVALID_SOCKET) {
    std::printf("[server] no socket on 127.0.0.1:%u\n", port);
    return 1;
  }
  std::printf(
      "[server] serving on 127.0.0.1:%u with players Warden (its own), Rook (wielding the sword) and Ivy\n",
      port);
  sim.ClearCalls();
  DWORD lastDatagram = GetTickCount();
  for (;;) {
    Read read;
    if (!ReadThroughSlot(socket, &read)) {
      if (GetTickCount() - lastDatagram > kIdleLimitMs) break;
      continue;
    }
    lastDatagram = GetTickCount();
    if (read.count == 4 && std::memcmp(read.buffer, "quit", 4) == 0) {
      std::printf("[server] the host reads \"quit\" from %s and stops\n", EndpointText(read.from).c_str());
      break;
    }
    std::printf(
        "[server] %ld bytes from %s: %s\n", static_cast<long>(read.count), EndpointText(read.from).c_str(),
        TakenByKorvane(read) ? "an extension packet, taken by Korvane (the host sees the neutral packet)"
                             : "a datagram of the host's own");
    events.Tell("server");
  }
  closesocket(socket);
  FreeLibrary(module);
  return 0;
}

int RunClient(uint16_t port, uint16_t serverPort) {
  HostSimulator& sim = HostSimulator::Start();
  Events events(sim);
  HMODULE module = LoadModule("client");
  if (module == nullptr) return 1;
  sim.Write<uint32_t>(Var::OptionFlags, kRollAndMessages);
  sim.SetServer(false);
  sim.Write<uint32_t>(Var::LocalPlayerId, kClientPlayerId);
  SOCKET socket = OpenSocket(&port);
  if (socket == INVALID_SOCKET) {
    std::printf("[client] no socket on 127.0.0.1:%u\n", port);
    return 1;
  }
  const sockaddr_in server = LoopbackAddress(serverPort);
  uint8_t serverAddress[16];
  std::memcpy(serverAddress, &server, sizeof serverAddress);
  sim.AddLink(0, static_cast<uint32_t>(socket), serverAddress);
  sim.Write<uint32_t>(Var::LinkIndex, 0);
  std::printf("[client] player Rook (id %u) on 127.0.0.1:%u, linked to the server %s\n", kClientPlayerId,
              port, EndpointText(server).c_str());

  // The mouse wheel, turned forward.
  uint8_t* wheel = sim.NewRecord(16);
  wheel[4] = 0x80;
  sim.ClearCalls();
  const int32_t sent = Notice(module, 265, 0, 2, AddressOf(wheel));
  std::printf("[client] the wheel turns forward: Korvane sends the server a RollRequest (%ld bytes)\n",
              static_cast<long>(sent));
  sim.ClearCalls();

  bool confirmed = false;
  bool told = false;
  const DWORD start = GetTickCount();
  while (!(confirmed && told) && GetTickCount() - start < kIdleLimitMs) {
    Read read;
    if (!ReadThroughSlot(socket, &read)) continue;
    std::printf(
        "[client] %ld bytes from %s: %s\n", static_cast<long>(read.count), EndpointText(read.from).c_str(),
        TakenByKorvane(read) ? "an extension packet, taken by Korvane" : "a datagram of the host's own");
    for (const hostsim::HostCall& call : sim.CallsTo(HostFn::PlaySound)) {
      confirmed = confirmed || call.Arg(0) == kRollDoneSound;
    }
    told = !events.Tell("client").empty() || told;
  }
  closesocket(socket);
  FreeLibrary(module);
  std::printf("[client] %s\n", confirmed && told ? "done: the roll was confirmed and the text was shown"
                                                 : "gave up waiting for the server");
  return confirmed && told ? 0 : 1;
}

int Usage() {
  std::printf("usage: korvane_host server PORT | korvane_host client PORT SERVERPORT\n");
  return 2;
}

// A port from 0 (the system chooses) to 65535; false for anything else.
bool PortOf(const char* text, uint16_t* port) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  uint16_t port = 0;
  uint16_t serverPort = 0;
  if (argc == 3 && std::strcmp(argv[1], "server") == 0 && PortOf(argv[2], &port)) return RunServer(port);
  if (argc == 4 && std::strcmp(argv[1], "client") == 0 && PortOf(argv[2], &port) && PortOf(argv[3], &serverPort) &&
      serverPort != 0) {
    return RunClient(port, serverPort);
  }
  return Usage();
}
