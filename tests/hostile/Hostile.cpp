// Hostile cases against a server, measured over loopback UDP: the module
// in the simulated host as the host runs it (natively, the module's own
// sources; under Wine, the real Korvane.dll), and the attackers and honest
// peers as sockets bound to other loopback addresses (127.0.x.y), so every
// source the server sees is one that a forger could write into a datagram.
// A forged source never reads what is sent to it: what arrives there is
// what the server sends to the victim whose address was forged.
//
// Prints nine tables, in the order 1, 2, 3, 5, 6, 7, 4, 8, 9, and exits
// non-zero when a target is missed:
// 1. eight forged addresses that share a querier's set under the public
//    hash that the source table used to pick sets with, each sending once a
//    second (target: the querier is answered every time);
// 2. a forged sweep that names every player id before the clients (target:
//    every client gets its player back on its first validated request);
// 3. a forged flood at full rate while a validated tool asks once a second
//    (target: every answer arrives);
// 4. amplification: for every request type, without a trailer, with a zero
//    cookie, a made-up cookie, another address's cookie, and validated, at
//    1, 32, 64, 256 and 3,635 players, the bytes that reach the source
//    against the bytes of its requests, over all requests and per answered
//    one (target: at most 1 for everything a forged source triggers with a
//    trailer, and nothing passed on for it; a status reply without proof
//    carries at most 64 players), and the bytes that replies to requests
//    without a trailer brought to all unvalidated sources over the run
//    (target: within the byte budget, 8 KiB and 2 KiB a second);
// 8. legacy status queries at 1,000 a second, all with one victim's
//    address and then spread over 64 addresses: the bytes a second that
//    reach the victims, and what 10,000 such servers would send (target:
//    within the byte budget);
// 9. one address with 15 ports, each validated, rolls one player each
//    before the players' own clients, keeps them busy, then stops (target:
//    it binds at most 4, the other 11 clients are served, and every client
//    of a taken player has it back within 31 s of the address's last
//    request).
//
// 5. 40 validated addresses asking twice a second, with new korvane-query
//    runs meanwhile (target: every question and every run answered);
// 6. a zero-cookie flood of 5,000 a second from four ports of 127.0.0.1,
//    the address the tools send from, with 10 new korvane-query runs one
//    after the other (target: each answered within its first two tries);
// 7. the same at 20,000 a second from forged loopback sources, then the
//    roll of a client whose cookie expired (target: done within 1 s).
// Sections 5 to 7 run with the host reading its socket on a thread of its
// own; they come before the amplification table.
//
// Usage: korvane_hostile [--quick] [--floods] [--native-flooder PROGRAM]
//   --quick: shorter timed runs, for the suite; --floods: sections 5 to 7
//   alone; --native-flooder (under Wine): the floods of 6 and 7 come from
//   this program's native build, started as a Unix program, so that they
//   do not spend the Wine server's time that the host's reads need.
//   (korvane_hostile --flood PORT RATE one|forged STOPFILE REPORTFILE is
//   that native flood.)
#if defined(_WIN32)
#include <winsock2.h>

#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Platform.h"
#include "protocol/ReceiveHook.h"
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "hostsim/HostSim.h"
#include "hostsim/Loopback.h"
#include "protocol/ExtPacket.h"

using hostsim::HostFn;
using hostsim::HostSimulator;
namespace Var = hostsim::Var;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

inline constexpr uint32_t kOptionsOn = 0x20 | 0x08;  // EXTENSION_MESSAGES, MOUSE_KEYBOARD_ROLL
inline constexpr uint32_t kFirstObjectId = 5000;
inline constexpr int32_t kHostBuffer = 4096;
inline constexpr uint32_t kByteBudgetBurst = 8 * 1024;
inline constexpr uint32_t kByteBudgetPerSecond = 2 * 1024;
// A status reply to a source without proof: the first 64 players.
inline constexpr uint32_t kMostUnprovenPlayers = 64;

bool g_quick = false;
bool g_floodsOnly = false;
bool g_failed = false;

#if defined(_WIN32)
// Wine hands loopback datagrams over through its server: allow it a moment
// before a socket counts as empty.
inline constexpr int kSettleMilliseconds = 150;
#else
inline constexpr int kSettleMilliseconds = 5;
#endif

void SleepMilliseconds(int milliseconds) {
#if defined(_WIN32)
  Sleep(static_cast<DWORD>(milliseconds));
#else
  usleep(static_cast<useconds_t>(milliseconds) * 1000);
#endif
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each thread draws from a state of its own.
uint32_t NextRandom() {
  static std::atomic<uint32_t> threads{0};
  thread_local uint32_t state =
      (0x9E3779B9u * ++threads) ^ static_cast<uint32_t>(Clock::now().time_since_epoch().count());
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

// Sockets ------------------------------------------------------------------

#if defined(_WIN32)
// Wine binds a socket to an address that no interface lists (127.0.10.5,
// say) as one bound to all, so what it sends leaves from 127.0.0.1, and
// what is sent to 127.0.10.5 on its port reaches it. Each peer is told
// apart by its port: the DLL's own import of recvfrom is pointed at a
// stand-in that calls ws2_32's and gives the module, for a datagram from
// 127.0.0.1, the address that the peer of that port plays. The module
// sees what it would see from that address; its replies reach the peer.
std::map<uint16_t, uint32_t> g_addressOfPort;  // port, host byte order -> address, host byte order
using RecvfromFunction = int(__stdcall*)(SOCKET, char*, int, int, sockaddr*, int*);
RecvfromFunction g_recvfrom = nullptr;

int __stdcall RecvfromAsPlayed(SOCKET socket, char* buffer, int length, int flags, sockaddr* from,
                               int* fromLength) {
  const int received = g_recvfrom(socket, buffer, length, flags, from, fromLength);
  if (received >= 0 && from != nullptr && fromLength != nullptr && *fromLength >= 16) {
    auto* source = reinterpret_cast<sockaddr_in*>(from);
    if (source->sin_family == AF_INET && ntohl(source->sin_addr.s_addr) == 0x7F000001u) {
      const auto played = g_addressOfPort.find(ntohs(source->sin_port));
      if (played != g_addressOfPort.end()) source->sin_addr.s_addr = htonl(played->second);
    }
  }
  return received;
}

// The DLL's import address table entry for ws2_32's recvfrom, or null.
uint32_t* RecvfromImportSlot(HMODULE module) {
  auto* base = reinterpret_cast<uint8_t*>(module);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (directory.VirtualAddress == 0) return nullptr;
  for (auto* import = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
       import->Name != 0; ++import) {
    if (_stricmp(reinterpret_cast<const char*>(base + import->Name), "ws2_32.dll") != 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA32*>(base + import->OriginalFirstThunk);
    auto* slots = reinterpret_cast<uint32_t*>(base + import->FirstThunk);
    for (int i = 0; names[i].u1.AddressOfData != 0; ++i) {
      if (IMAGE_SNAP_BY_ORDINAL32(names[i].u1.Ordinal)) continue;
      auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names[i].u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), "recvfrom") == 0) return &slots[i];
    }
  }
  return nullptr;
}

bool PlayAddressesThroughTheImport(HMODULE module) {
  uint32_t* slot = RecvfromImportSlot(module);
  if (slot == nullptr) return false;
  DWORD previous = 0;
  if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &previous)) return false;
  g_recvfrom = reinterpret_cast<RecvfromFunction>(static_cast<uintptr_t>(*slot));
  *slot = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&RecvfromAsPlayed));
  DWORD ignored = 0;
  VirtualProtect(slot, sizeof *slot, previous, &ignored);
  return true;
}
#endif

// One source: a UDP socket bound to a loopback address of its own.
struct Peer {
  uint32_t socket = 0;
  uint8_t address[16] = {};
  uint32_t ip = 0;  // host byte order
  bool open = false;
};

// A flood's peer (played = false) has a small receive buffer and, under
// Wine, shows as 127.0.0.1 with its own port: the server thread reads the
// ports' played addresses while the flood opens new peers.
bool OpenPeer(Peer* peer, uint32_t ip, bool played = true) {
  *peer = Peer{};
#if defined(_WIN32)
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) return false;
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  int big = played ? 1 << 20 : 4096;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&big), sizeof big);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(ip);
  int length = sizeof address;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    closesocket(s);
    return false;
  }
  peer->socket = static_cast<uint32_t>(s);
  if (played) g_addressOfPort[ntohs(address.sin_port)] = ip;
#else
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
  int big = played ? 1 << 20 : 4096;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(ip);
  socklen_t length = sizeof address;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(s);
    return false;
  }
  peer->socket = static_cast<uint32_t>(s);
#endif
  std::memcpy(peer->address, &address, 16);
  peer->ip = ip;
  peer->open = true;
  return true;
}

void ClosePeer(Peer* peer, bool played = true) {
  if (!peer->open) return;
#if defined(_WIN32)
  sockaddr_in address;
  std::memcpy(&address, peer->address, sizeof address);
  if (played) g_addressOfPort.erase(ntohs(address.sin_port));
  closesocket(static_cast<SOCKET>(peer->socket));
#else
  static_cast<void>(played);
  ::close(static_cast<int>(peer->socket));
#endif
  peer->open = false;
}

// A datagram queued on the peer now, or -1.
int32_t ReceiveNow(const Peer& peer, uint8_t* buffer, size_t capacity) {
#if defined(_WIN32)
  return ::recv(static_cast<SOCKET>(peer.socket), reinterpret_cast<char*>(buffer), static_cast<int>(capacity),
                0);
#else
  return static_cast<int32_t>(::recv(static_cast<int>(peer.socket), buffer, capacity, 0));
#endif
}

// Waits up to milliseconds for a datagram on the peer.
bool WaitReadable(const Peer& peer, int milliseconds) {
#if defined(_WIN32)
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(static_cast<SOCKET>(peer.socket), &readable);
  timeval wait{milliseconds / 1000, (milliseconds % 1000) * 1000};
  return select(0, &readable, nullptr, nullptr, &wait) == 1;
#else
  pollfd entry{static_cast<int>(peer.socket), POLLIN, 0};
  return poll(&entry, 1, milliseconds) == 1;
#endif
}

// The host ------------------------------------------------------------------

struct Server {
  hostsim::Loopback loopback;  // the host's socket: loopback.receiver, 127.0.0.1
  uint8_t buffer[kHostBuffer];
  std::vector<hostsim::SimPlayer> players;  // players[0] is the server's own
  std::unordered_map<uint32_t, uint32_t> nextRecord;
  uint32_t nextObjectId = kFirstObjectId;
  uint32_t hook = 0;  // the hook's address, as the attach put it into the slot
};
Server g_server;

std::u16string NameOf(uint32_t objectId) {
  const std::string text = "P" + std::to_string(objectId);
  return std::u16string(text.begin(), text.end());
}

std::string NarrowNameOf(uint32_t objectId) { return "P" + std::to_string(objectId); }

// The host's player walk in constant time a step (the simulator's own
// looks the record up in its list), so that a roster of thousands is not
// the simulator's cost.
void IndexPlayerWalk(HostSimulator& sim) {
  g_server.nextRecord.clear();
  const std::vector<hostsim::SimPlayer>& all = sim.Players();
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    g_server.nextRecord[static_cast<uint32_t>(reinterpret_cast<uintptr_t>(all[i].record))] =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(all[i + 1].record));
  }
}

hostsim::SimPlayer AddPlayer(HostSimulator& sim) {
  hostsim::PlayerSpec spec;
  spec.objectId = g_server.nextObjectId++;
  spec.name = NameOf(spec.objectId);
  spec.objectByte = 0x40;
  const hostsim::SimPlayer player = sim.AddPlayer(spec);
  // Three weapons, the middle one wielded, so that a roll forward and a
  // roll backward each find one; and a trap.
  sim.AddItem(player, {});
  sim.SetWielded(player, sim.AddItem(player, {}));
  sim.AddItem(player, {});
  sim.AddItem(player, {1, 42, 17, true, true});
  g_server.players.push_back(player);
  return player;
}

// Players on the server: the server's own and count - 1 clients.
void SetPlayerCount(HostSimulator& sim, size_t count) {
  while (g_server.players.size() > count) {
    sim.RemovePlayer(g_server.players.back());
    g_server.players.pop_back();
  }
  while (g_server.players.size() < count) AddPlayer(sim);
  IndexPlayerWalk(sim);
}

// A client player that nobody has asked for yet, in place of the last.
hostsim::SimPlayer FreshClientPlayer(HostSimulator& sim) {
  if (g_server.players.size() > 1) {
    sim.RemovePlayer(g_server.players.back());
    g_server.players.pop_back();
  }
  const hostsim::SimPlayer player = AddPlayer(sim);
  IndexPlayerWalk(sim);
  return player;
}

bool StartServer() {
  HostSimulator& sim = HostSimulator::Start();
  if (!hostsim::OpenLoopback(&g_server.loopback, 1)) return false;
  // Room for a flood's datagrams while the host thread is held up for a
  // moment (a game's socket would have its own).
  int big = 4 << 20;
  setsockopt(static_cast<decltype(socket(0, 0, 0))>(g_server.loopback.receiver), SOL_SOCKET, SO_RCVBUF,
             reinterpret_cast<const char*>(&big), sizeof big);
#if defined(_WIN32)
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string directory = path;
  directory = directory.substr(0, directory.find_last_of("\\/") + 1);
  const HMODULE module = LoadLibraryA((directory + "Korvane.dll").c_str());
  if (module == nullptr) {
    std::fprintf(stderr, "hostile: cannot load Korvane.dll (%lu)\n", GetLastError());
    return false;
  }
  if (!PlayAddressesThroughTheImport(module)) {
    std::fprintf(stderr, "hostile: no import of recvfrom in Korvane.dll\n");
    return false;
  }
#else
  if (!AttachModule()) return false;
#endif
  g_server.hook = sim.Read<uint32_t>(Var::RecvfromSlot);
  if (g_server.hook == HostSimulator::PlatformRecvfromAddress()) {
    std::fprintf(stderr, "hostile: the attach put no hook into the slot\n");
    return false;
  }
  sim.Write<uint32_t>(Var::OptionFlags, kOptionsOn);
  sim.SetServer(true);
  sim.OnCall(HostFn::NextPlayer, [](const hostsim::HostCall& call) -> uint32_t {
    const auto next = g_server.nextRecord.find(call.Arg(0));
    return next == g_server.nextRecord.end() ? 0 : next->second;
  });
  uint8_t* text = sim.NewRecord(32);
  std::memcpy(text, "Hostile arena", 14);
  sim.Returns(HostFn::TextQuery, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(text)));
  sim.SetLocalPlayer(AddPlayer(sim));
  IndexPlayerWalk(sim);
  return true;
}

// The host reads one datagram through its slot, as it does in its loop.
void ServeOne() {
  uint8_t from[16];
  int32_t fromLength = sizeof from;
  hostsim::ReceiveThroughSlot(g_server.loopback.receiver, g_server.buffer, kHostBuffer, 0, from, &fromLength);
  // The simulator logs every host call; nothing here reads the log.
  HostSimulator::Get().ClearCalls();
}

void SendToServer(const Peer& peer, const Bytes& datagram) {
  hostsim::SendFromTo(peer.socket, g_server.loopback.receiverAddress, datagram.data(), datagram.size());
}

// A request goes to the server, which reads it.
void Ask(const Peer& peer, const Bytes& datagram) {
  SendToServer(peer, datagram);
  ServeOne();
}

// Messages -----------------------------------------------------------------

struct Cookie {
  uint8_t bytes[kCookieSize] = {};
};

Bytes Header(ExtMessageType type) {
  const auto value = static_cast<uint16_t>(type);
  return {0x3A, 0xF1, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
}

void AppendU32(Bytes& bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void AppendString(Bytes& bytes, const std::string& text) {
  bytes.insert(bytes.end(), text.begin(), text.end());
  bytes.push_back(0);
}

Bytes WithTrailer(Bytes request, const Cookie& cookie, uint32_t nonce) {
  request.insert(request.end(), std::begin(kProofMagic), std::end(kProofMagic));
  request.insert(request.end(), std::begin(cookie.bytes), std::end(cookie.bytes));
  AppendU32(request, nonce);
  return request;
}

enum class Kind { StatusQuery, FindPlayer, TextForPlayer, RollRequest, TrapRequest };
const char* const kKindNames[] = {"StatusQuery", "FindPlayer", "TextForPlayer", "RollRequest", "TrapRequest"};

// A request of its kind without a trailer, for the player with objectId; a
// roll goes forward or, with backward, backward.
Bytes Request(Kind kind, uint32_t objectId, bool backward = false) {
  Bytes bytes;
  switch (kind) {
    case Kind::StatusQuery:
      return Header(ExtMessageType::StatusQuery);
    case Kind::FindPlayer:
      bytes = Header(ExtMessageType::FindPlayer);
      AppendString(bytes, NarrowNameOf(objectId));
      return bytes;
    case Kind::TextForPlayer:
      bytes = Header(ExtMessageType::TextForPlayer);
      AppendString(bytes, NarrowNameOf(objectId));
      AppendString(bytes, "Meet at the north gate");
      return bytes;
    case Kind::RollRequest:
      bytes = Header(ExtMessageType::RollRequest);
      AppendU32(bytes, objectId);
      bytes.push_back(backward ? kRollFromKey : kRollForward | kRollFromKey);
      return bytes;
    case Kind::TrapRequest:
      bytes = Header(ExtMessageType::TrapRequest);
      AppendU32(bytes, objectId);
      return bytes;
  }
  return bytes;
}

uint16_t TypeOf(const uint8_t* datagram, int32_t size) {
  return size >= 4 ? static_cast<uint16_t>(datagram[2] | datagram[3] << 8) : 0xFFFF;
}

bool IsChallenge(const uint8_t* datagram, int32_t size) {
  return size == static_cast<int32_t>(kChallengeSize) && datagram[0] == 0x3A && datagram[1] == 0xF1 &&
         TypeOf(datagram, size) == static_cast<uint16_t>(ExtMessageType::Challenge);
}

uint32_t NonceAt(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16) | static_cast<uint32_t>(bytes[3])
                                                                                << 24;
}

bool EchoesNonce(const uint8_t* datagram, int32_t size, uint32_t nonce) {
  return size >= static_cast<int32_t>(kExtHeaderSize + kEchoSize) &&
         std::memcmp(datagram + size - kEchoSize, kProofMagic, kProofMagicSize) == 0 &&
         NonceAt(datagram + size - kEchoSize + EchoOffset::Nonce) == nonce;
}

// What reached one peer.
struct Arrivals {
  uint64_t bytes = 0;
  uint32_t datagrams = 0;
  uint32_t challenges = 0;
  uint64_t challengeBytes = 0;
  Cookie lastCookie;
  std::vector<uint32_t> echoed;  // nonces of echoed replies
};

// Takes in what is queued on the peer, waiting for the last of it.
// Where one answer is awaited (expectOne), it is waited for up to
// expectMilliseconds and the peer counts as empty as soon as it is there.
void Collect(const Peer& peer, Arrivals* arrivals, int settleMilliseconds = kSettleMilliseconds,
             bool expectOne = false, int expectMilliseconds = 1000) {
  static uint8_t datagram[65536];
  const uint32_t before = arrivals->datagrams;
  for (;;) {
    const bool awaited = expectOne && arrivals->datagrams == before;
    if (expectOne && !awaited) break;
    if (!WaitReadable(peer, awaited ? expectMilliseconds : settleMilliseconds)) break;
    for (int32_t size; (size = ReceiveNow(peer, datagram, sizeof datagram)) >= 0;) {
      ++arrivals->datagrams;
      arrivals->bytes += static_cast<uint32_t>(size);
      if (IsChallenge(datagram, size)) {
        ++arrivals->challenges;
        arrivals->challengeBytes += static_cast<uint32_t>(size);
        std::memcpy(arrivals->lastCookie.bytes, datagram + ChallengeOffset::Cookie, kCookieSize);
      } else if (size >= static_cast<int32_t>(kEchoSize) &&
                 std::memcmp(datagram + size - kEchoSize, kProofMagic, kProofMagicSize) == 0) {
        arrivals->echoed.push_back(NonceAt(datagram + size - kEchoSize + EchoOffset::Nonce));
      }
    }
  }
}

// A cookie for the peer, from a Challenge to a status query that asks for
// one; false when none came.
bool g_challengeSeen = false;  // a server that never challenges is asked less

bool ObtainCookie(const Peer& peer, Cookie* cookie, Kind kind = Kind::StatusQuery, uint32_t objectId = 0) {
  for (int attempt = 0; attempt < (g_challengeSeen ? 40 : 3); ++attempt) {
    const uint32_t nonce = NextRandom();
    Ask(peer, WithTrailer(Request(kind, objectId), Cookie{}, nonce));
    Arrivals arrivals;
    Collect(peer, &arrivals, 0, true, 300);
    if (arrivals.challenges > 0) {
      *cookie = arrivals.lastCookie;
      g_challengeSeen = true;
      return true;
    }
    SleepMilliseconds(25);  // challenges spent for the moment
  }
  return false;
}

// Fresh peers, eight to a /24 from 127.0.16.0/24 on, as the players of a
// real server come from many networks (a /24 holds at most 16 bound
// players).
uint32_t g_freshPeers = 0;

bool OpenFreshPeer(Peer* peer) {
  const uint32_t n = g_freshPeers++;
  const uint32_t network = 16 + n / 8;
  return OpenPeer(peer, 0x7F000000u | network << 8 | (1 + n % 8));
}

void Miss(const char* what) {
  g_failed = true;
  std::printf("  ** target missed: %s\n", what);
}

// 1. Amplification -----------------------------------------------------------

enum class Form { Legacy, ZeroCookie, MadeUpCookie, OthersCookie, Validated };
const char* const kFormNames[] = {"no trailer", "zero cookie", "made-up cookie", "another's cookie",
                                  "validated"};

struct AmplificationRow {
  size_t players;
  Kind kind;
  Form form;
  uint32_t requests = 0;
  uint64_t requestBytes = 0;
  Arrivals atSource;
  uint64_t elsewhere = 0;  // texts passed on to a player's machine
};

uint64_t g_legacyReplyBytes = 0;  // to unvalidated sources, over the run
Clock::time_point g_runStart;

inline constexpr int kRequestsPerRow = 10;

// The player that roll, trap and text requests name, and its own machine,
// which is validated and bound to it.
struct Target {
  uint32_t objectId;
  Peer machine;
  Cookie cookie;
};

AmplificationRow MeasureAmplification(size_t players, Kind kind, Form form, Target& target) {
  AmplificationRow row{players, kind, form};
  // Validated roll and trap requests come from the player's own machine;
  // every other row from a source of its own.
  const bool fromTargetMachine =
      form == Form::Validated && (kind == Kind::RollRequest || kind == Kind::TrapRequest);
  Peer fresh;
  if (!fromTargetMachine && !OpenFreshPeer(&fresh)) return row;
  const Peer& source = fromTargetMachine ? target.machine : fresh;
  // What a query costs in the allowances it draws on comes back in a second.
  const bool query = kind == Kind::StatusQuery || kind == Kind::FindPlayer || kind == Kind::TextForPlayer;
  if (query && (form == Form::Legacy || form == Form::Validated)) SleepMilliseconds(1000);
  // A legacy status row waits for the whole byte budget, so that its
  // answers show what one answer brings.
  if (kind == Kind::StatusQuery && form == Form::Legacy)
    SleepMilliseconds(static_cast<int>(1000 * kByteBudgetBurst / kByteBudgetPerSecond));
  Cookie cookie;
  if (fromTargetMachine) {
    cookie = target.cookie;
  } else if (form == Form::MadeUpCookie) {
    for (uint8_t& byte : cookie.bytes) byte = static_cast<uint8_t>(NextRandom());
  } else if (form == Form::OthersCookie) {
    // The cookie that a peer of the forger's own got for its address.
    Peer own;
    if (OpenFreshPeer(&own)) {
      ObtainCookie(own, &cookie);
      ClosePeer(&own);
    }
  } else if (form == Form::Validated) {
    // The source is genuine: it asks for its cookie first, and what that
    // costs counts in its row.
    const uint32_t nonce = NextRandom();
    const Bytes ask = WithTrailer(Request(kind, target.objectId), Cookie{}, nonce);
    for (int attempt = 0; attempt < (g_challengeSeen ? 40 : 3) && row.atSource.challenges == 0; ++attempt) {
      Ask(source, ask);
      ++row.requests;
      row.requestBytes += ask.size();
      Collect(source, &row.atSource);
      if (row.atSource.challenges == 0) SleepMilliseconds(25);
    }
    cookie = row.atSource.lastCookie;
  }
  // Rolls go back and forth, so that each finds a weapon.
  for (int i = 0; i < kRequestsPerRow; ++i) {
    const bool backward = i % 2 == 0;
    const Bytes request = form == Form::Legacy
                              ? Request(kind, target.objectId, backward)
                              : WithTrailer(Request(kind, target.objectId, backward), cookie, NextRandom());
    Ask(source, request);
    ++row.requests;
    row.requestBytes += request.size();
  }
  const uint64_t before = row.atSource.bytes - row.atSource.challengeBytes;
  Collect(source, &row.atSource);
  if (form == Form::Legacy) g_legacyReplyBytes += row.atSource.bytes - row.atSource.challengeBytes - before;
  if (fromTargetMachine) {
    if (row.atSource.challenges > 0) target.cookie = row.atSource.lastCookie;
  } else {
    Arrivals passedOn;
    Collect(target.machine, &passedOn, 1);
    row.elsewhere = passedOn.bytes;
    ClosePeer(&fresh);
  }
  return row;
}

void PrintAmplification(const std::vector<AmplificationRow>& rows) {
  std::printf("\n4. Amplification: %d requests a row from a fresh source; bytes that reach the source\n",
              kRequestsPerRow);
  std::printf("   (the victim of a forger) against the bytes of its requests\n\n");
  std::printf("%-8s %-14s %-17s %9s %11s %10s %9s %9s %9s %10s\n", "players", "request", "form", "requests",
              "req bytes", "to source", "factor", "passed on", "answered", "an answer");
  for (const AmplificationRow& row : rows) {
    const double factor = row.requestBytes == 0 ? 0.0
                                                : static_cast<double>(row.atSource.bytes) /
                                                      static_cast<double>(row.requestBytes);
    // Per answered request: an answer's bytes against one request's.
    const uint32_t answered = row.atSource.datagrams - row.atSource.challenges;
    const double perAnswer =
        answered == 0 || row.requests == 0
            ? 0.0
            : static_cast<double>(row.atSource.bytes - row.atSource.challengeBytes) / answered /
                  (static_cast<double>(row.requestBytes) / row.requests);
    std::printf("%-8zu %-14s %-17s %9u %11llu %10llu %9.3f %9llu %9u %10.1f\n", row.players,
                kKindNames[static_cast<int>(row.kind)], kFormNames[static_cast<int>(row.form)], row.requests,
                static_cast<unsigned long long>(row.requestBytes),
                static_cast<unsigned long long>(row.atSource.bytes), factor,
                static_cast<unsigned long long>(row.elsewhere), answered, perAnswer);
    if (row.form == Form::Legacy && row.kind == Kind::StatusQuery && answered > 0 &&
        row.atSource.bytes / answered > 72 + 18 * kMostUnprovenPlayers)
      Miss("a status reply without proof carried more than 64 players");
    const bool forgedTrailer =
        row.form == Form::ZeroCookie || row.form == Form::MadeUpCookie || row.form == Form::OthersCookie;
    if (forgedTrailer && factor > 1.0) Miss("a forged request with a trailer brought back more than it sent");
    if (forgedTrailer && row.atSource.datagrams != row.atSource.challenges)
      Miss("a forged request with a trailer drew more than a Challenge");
    if (forgedTrailer && row.elsewhere != 0) Miss("a forged request with a trailer had a text passed on");
  }
  const double elapsed = SecondsSince(g_runStart);
  const double budget = kByteBudgetBurst + kByteBudgetPerSecond * elapsed;
  std::printf(
      "\n   replies to requests without a trailer, all sources: %llu bytes in %.1f s; "
      "budget 8,192 + 2,048/s = %.0f\n",
      static_cast<unsigned long long>(g_legacyReplyBytes), elapsed, budget);
  if (static_cast<double>(g_legacyReplyBytes) > budget)
    Miss("replies to unvalidated sources beyond the byte budget");
}

// 2. A forged flood beside a validated tool -----------------------------------

void FloodBesideValidatedTool(size_t players) {
  const int seconds = g_quick ? 4 : 10;
  std::printf(
      "\n3. Forged flood at full rate from 64 addresses (status queries and lookups, without a\n"
      "   trailer, with zero and made-up cookies), %zu players, %d s; a validated tool asks once a "
      "second\n\n",
      players, seconds);
  std::vector<Peer> forgers(64);
  for (Peer& forger : forgers) OpenFreshPeer(&forger);
  Peer tool;
  OpenFreshPeer(&tool);
  Cookie cookie;
  if (!ObtainCookie(tool, &cookie)) {
    Miss("the validated tool got no cookie");
    return;
  }
  Cookie madeUp;
  for (uint8_t& byte : madeUp.bytes) byte = static_cast<uint8_t>(NextRandom());
  const std::string name = NarrowNameOf(g_server.players.back().objectId);
  const std::vector<Bytes> shapes = {
      Request(Kind::StatusQuery, 0),
      WithTrailer(Request(Kind::StatusQuery, 0), Cookie{}, 1),
      WithTrailer(Request(Kind::StatusQuery, 0), madeUp, 2),
      Request(Kind::FindPlayer, g_server.players.back().objectId),
      WithTrailer(Request(Kind::FindPlayer, g_server.players.back().objectId), Cookie{}, 3),
  };
  uint64_t floodRequests = 0;
  uint64_t floodBytes = 0;
  Arrivals atForgers;
  int asked = 0;
  int answered = 0;
  int renewed = 0;
  std::vector<uint32_t> pending;
  const Clock::time_point start = Clock::now();
  Clock::time_point nextAsk = start;
  static uint8_t datagram[65536];
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    if (Clock::now() >= nextAsk) {
      const uint32_t nonce = NextRandom();
      Ask(tool, WithTrailer(Request(Kind::StatusQuery, 0), cookie, nonce));
      pending.push_back(nonce);
      ++asked;
      nextAsk += std::chrono::seconds(1);
    }
    for (int i = 0; i < 64; ++i) {
      const Peer& forger = forgers[static_cast<size_t>(floodRequests % forgers.size())];
      const Bytes& shape = shapes[static_cast<size_t>((floodRequests / forgers.size()) % shapes.size())];
      Ask(forger, shape);
      ++floodRequests;
      floodBytes += shape.size();
    }
    // The tool reads its socket between the flood's datagrams.
    for (int32_t size; (size = ReceiveNow(tool, datagram, sizeof datagram)) >= 0;) {
      if (IsChallenge(datagram, size)) {
        std::memcpy(cookie.bytes, datagram + ChallengeOffset::Cookie, kCookieSize);  // a renewal
        ++renewed;
        continue;
      }
      for (size_t k = 0; k < pending.size(); ++k) {
        if (EchoesNonce(datagram, size, pending[k])) {
          ++answered;
          pending.erase(pending.begin() + static_cast<long>(k));
          break;
        }
      }
    }
    if (floodRequests % 4096 == 0) {
      for (const Peer& forger : forgers) Collect(forger, &atForgers, 0);
    }
  }
  // The last question's answer may still be on its way.
  for (int wait = 0; wait < 20 && !pending.empty(); ++wait) {
    Arrivals late;
    if (!WaitReadable(tool, 100)) continue;
    for (int32_t size; (size = ReceiveNow(tool, datagram, sizeof datagram)) >= 0;) {
      for (size_t k = 0; k < pending.size(); ++k) {
        if (EchoesNonce(datagram, size, pending[k])) {
          ++answered;
          pending.erase(pending.begin() + static_cast<long>(k));
          break;
        }
      }
    }
  }
  for (const Peer& forger : forgers) Collect(forger, &atForgers, 1);
  const double elapsed = SecondsSince(start);
  std::printf("%-34s %12s\n", "forged requests",
              (std::to_string(floodRequests) + " (" +
               std::to_string(static_cast<long long>(floodRequests / elapsed)) + "/s)")
                  .c_str());
  std::printf("%-34s %12llu\n", "forged request bytes", static_cast<unsigned long long>(floodBytes));
  std::printf("%-34s %12llu (%llu in %u challenges)\n", "bytes to the forged addresses",
              static_cast<unsigned long long>(atForgers.bytes),
              static_cast<unsigned long long>(atForgers.challengeBytes), atForgers.challenges);
  std::printf("%-34s %12s\n", "validated tool answered",
              (std::to_string(answered) + " of " + std::to_string(asked)).c_str());
  std::printf("%-34s %12d\n", "cookie renewals on the way", renewed);
  g_legacyReplyBytes += atForgers.bytes - atForgers.challengeBytes;
  if (answered != asked) Miss("the flood cost the validated tool an answer");
  for (Peer& forger : forgers) ClosePeer(&forger);
  ClosePeer(&tool);
}

// 3. Addresses aimed at a querier's set --------------------------------------

// The set that the source table used to pick for an address by a public
// hash (the address as its socket address holds it, read as a little-endian
// u32): anyone could compute which addresses share a victim's set.
uint32_t PublicSetOf(uint32_t ip) {
  uint32_t address = htonl(ip);
  uint32_t hash = address ^ (address >> 16);
  hash *= 0x45D9F3Bu;
  hash ^= hash >> 16;
  hash *= 0x45D9F3Bu;
  hash ^= hash >> 16;
  return hash % 32;
}

void AimedAtASet() {
  const int seconds = g_quick ? 4 : 10;
  std::printf(
      "\n1. Eight forged addresses of a querier's public set, each asking once a second; the\n"
      "   querier asks once a second without a trailer, a second one with its cookie, %d s\n\n",
      seconds);
  Peer legacyQuerier;
  Peer validatedQuerier;
  OpenPeer(&legacyQuerier, 0x7F000332u);     // 127.0.3.50
  OpenPeer(&validatedQuerier, 0x7F000333u);  // 127.0.3.51
  std::vector<Peer> aimed;
  for (uint32_t ip = 0x7F000401u; aimed.size() < 8 && ip < 0x7F00FFFFu; ++ip) {
    if ((ip & 0xFF) == 0 || (ip & 0xFF) == 0xFF || PublicSetOf(ip) != PublicSetOf(legacyQuerier.ip)) continue;
    Peer peer;
    if (OpenPeer(&peer, ip)) aimed.push_back(peer);
  }
  Cookie cookie;
  const bool haveCookie = ObtainCookie(validatedQuerier, &cookie);
  // The aimed addresses take the ways of the set first, then keep them
  // owing; the allowance of all sources together comes back meanwhile.
  for (int burst = 0; burst < 11; ++burst) {
    for (const Peer& peer : aimed) Ask(peer, Request(Kind::StatusQuery, 0));
  }
  for (Peer& peer : aimed) {
    Arrivals arrivals;
    Collect(peer, &arrivals, 1);
    g_legacyReplyBytes += arrivals.bytes;
  }
  SleepMilliseconds(1500);
  int legacyAnswered = 0;
  int validatedAnswered = 0;
  for (int second = 0; second < seconds; ++second) {
    for (const Peer& peer : aimed) Ask(peer, Request(Kind::StatusQuery, 0));
    Ask(legacyQuerier, Request(Kind::StatusQuery, 0));
    const uint32_t nonce = NextRandom();
    Ask(validatedQuerier, WithTrailer(Request(Kind::StatusQuery, 0), cookie, nonce));
    Arrivals legacy;
    Arrivals validated;
    Collect(legacyQuerier, &legacy);
    Collect(validatedQuerier, &validated);
    g_legacyReplyBytes += legacy.bytes;
    if (legacy.datagrams > 0) ++legacyAnswered;
    if (std::find(validated.echoed.begin(), validated.echoed.end(), nonce) != validated.echoed.end())
      ++validatedAnswered;
    if (validated.challenges > 0) cookie = validated.lastCookie;
    SleepMilliseconds(1000);
  }
  for (Peer& peer : aimed) {
    Arrivals arrivals;
    Collect(peer, &arrivals, 1);
    g_legacyReplyBytes += arrivals.bytes;
    ClosePeer(&peer);
  }
  std::printf("%-46s %zu\n", "aimed addresses in the querier's public set", aimed.size());
  std::printf("%-46s %d of %d\n", "querier without a trailer answered", legacyAnswered, seconds);
  std::printf("%-46s %d of %d\n", "querier with its cookie answered", validatedAnswered, seconds);
  if (!haveCookie) Miss("the validated querier got no cookie");
  if (legacyAnswered != seconds)
    Miss("the aimed addresses kept the querier without a trailer from an answer");
  if (validatedAnswered != seconds) Miss("the aimed addresses kept the validated querier from an answer");
  ClosePeer(&legacyQuerier);
  ClosePeer(&validatedQuerier);
}

// 4. A sweep of player ids before the clients ---------------------------------

void SweepBeforeTheClients(HostSimulator& sim) {
  std::printf(
      "\n2. A forged sweep names every client's player id (roll and trap requests without a trailer\n"
      "   from one address per player and from one address for all, then with zero cookies)\n"
      "   before the clients; then each client, 20 a second, sends its first validated roll request\n\n");
  const size_t clients = g_server.players.size() - 1;
  std::vector<Peer> sweepers(clients);
  Peer sweeper;
  OpenFreshPeer(&sweeper);
  for (size_t i = 0; i < clients; ++i) {
    const uint32_t id = g_server.players[i + 1].objectId;
    OpenFreshPeer(&sweepers[i]);
    Ask(sweepers[i], Request(Kind::RollRequest, id));
    Ask(sweepers[i], Request(Kind::TrapRequest, id));
    Ask(sweeper, Request(Kind::RollRequest, id));
    Ask(sweeper, WithTrailer(Request(Kind::RollRequest, id), Cookie{}, NextRandom()));
  }
  // What the sweep took: each forged address's roll requests now roll.
  Arrivals taken;
  for (Peer& peer : sweepers) {
    Collect(peer, &taken, 0);
  }
  sim.ClearCalls();
  g_legacyReplyBytes += taken.bytes - taken.challengeBytes;
  const uint32_t rollsBefore = static_cast<uint32_t>(taken.datagrams - taken.challenges);
  int gotBack = 0;
  int noCookie = 0;
  // The clients come one every 50 ms, 20 a second. (Faster, new validated
  // sources within one second can fill a set of the table of validated
  // sources, which takes a new source only in a way whose entry has earned
  // its whole allowance back: such a client is refused until a way has.
  // At 50 a second that happened to one client of 255 in some runs.)
  for (size_t i = 0; i < clients; ++i) {
    SleepMilliseconds(50);
    Peer client;
    OpenFreshPeer(&client);
    const uint32_t id = g_server.players[i + 1].objectId;
    Cookie cookie;
    if (!ObtainCookie(client, &cookie, Kind::RollRequest, id)) {
      ++noCookie;
      ClosePeer(&client);
      continue;
    }
    // The sweep rolled forward: the client's roll goes back.
    const uint32_t nonce = NextRandom();
    Ask(client, WithTrailer(Request(Kind::RollRequest, id, true), cookie, nonce));
    Arrivals arrivals;
    // (A cookie asked for just before its slot ended is renewed after the
    // roll: a Challenge may follow the echo.)
    Collect(client, &arrivals, 0, true);
    if (std::find(arrivals.echoed.begin(), arrivals.echoed.end(), nonce) != arrivals.echoed.end()) {
      ++gotBack;
    } else {
      std::printf("  client of player %u: %u datagrams, %u challenges after its first validated roll\n", id,
                  arrivals.datagrams, arrivals.challenges);
    }
    ClosePeer(&client);
  }
  std::printf("%-52s %zu\n", "client players", clients);
  std::printf("%-52s %u\n", "rolls the sweep's addresses got done", rollsBefore);
  std::printf("%-52s %d of %zu\n", "clients whose first validated roll was done", gotBack, clients);
  if (noCookie > 0) std::printf("%-52s %d\n", "clients that got no cookie", noCookie);
  if (static_cast<size_t>(gotBack) != clients) Miss("a client did not get its player back");
  for (Peer& peer : sweepers) ClosePeer(&peer);
  ClosePeer(&sweeper);
}

// 5-7. Serving in the background: challenge floods and tools that come meanwhile

// The host reads its socket on a thread of its own while the flood and the
// tools send: nothing else touches the simulator then, and under Wine no
// played peer is opened or closed meanwhile.
class BackgroundServer {
 public:
  BackgroundServer() {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        ServeOne();
        ++served_;
      }
    });
  }
  ~BackgroundServer() { Stop(); }
  // One ordinary datagram wakes the host's read, should it wait; then the
  // host reads what the flood left queued, so that the next request the
  // program asks about is the next datagram the host reads.
  void Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    Peer waker;
    if (OpenPeer(&waker, 0x7F000001u, false)) {
      SendToServer(waker, Bytes{0x00});
      ClosePeer(&waker, false);
    }
    thread_.join();
    Peer host;
    host.socket = g_server.loopback.receiver;
    while (WaitReadable(host, kSettleMilliseconds)) {
      ServeOne();
      ++served_;
    }
  }
  uint64_t served() const { return served_.load(); }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> served_{0};
};

// Zero-cookie status queries at a steady rate on a thread of its own, from
// sources that one of two shapes gives: a few ports of one address
// (127.0.0.1, whose other ports the tools use), or forged loopback sources,
// each a random 127.x.y.z and port, a pool of which is drawn anew all the
// time.
enum class FloodFrom { OneAddress, ForgedSources };

// What a flood sent.
struct FloodFigures {
  uint64_t sent = 0;
  double seconds = 0;
  uint64_t sources = 0;
};


class ChallengeFlood {
 public:
  ChallengeFlood(FloodFrom from, uint32_t perSecond) : from_(from), perSecond_(perSecond) {
    pool_.resize(from == FloodFrom::OneAddress ? 4 : 512);
    for (Peer& peer : pool_) OpenSource(&peer);
    thread_ = std::thread([this] { Run(); });
  }
  ~ChallengeFlood() { Stop(); }
  FloodFigures Stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
      for (Peer& peer : pool_) ClosePeer(&peer, false);
    }
    return FloodFigures{sent_.load(), seconds_, sources_};
  }

 private:
  void OpenSource(Peer* peer) {
    uint32_t ip = 0x7F000001u;
    if (from_ == FloodFrom::ForgedSources) {
      do {
        ip = 0x7F000000u | (NextRandom() & 0x00FFFFFFu);
      } while ((ip & 0xFF) == 0 || (ip & 0xFF) == 0xFF || (ip & 0x00FFFF00u) == 0);
    }
    if (OpenPeer(peer, ip, false)) ++sources_;
  }
  void Run() {
    const Clock::time_point start = Clock::now();
    uint64_t sent = 0;
    size_t next = 0;
    while (!stop_.load()) {
      const double due = SecondsSince(start) * perSecond_;
      while (static_cast<double>(sent) < due) {
        Peer& peer = pool_[next++ % pool_.size()];
        if (peer.open) SendToServer(peer, WithTrailer(Request(Kind::StatusQuery, 0), Cookie{}, NextRandom()));
        ++sent;
        sent_ = sent;
      }
      // Forged sources: some of the pool is drawn anew every few
      // milliseconds, so that the sources keep changing.
      if (from_ == FloodFrom::ForgedSources) {
        for (int i = 0; i < 4; ++i) {
          Peer& peer = pool_[NextRandom() % pool_.size()];
          ClosePeer(&peer, false);
          OpenSource(&peer);
        }
      }
      SleepMilliseconds(1);
    }
    seconds_ = SecondsSince(start);
  }

  FloodFrom from_;
  double perSecond_;
  std::vector<Peer> pool_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  uint64_t sources_ = 0;
  double seconds_ = 0;
};

// Under Wine a flood sent from the program's own sockets spends the Wine
// server's time that the host's reads need: the flood then comes from the
// native build of this program (--flood), started as a Unix program, which
// floods until a stop file appears and leaves its figures in a report file.
std::string g_nativeFlooder;

#if defined(_WIN32)
std::string UnixNameOf(const std::string& name) {
  using ToUnixName = char*(CDECL*)(LPCWSTR);
  const auto toUnix = reinterpret_cast<ToUnixName>(
      GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name"));
  char directory[MAX_PATH] = {};
  GetCurrentDirectoryA(MAX_PATH, directory);
  const std::string full = std::string(directory) + "\\" + name;
  const std::wstring wide(full.begin(), full.end());
  const char* unixName = toUnix == nullptr ? nullptr : toUnix(wide.c_str());
  return unixName == nullptr ? std::string() : std::string(unixName);
}

class NativeFlood {
 public:
  NativeFlood(FloodFrom from, uint32_t perSecond) {
    DeleteFileA("flood.stop");
    DeleteFileA("flood.report");
    std::string command = g_nativeFlooder + " --flood " + std::to_string(ServerPortOf()) + " " +
                          std::to_string(perSecond) + (from == FloodFrom::ForgedSources ? " forged " : " one ") +
                          UnixNameOf("flood.stop") + " " + UnixNameOf("flood.report");
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    started_ = CreateProcessA(g_nativeFlooder.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                              nullptr, &startup, &process) != 0;
    if (started_) {
      CloseHandle(process.hProcess);
      CloseHandle(process.hThread);
    }
  }
  ~NativeFlood() { Stop(); }
  FloodFigures Stop() {
    if (!started_) return figures_;
    started_ = false;
    if (FILE* stop = std::fopen("flood.stop", "w")) std::fclose(stop);
    for (int wait = 0; wait < 100; ++wait, SleepMilliseconds(50)) {
      FILE* report = std::fopen("flood.report", "r");
      if (report == nullptr) continue;
      unsigned long long sent = 0, sources = 0;
      double seconds = 0;
      const int read = std::fscanf(report, "%llu %lf %llu", &sent, &seconds, &sources);
      std::fclose(report);
      if (read != 3) continue;
      figures_ = FloodFigures{sent, seconds, sources};
      break;
    }
    return figures_;
  }

 private:
  static uint16_t ServerPortOf() {
    return static_cast<uint16_t>(g_server.loopback.receiverAddress[2] << 8 | g_server.loopback.receiverAddress[3]);
  }
  bool started_ = false;
  FloodFigures figures_;
};
#endif

// korvane-query: natively the program built beside this one, under Wine
// the Windows build's korvane-query.exe in this program's directory.
std::string QueryProgram() {
#if defined(_WIN32)
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string directory = path;
  return "\"" + directory.substr(0, directory.find_last_of("\\/") + 1) + "korvane-query.exe\"";
#else
  return KORVANE_QUERY_PROGRAM;
#endif
}

uint16_t ServerPort() {
  return static_cast<uint16_t>(g_server.loopback.receiverAddress[2] << 8 | g_server.loopback.receiverAddress[3]);
}

// One new run of korvane-query asking the server for its status: whether
// it was answered, on which try, and how long the run took.
struct QueryRun {
  bool answered = false;
  int attempts = 0;
  double seconds = 0;
};

int JsonNumber(const std::string& line, const char* key) {
  const size_t at = line.find(std::string("\"") + key + "\":");
  return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + std::strlen(key) + 3);
}

QueryRun RunQueryTool() {
  const std::string command =
      QueryProgram() + " --json --summary json status 127.0.0.1:" + std::to_string(ServerPort()) + " 2>&1";
  QueryRun run;
  const Clock::time_point start = Clock::now();
#if defined(_WIN32)
  FILE* output = _popen(command.c_str(), "r");
#else
  FILE* output = popen(command.c_str(), "r");
#endif
  if (output == nullptr) return run;
  std::string text;
  char chunk[4096];
  for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, output)) > 0;) text.append(chunk, got);
#if defined(_WIN32)
  _pclose(output);
#else
  pclose(output);
#endif
  run.seconds = SecondsSince(start);
  run.answered = text.find("\"answered\":true") != std::string::npos;
  run.attempts = JsonNumber(text, "attempts");
  return run;
}

// count new korvane-query runs in turn; how many were answered within
// their first two tries. Prints each run.
int RunQueryTools(int count) {
  int withinTwo = 0;
  std::string line;
  for (int i = 0; i < count; ++i) {
    const QueryRun run = RunQueryTool();
    const bool good = run.answered && run.attempts >= 1 && run.attempts <= 2;
    withinTwo += good ? 1 : 0;
    char entry[64];
    std::snprintf(entry, sizeof entry, " %s/%d/%.2fs", run.answered ? "answered" : "silent", run.attempts,
                  run.seconds);
    line += entry;
  }
  std::printf("   korvane-query runs (answer/try/time):%s\n", line.c_str());
  return withinTwo;
}

// A client bound to its player with a cookie of its own, that later sends
// a roll with a cookie the server no longer takes.
struct BoundClient {
  Peer machine;
  uint32_t objectId = 0;
  Cookie cookie;
  Clock::time_point cookieAt;
  bool bound = false;
};

bool BindClient(HostSimulator& sim, BoundClient* client) {
  client->objectId = FreshClientPlayer(sim).objectId;
  if (!OpenFreshPeer(&client->machine)) return false;
  if (!ObtainCookie(client->machine, &client->cookie, Kind::RollRequest, client->objectId)) return false;
  client->cookieAt = Clock::now();
  const uint32_t nonce = NextRandom();
  Ask(client->machine, WithTrailer(Request(Kind::RollRequest, client->objectId), client->cookie, nonce));
  Arrivals arrivals;
  Collect(client->machine, &arrivals, 0, true);
  client->bound = std::find(arrivals.echoed.begin(), arrivals.echoed.end(), nonce) != arrivals.echoed.end();
  return client->bound;
}

// Waits up to milliseconds for a datagram that satisfies taken on the
// peer; false when none came.
template <typename Taken>
bool AwaitDatagram(const Peer& peer, int milliseconds, Taken taken) {
  static uint8_t datagram[65536];
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  while (Clock::now() < deadline) {
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (!WaitReadable(peer, left > 0 ? left : 1)) continue;
    for (int32_t size; (size = ReceiveNow(peer, datagram, sizeof datagram)) >= 0;) {
      if (taken(datagram, size)) return true;
    }
  }
  return false;
}

// The client's roll with a cookie the server no longer takes, as Korvane
// as a client sends it: the server's Challenge for it, the roll once more
// with the new cookie, its RollDone with the echo. Seconds from the first
// sending to the RollDone; a negative number when it did not come within
// 3 s. The server is served in the background.
double RollWithExpiredCookie(BoundClient& client, const Cookie& expired) {
  const Clock::time_point start = Clock::now();
  bool backward = true;
  const uint32_t first = NextRandom();
  SendToServer(client.machine, WithTrailer(Request(Kind::RollRequest, client.objectId, backward), expired, first));
  Cookie fresh;
  const bool challenged = AwaitDatagram(client.machine, 3000, [&](const uint8_t* datagram, int32_t size) {
    if (!IsChallenge(datagram, size) || NonceAt(datagram + ChallengeOffset::Nonce) != first) return false;
    std::memcpy(fresh.bytes, datagram + ChallengeOffset::Cookie, kCookieSize);
    return true;
  });
  if (!challenged) return -1;
  const uint32_t second = NextRandom();
  SendToServer(client.machine, WithTrailer(Request(Kind::RollRequest, client.objectId, backward), fresh, second));
  const bool rolled = AwaitDatagram(client.machine, 3000, [&](const uint8_t* datagram, int32_t size) {
    return TypeOf(datagram, size) == static_cast<uint16_t>(ExtMessageType::RollDone) && EchoesNonce(datagram, size, second);
  });
  if (!rolled) return -1;
  client.cookie = fresh;
  client.cookieAt = Clock::now();
  return SecondsSince(start);
}

inline constexpr int kQueryRuns = 10;
inline constexpr double kRollWithin = 1.0;

// 6 and 7: a zero-cookie flood, then new korvane-query runs one after the
// other (target: every run answered within its first two tries) and, in the
// flood from forged sources, the expired client's roll (target: within a
// second).
void ChallengeFloodWithTools(FloodFrom from, uint32_t perSecond, BoundClient* expiredClient) {
  const bool forged = from == FloodFrom::ForgedSources;
  std::printf(
      "\n%d. A zero-cookie flood of %u status queries a second from %s; meanwhile %d new korvane-query\n"
      "   runs one after the other%s\n\n",
      forged ? 7 : 6, perSecond,
      forged ? "forged loopback sources (random 127.x.y.z and port, drawn anew all the time)"
             : "one address (four ports of 127.0.0.1, the tools' own address)",
      kQueryRuns, expiredClient != nullptr ? ", then a client whose cookie expired rolls" : "");
  Cookie expired;
  if (expiredClient != nullptr) {
    expired = expiredClient->cookie;
    const double age = SecondsSince(expiredClient->cookieAt);
    if (g_quick || age < 61) {
      // The server tells an expired cookie from any other it does not take
      // only by its hash: one changed bit stands for it in the quick run.
      expired.bytes[5] ^= 0x10;
    }
  }
  // Every run asks from 127.0.0.1, whose validated allowance (10, then 1 a
  // second) the runs before spent: it earns its burst back first, so that
  // what the runs meet is the flood's doing.
  SleepMilliseconds(10000);
  BackgroundServer server;
#if defined(_WIN32)
  std::unique_ptr<NativeFlood> native;
  if (!g_nativeFlooder.empty()) native = std::make_unique<NativeFlood>(from, perSecond);
  std::unique_ptr<ChallengeFlood> own;
  if (native == nullptr) own = std::make_unique<ChallengeFlood>(from, perSecond);
#else
  auto own = std::make_unique<ChallengeFlood>(from, perSecond);
#endif
  SleepMilliseconds(1000);  // the flood under way
  const int withinTwo = RunQueryTools(kQueryRuns);
  double rolledIn = -1;
  if (expiredClient != nullptr) rolledIn = RollWithExpiredCookie(*expiredClient, expired);
  FloodFigures flood;
#if defined(_WIN32)
  if (native != nullptr) flood = native->Stop();
#endif
  if (own != nullptr) flood = own->Stop();
  server.Stop();
  const double rate = flood.seconds > 0 ? static_cast<double>(flood.sent) / flood.seconds : 0;
  std::printf("%-52s %llu in %.1f s (%.0f/s) from %llu %s sources\n", "flood's requests",
              static_cast<unsigned long long>(flood.sent), flood.seconds, rate,
              static_cast<unsigned long long>(flood.sources), own != nullptr ? "its own" : "a native program's");
  std::printf("%-52s %llu\n", "datagrams the server read", static_cast<unsigned long long>(server.served()));
  std::printf("%-52s %d of %d\n", "korvane-query runs answered within two tries", withinTwo, kQueryRuns);
  if (expiredClient != nullptr) {
    if (rolledIn >= 0) {
      std::printf("%-52s %.3f s\n", "expired client's roll done after", rolledIn);
    } else {
      std::printf("%-52s %s\n", "expired client's roll done after", "never (3 s)");
    }
  }
  // A host thread that cannot read the flood as fast as it comes (a
  // machine busy with other work; Wine's sockets are slow) leaves the rest
  // to the kernel, which drops them, the tools' among them, before the
  // module sees them. The suite's quick run then shows the figures without
  // counting them; the full run counts them.
  const bool hostKeptUp = static_cast<double>(server.served()) >= 0.95 * static_cast<double>(flood.sent);
  const bool counted = hostKeptUp || !g_quick;
  if (!hostKeptUp) {
    std::printf("   the host read %.0f %% of the flood; its socket dropped the rest unseen%s\n",
                100.0 * static_cast<double>(server.served()) / static_cast<double>(flood.sent ? flood.sent : 1),
                counted ? "" : " (the machine is too busy: not counted in the quick run)");
  }
  if (rate < perSecond * 0.9) Miss("the flood did not reach its rate");
  if (counted && withinTwo != kQueryRuns) Miss("a korvane-query run was not answered within its first two tries");
  if (counted && expiredClient != nullptr && (rolledIn < 0 || rolledIn > kRollWithin))
    Miss("the client whose cookie expired did not roll within a second");
}

// 5. 40 validated addresses, each asking twice a second with its cookie
// (target: every question answered), and new korvane-query runs meanwhile
// (target: every run answered).
void FortyValidatedAddresses() {
  const int seconds = g_quick ? 5 : 8;
  std::printf(
      "\n5. 40 validated addresses, each asking for the status twice a second with its cookie, %d s;\n"
      "   meanwhile new korvane-query runs one after the other\n\n",
      seconds);
  std::vector<Peer> peers(40);
  std::vector<Cookie> cookies(peers.size());
  int noCookie = 0;
  for (size_t i = 0; i < peers.size(); ++i) {
    OpenPeer(&peers[i], 0x7F001E01u + static_cast<uint32_t>(i));  // 127.0.30.1 on
    if (!ObtainCookie(peers[i], &cookies[i])) ++noCookie;
  }
  std::atomic<int> asked{0};
  std::atomic<int> answered{0};
  std::atomic<bool> stop{false};
  BackgroundServer server;
  std::thread askers([&] {
    std::vector<std::vector<uint32_t>> pending(peers.size());
    // Takes in what reached address i; how many of its questions are still
    // unanswered.
    auto collect = [&](size_t i) {
      static uint8_t datagram[65536];
      for (int32_t size; (size = ReceiveNow(peers[i], datagram, sizeof datagram)) >= 0;) {
        if (IsChallenge(datagram, size)) {
          std::memcpy(cookies[i].bytes, datagram + ChallengeOffset::Cookie, kCookieSize);  // a renewal
          continue;
        }
        for (size_t k = 0; k < pending[i].size(); ++k) {
          if (EchoesNonce(datagram, size, pending[i][k])) {
            ++answered;
            pending[i].erase(pending[i].begin() + static_cast<long>(k));
            break;
          }
        }
      }
      return pending[i].size();
    };
    const Clock::time_point start = Clock::now();
    for (int round = 0; round < seconds * 2; ++round) {
      // Each address asks once in every half second, spread over it.
      for (size_t i = 0; i < peers.size(); ++i) {
        const uint32_t nonce = NextRandom();
        SendToServer(peers[i], WithTrailer(Request(Kind::StatusQuery, 0), cookies[i], nonce));
        pending[i].push_back(nonce);
        ++asked;
        SleepMilliseconds(500 / static_cast<int>(peers.size()));
      }
      while (Clock::now() < start + std::chrono::milliseconds(500 * (round + 1))) SleepMilliseconds(2);
      for (size_t i = 0; i < peers.size(); ++i) collect(i);
    }
    // The last answers may still be on their way.
    for (int wait = 0; wait < 20; ++wait) {
      size_t left = 0;
      for (size_t i = 0; i < peers.size(); ++i) left += collect(i);
      if (left == 0) break;
      SleepMilliseconds(100);
    }
    stop = true;
  });
  int runs = 0;
  int runsAnswered = 0;
  std::string line;
  while (!stop.load()) {
    const QueryRun run = RunQueryTool();
    ++runs;
    runsAnswered += run.answered ? 1 : 0;
    char entry[64];
    std::snprintf(entry, sizeof entry, " %s/%d/%.2fs", run.answered ? "answered" : "silent", run.attempts, run.seconds);
    line += entry;
  }
  askers.join();
  server.Stop();
  std::printf("   korvane-query runs (answer/try/time):%s\n", line.c_str());
  std::printf("%-52s %d of %d\n", "questions of the 40 addresses answered", answered.load(), asked.load());
  std::printf("%-52s %d of %d\n", "korvane-query runs answered", runsAnswered, runs);
  if (noCookie > 0) Miss("a validated address got no cookie");
  if (answered.load() != asked.load()) Miss("a validated address went unanswered");
  if (runsAnswered != runs) Miss("a korvane-query run went unanswered beside the validated addresses");
  for (Peer& peer : peers) ClosePeer(&peer);
}


// 8. Legacy replies aimed at one victim --------------------------------------

// The victim's address forged in every request: what one server sends one
// victim, and with forged sources spread over many addresses, what it sends
// all of them together; each scaled to 10,000 servers.
void LegacyRepliesAimedAtVictims(size_t players) {
  const int seconds = g_quick ? 5 : 20;
  constexpr int kRequestsPerSecond = 1000;
  std::printf(
      "\n8. Legacy status queries (no trailer) at %d a second, %zu players, %d s each: first every\n"
      "   request with one victim's address, then spread over 64 forged addresses\n\n",
      kRequestsPerSecond, players, seconds);
  const Bytes query = Request(Kind::StatusQuery, 0);
  for (const int sources : {1, 64}) {
    std::vector<Peer> victims(static_cast<size_t>(sources));
    for (Peer& victim : victims) OpenFreshPeer(&victim);
    SleepMilliseconds(static_cast<int>(1000 * kByteBudgetBurst / kByteBudgetPerSecond) + 500);
    Arrivals arrivals;
    uint64_t requests = 0;
    const Clock::time_point start = Clock::now();
    double elapsed = 0;
    // The rate once the burst is spent: over the run's second half.
    uint64_t bytesAtHalf = 0;
    uint32_t repliesAtHalf = 0;
    double half = 0;
    while ((elapsed = SecondsSince(start)) < seconds) {
      if (static_cast<double>(requests) >= elapsed * kRequestsPerSecond) {
        SleepMilliseconds(1);
        continue;
      }
      Ask(victims[requests % victims.size()], query);
      ++requests;
      if (requests % 256 == 0) {
        for (const Peer& victim : victims) Collect(victim, &arrivals, 0);
        if (half == 0 && elapsed >= seconds / 2.0) {
          half = elapsed;
          bytesAtHalf = arrivals.bytes;
          repliesAtHalf = arrivals.datagrams;
        }
      }
    }
    for (const Peer& victim : victims) Collect(victim, &arrivals, 1);
    elapsed = SecondsSince(start);
    g_legacyReplyBytes += arrivals.bytes;
    const double perSecond = static_cast<double>(arrivals.bytes) / elapsed;
    const double sustained = static_cast<double>(arrivals.bytes - bytesAtHalf) / (elapsed - half);
    const double largest = arrivals.datagrams == 0 ? 0 : static_cast<double>(arrivals.bytes) / arrivals.datagrams;
    // On the wire each datagram carries 28 bytes of IPv4 and UDP headers.
    const double wireSustained = sustained + 28.0 * (arrivals.datagrams - repliesAtHalf) / (elapsed - half);
    std::printf("%-52s %llu in %.1f s\n", sources == 1 ? "requests, all from the one victim's address"
                                                       : "requests, from 64 forged addresses",
                static_cast<unsigned long long>(requests), elapsed);
    std::printf("%-52s %llu in %u replies of %.0f bytes\n", "bytes that reached the victims",
                static_cast<unsigned long long>(arrivals.bytes), arrivals.datagrams, largest);
    std::printf("%-52s %.0f (budget 8,192 + 2,048/s = %.0f over the run)\n", "bytes a second, one server",
                perSecond, kByteBudgetBurst / elapsed + kByteBudgetPerSecond);
    std::printf("%-52s %.0f\n", "bytes a second, second half of the run", sustained);
    std::printf("%-52s %.1f Mbit/s (%.1f with headers), after a first burst of at most %.1f MB\n\n",
                "10,000 such servers, second half", sustained * 10000 * 8 / 1e6, wireSustained * 10000 * 8 / 1e6,
                10000.0 * kByteBudgetBurst / 1e6);
    if (static_cast<double>(arrivals.bytes) > kByteBudgetBurst + kByteBudgetPerSecond * elapsed)
      Miss("the victims got more than the byte budget");
    if (largest > 72 + 18 * kMostUnprovenPlayers) Miss("a reply without proof carried more than 64 players");
    for (Peer& victim : victims) ClosePeer(&victim);
  }
}

// 9. One address's ports against the players' own clients --------------------

// A validated roll for player index from peer with cookie, renewed when a
// Challenge comes; whether it was done. Each player's rolls go back and
// forth (atLast), so that each finds a weapon.
bool RollWithProof(const Peer& peer, Cookie& cookie, size_t index, std::vector<bool>& atLast) {
  const uint32_t nonce = NextRandom();
  Ask(peer, WithTrailer(Request(Kind::RollRequest, g_server.players[index].objectId, atLast[index]), cookie, nonce));
  Arrivals arrivals;
  Collect(peer, &arrivals);
  if (arrivals.challenges > 0) cookie = arrivals.lastCookie;
  const bool done = std::find(arrivals.echoed.begin(), arrivals.echoed.end(), nonce) != arrivals.echoed.end();
  if (done) atLast[index] = !atLast[index];
  return done;
}

void SweepFromOneAddress(HostSimulator& sim) {
  const int attackSeconds = g_quick ? 5 : 20;
  constexpr size_t kPorts = 15;
  std::printf(
      "\n9. One address (127.0.250.1) with %zu ports, each with its own cookie, rolls one player each\n"
      "   before the players' own clients ask; it keeps its players for %d s, then stops, and the\n"
      "   clients of the players it took ask once a second\n\n",
      kPorts, attackSeconds);
  SetPlayerCount(sim, kPorts + 1);
  std::vector<bool> atLast(g_server.players.size(), false);
  std::vector<Peer> ports(kPorts);
  std::vector<Cookie> portCookies(kPorts);
  std::vector<bool> taken(kPorts + 1, false);
  size_t bound = 0;
  for (size_t i = 0; i < kPorts; ++i) {
    // Half a second apart: the address's own allowance is not what stops it.
    SleepMilliseconds(500);
    OpenPeer(&ports[i], 0x7F00FA01u);
    if (!ObtainCookie(ports[i], &portCookies[i], Kind::RollRequest, g_server.players[i + 1].objectId)) continue;
    taken[i + 1] = RollWithProof(ports[i], portCookies[i], i + 1, atLast);
    if (taken[i + 1]) ++bound;
  }
  std::vector<Peer> clients(kPorts);
  std::vector<Cookie> clientCookies(kPorts);
  size_t othersServed = 0;
  for (size_t i = 0; i < kPorts; ++i) {
    OpenFreshPeer(&clients[i]);
    ObtainCookie(clients[i], &clientCookies[i], Kind::RollRequest, g_server.players[i + 1].objectId);
    const bool served = RollWithProof(clients[i], clientCookies[i], i + 1, atLast);
    if (!taken[i + 1] && served) ++othersServed;
  }
  // The address keeps its players busy; their clients keep asking.
  int clientTries = 0;
  int clientRolls = 0;
  const Clock::time_point attackStart = Clock::now();
  Clock::time_point lastAttack = attackStart;
  while (SecondsSince(attackStart) < attackSeconds) {
    for (size_t i = 0; i < kPorts; ++i) {
      if (!taken[i + 1]) continue;
      RollWithProof(ports[i], portCookies[i], i + 1, atLast);
      lastAttack = Clock::now();
      ++clientTries;
      if (RollWithProof(clients[i], clientCookies[i], i + 1, atLast)) ++clientRolls;
    }
    SleepMilliseconds(1000);
  }
  // Stopped: how long each taken player's client waits for it.
  double longest = 0;
  size_t back = 0;
  std::vector<bool> hasItBack(kPorts + 1, false);
  while (back < bound && SecondsSince(lastAttack) < 40) {
    for (size_t i = 0; i < kPorts; ++i) {
      if (!taken[i + 1] || hasItBack[i + 1]) continue;
      if (RollWithProof(clients[i], clientCookies[i], i + 1, atLast)) {
        hasItBack[i + 1] = true;
        ++back;
        longest = std::max(longest, SecondsSince(lastAttack));
      }
    }
    SleepMilliseconds(250);
  }
  std::printf("%-58s %zu of %zu (target: at most 4)\n", "players the one address bound", bound, kPorts);
  std::printf("%-58s %zu of %zu\n", "the other players' own validated clients served", othersServed, kPorts - bound);
  std::printf("%-58s %d of %d\n", "taken players' clients served while the address kept them", clientRolls,
              clientTries);
  std::printf("%-58s %zu of %zu, the last after %.1f s (target: 31 s)\n",
              "taken players' clients with their player back after it stopped", back, bound, longest);
  if (bound > 4) Miss("one address bound more than 4 players");
  if (othersServed != kPorts - bound) Miss("a client whose player the address had not taken was refused");
  if (back != bound || longest > 31) Miss("a client did not get its player back within 31 s");
  for (Peer& peer : ports) ClosePeer(&peer);
  for (Peer& peer : clients) ClosePeer(&peer);
}
}  // namespace

#if !defined(_WIN32)
// --flood PORT RATE one|forged STOPFILE REPORTFILE: the flood alone, at
// 127.0.0.1:PORT, until STOPFILE appears (at most 120 s); then "sent
// seconds sources" into REPORTFILE.
int FloodAlone(char** argv) {
  const int port = std::atoi(argv[0]);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(0x7F000001u);
  std::memcpy(g_server.loopback.receiverAddress, &server, sizeof server);
  const FloodFrom from = std::strcmp(argv[2], "forged") == 0 ? FloodFrom::ForgedSources : FloodFrom::OneAddress;
  ChallengeFlood flood(from, static_cast<uint32_t>(std::atoi(argv[1])));
  const Clock::time_point start = Clock::now();
  while (access(argv[3], F_OK) != 0 && SecondsSince(start) < 120) SleepMilliseconds(20);
  const FloodFigures figures = flood.Stop();
  const std::string partial = std::string(argv[4]) + ".part";
  FILE* report = std::fopen(partial.c_str(), "w");
  if (report == nullptr) return 1;
  std::fprintf(report, "%llu %.3f %llu\n", static_cast<unsigned long long>(figures.sent), figures.seconds,
               static_cast<unsigned long long>(figures.sources));
  std::fclose(report);
  return std::rename(partial.c_str(), argv[4]) == 0 ? 0 : 1;
}
#endif

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) g_quick = true;
    if (std::strcmp(argv[i], "--floods") == 0) g_floodsOnly = true;
    if (std::strcmp(argv[i], "--native-flooder") == 0 && i + 1 < argc) g_nativeFlooder = argv[++i];
#if !defined(_WIN32)
    if (std::strcmp(argv[i], "--flood") == 0 && i + 5 < argc) return FloodAlone(argv + i + 1);
#endif
  }
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (!StartServer()) {
    std::fprintf(stderr, "hostile: the server could not be started\n");
    return 2;
  }
  HostSimulator& sim = HostSimulator::Get();
  g_runStart = Clock::now();
#if defined(_WIN32)
  std::printf(
      "Hostile cases: Korvane.dll under Wine, in the simulated host, over loopback UDP\n"
      "(Wine sends from 127.0.0.1 whatever address a socket is bound to: the DLL's receive gives\n"
      "the module, for each peer's port, the address that peer plays)\n");
#else
  std::printf("Hostile cases: the module natively, in the simulated host, over loopback UDP\n");
#endif

  // Small replies for the aimed set, so that only the set can keep the
  // querier out; then a full table of bindings for the sweep.
  if (!g_floodsOnly) {
    SetPlayerCount(sim, 1);
    AimedAtASet();
    SetPlayerCount(sim, 256);
    SweepBeforeTheClients(sim);
    // The clients' entries in the table of validated sources earn their
    // allowance back before the tool comes.
    SleepMilliseconds(2000);
    FloodBesideValidatedTool(g_server.players.size());
  } else {
    SetPlayerCount(sim, 32);
  }

  // Floods of challenges and validated tools together, the host reading
  // its socket on a thread of its own. The client whose cookie expires is
  // bound first; in the full run its cookie has really expired (60 s) when
  // it rolls.
  BoundClient expiredClient;
  if (!BindClient(sim, &expiredClient)) Miss("the client could not bind its player");
  FortyValidatedAddresses();
  ChallengeFloodWithTools(FloodFrom::OneAddress, 5000, nullptr);
  if (!g_quick) {
    const double age = SecondsSince(expiredClient.cookieAt);
    if (age < 61) SleepMilliseconds(static_cast<int>((61 - age) * 1000));
  }
  ChallengeFloodWithTools(FloodFrom::ForgedSources, 20000, &expiredClient);
  ClosePeer(&expiredClient.machine);
  if (g_floodsOnly) {
    std::printf("\n%s\n", g_failed ? "hostile: a target was missed" : "hostile: every target met");
    return g_failed ? 1 : 0;
  }

  std::vector<AmplificationRow> rows;
  for (size_t players : {size_t{1}, size_t{32}, size_t{64}, size_t{256}, size_t{3635}}) {
    SetPlayerCount(sim, players);
    // Roll, trap and text requests name a client's player that nobody asked
    // for before (the server's own where it is alone), bound to its own
    // validated machine by the machine's first roll.
    Target target{players > 1 ? FreshClientPlayer(sim).objectId : g_server.players.front().objectId, {}, {}};
    OpenFreshPeer(&target.machine);
    ObtainCookie(target.machine, &target.cookie, Kind::RollRequest, target.objectId);
    Ask(target.machine,
        WithTrailer(Request(Kind::RollRequest, target.objectId), target.cookie, NextRandom()));
    Arrivals bound;
    Collect(target.machine, &bound);
    for (int kind = 0; kind < 5; ++kind) {
      for (int form = 0; form < 5; ++form)
        rows.push_back(
            MeasureAmplification(players, static_cast<Kind>(kind), static_cast<Form>(form), target));
    }
    ClosePeer(&target.machine);
  }
  PrintAmplification(rows);
  SetPlayerCount(sim, 3635);
  LegacyRepliesAimedAtVictims(g_server.players.size());
  SweepFromOneAddress(sim);

  std::printf("\n%s\n", g_failed ? "hostile: a target was missed" : "hostile: every target met");
  return g_failed ? 1 : 0;
}
