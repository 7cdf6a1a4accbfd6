// The shipped Korvane.dll measured under Wine, in one run: loaded into the
// simulated host as the host loads it (its attach puts the hook into the
// host's recvfrom slot), then
// - the hook in the slot against ws2_32's recvfrom in the slot, on one
//   loopback socket and the same ordinary datagrams, as a ratio;
// - what the hook adds per receive with the DLL's own import of recvfrom
//   pointed at a stand-in that returns a fixed datagram (no socket), against
//   the stand-in in the slot;
// - answered StatusQuery at 256 and 1,024 players, names below 0x80 and
//   names of fifteen units of 0x80 and more (the DLL's conversion table),
//   with the DLL's imports of recvfrom, sendto and GetTickCount pointed at
//   stand-ins: a query's time, and a player's from the difference.
// Each round reads alternately through both slot values in batches whose
// order swaps every time; each round's figure is printed with the median
// and the spread. Fails only when the DLL does not behave (a datagram not
// delivered whole, no hook in the slot, no import of recvfrom, a query
// unanswered); the figures
// have no target here.
// Usage: korvane_wine_bench.exe [rounds] [batches per round]
#include <winsock2.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/RoundFigures.h"
#include "bench/ThinHost.h"
#include "hostsim/HostSim.h"
#include "hostsim/Loopback.h"

namespace {

constexpr int kBatch = 32;
constexpr size_t kDatagramSize = 64;

using hostsim::HostSimulator;
namespace Var = hostsim::Var;

uint8_t g_datagram[kDatagramSize];
uint8_t g_source[16];

double Seconds() {
  static const double frequency = [] {
    LARGE_INTEGER value;
    QueryPerformanceFrequency(&value);
    return static_cast<double>(value.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / frequency;
}

// Reads count datagrams through whatever the slot holds; seconds taken.
double ReadBatch(HostSimulator& sim, uint32_t slotTarget, uint32_t socket, int count, bool* whole) {
  sim.Write<uint32_t>(Var::RecvfromSlot, slotTarget);
  uint8_t buffer[1024];
  uint8_t from[16];
  const double start = Seconds();
  for (int i = 0; i < count; ++i) {
    int32_t fromLength = sizeof from;
    if (hostsim::ReceiveThroughSlot(socket, buffer, sizeof buffer, 0, from, &fromLength) !=
        static_cast<int32_t>(kDatagramSize))
      *whole = false;
  }
  return Seconds() - start;
}

// The stand-in for ws2_32's recvfrom: the fixed datagram and source.
int __stdcall StandInRecvfrom(SOCKET, char* buffer, int length, int, sockaddr* from, int* fromLength) {
  const int copied = length < static_cast<int>(kDatagramSize) ? length : static_cast<int>(kDatagramSize);
  std::memcpy(buffer, g_datagram, static_cast<size_t>(copied > 0 ? copied : 0));
  if (from != nullptr && fromLength != nullptr && *fromLength >= 16) {
    std::memcpy(from, g_source, sizeof g_source);
    *fromLength = 16;
  }
  return copied;
}

// The status query rows: the stand-in receive hands out a StatusQuery from
// one source, with the proof trailer (a status reply without proof carries
// 64 players at most); the stand-in send takes the cookie of each
// Challenge into it, as a tool takes the cookie it is handed (the first
// query asks for one, and a reply in the cookie's next slot is followed by
// its renewal), and counts the replies and keeps the last size. The DLL's
// clock moves on before each query past a whole refill of the reply limits,
// so that every query is answered.
constexpr uint32_t kRefillMilliseconds = 4000;
uint8_t g_statusQuery[20] = {0x3A, 0xF1, 0x03, 0x00, 0x4B, 0x56, 0x43, 0x31, 0, 0,
                             0,    0,    0,    0,    0,    0,    0x5E, 0x11, 0xC0, 0x7A};
uint32_t g_ticks = 0;
uint32_t g_replies = 0;
uint32_t g_cookiesTaken = 0;
int g_lastReplySize = 0;

int __stdcall StandInQueryRecvfrom(SOCKET, char* buffer, int length, int, sockaddr* from, int* fromLength) {
  const int copied = length < static_cast<int>(sizeof g_statusQuery) ? length : static_cast<int>(sizeof g_statusQuery);
  std::memcpy(buffer, g_statusQuery, static_cast<size_t>(copied > 0 ? copied : 0));
  if (from != nullptr && fromLength != nullptr && *fromLength >= 16) {
    std::memcpy(from, g_source, sizeof g_source);
    *fromLength = 16;
  }
  return copied;
}

int __stdcall StandInSendto(SOCKET, const char* data, int length, int, const sockaddr*, int) {
  if (length == 16 && static_cast<uint8_t>(data[2]) == 10) {
    std::memcpy(g_statusQuery + 8, data + 4, 8);
    ++g_cookiesTaken;
    return length;
  }
  ++g_replies;
  g_lastReplySize = length;
  return length;
}

DWORD __stdcall StandInTickCount() { return g_ticks; }

// The DLL's import address table entry for function of library, or null.
uint32_t* ImportSlot(HMODULE module, const char* library, const char* function) {
  auto* base = reinterpret_cast<uint8_t*>(module);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (directory.VirtualAddress == 0) return nullptr;
  for (auto* import = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
       import->Name != 0; ++import) {
    if (_stricmp(reinterpret_cast<const char*>(base + import->Name), library) != 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA32*>(base + import->OriginalFirstThunk);
    auto* slots = reinterpret_cast<uint32_t*>(base + import->FirstThunk);
    for (int i = 0; names[i].u1.AddressOfData != 0; ++i) {
      if (IMAGE_SNAP_BY_ORDINAL32(names[i].u1.Ordinal)) continue;
      auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names[i].u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0) return &slots[i];
    }
  }
  return nullptr;
}

uint32_t* RecvfromImportSlot(HMODULE module) { return ImportSlot(module, "ws2_32.dll", "recvfrom"); }

bool SetImportSlot(uint32_t* slot, uint32_t value) {
  DWORD previous = 0;
  if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &previous)) return false;
  *slot = value;
  DWORD ignored = 0;
  VirtualProtect(slot, sizeof *slot, previous, &ignored);
  return true;
}

void PrintRounds(const char* label, const std::vector<double>& values, const char* format) {
  bench::PrintRoundValues(label, values, format);
  bench::PrintMedianAndSpread(values, format);
  std::printf("\n");
}

struct Pair {
  double direct = 0;
  double hooked = 0;
};

// One round of batches, reading alternately with direct and hook in the
// slot; refill(count) queues or provides count datagrams first.
template <typename Refill>
Pair MeasureRound(HostSimulator& sim, uint32_t direct, uint32_t hook, uint32_t socket, int batches,
                  Refill refill, bool* whole) {
  Pair seconds;
  for (int b = 0; b < batches; ++b) {
    refill(2 * kBatch);
    const bool hookFirst = b % 2 == 1;
    const double first = ReadBatch(sim, hookFirst ? hook : direct, socket, kBatch, whole);
    const double second = ReadBatch(sim, hookFirst ? direct : hook, socket, kBatch, whole);
    seconds.direct += hookFirst ? second : first;
    seconds.hooked += hookFirst ? first : second;
  }
  return seconds;
}

// StatusQuery through the hook at 256 and 1,024 players, names below 0x80
// and not, with the DLL's recvfrom, sendto and clock at the stand-ins: each
// round's time a query and a player; a player also from the difference of
// the two rosters. Null, or what went wrong.
const char* MeasureStatusQueries(HostSimulator& sim, HMODULE module, uint32_t hook, int rounds) {
  uint32_t* receive = RecvfromImportSlot(module);
  uint32_t* send = ImportSlot(module, "ws2_32.dll", "sendto");
  uint32_t* clock = ImportSlot(module, "kernel32.dll", "GetTickCount");
  if (receive == nullptr || send == nullptr || clock == nullptr)
    return "Korvane.dll has no import of recvfrom, sendto or GetTickCount";
  const uint32_t saved[3] = {*receive, *send, *clock};
  auto address = [](auto* function) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(function)); };
  if (!SetImportSlot(receive, address(&StandInQueryRecvfrom)) || !SetImportSlot(send, address(&StandInSendto)) ||
      !SetImportSlot(clock, address(&StandInTickCount)))
    return "the DLL's import slots cannot be written";
  std::printf("\nStatusQuery answered, the DLL's recvfrom, sendto and clock at stand-ins (OEM code page %u)\n",
              GetOEMCP());
  const char* failure = nullptr;
  for (bool ascii : {true, false}) {
    double perQuery[2] = {};
    const uint32_t sizes[2] = {256, 1024};
    for (int s = 0; s < 2 && failure == nullptr; ++s) {
      const uint32_t players = sizes[s];
      bench::StartThinHost(players, ascii ? bench::NameKind::Ascii : bench::NameKind::NonAscii);
      sim.Write<uint32_t>(Var::RecvfromSlot, hook);
      // The first query asks for the cookie, with eight zeros.
      {
        std::memset(g_statusQuery + 8, 0, 8);
        g_ticks += kRefillMilliseconds;
        g_cookiesTaken = 0;
        uint8_t buffer[64];
        uint8_t from[16];
        int32_t fromLength = sizeof from;
        hostsim::ReceiveThroughSlot(1, buffer, sizeof buffer, 0, from, &fromLength);
        if (g_cookiesTaken != 1) failure = "the status query got no cookie";
      }
      const int queries = 2000 * 256 / static_cast<int>(players);
      std::vector<double> ns;
      for (int r = 0; r < rounds; ++r) {
        g_replies = 0;
        const double start = Seconds();
        for (int q = 0; q < queries; ++q) {
          g_ticks += kRefillMilliseconds;
          uint8_t buffer[64];
          uint8_t from[16];
          int32_t fromLength = sizeof from;
          hostsim::ReceiveThroughSlot(1, buffer, sizeof buffer, 0, from, &fromLength);
        }
        ns.push_back((Seconds() - start) / queries * 1e9);
        if (g_replies != static_cast<uint32_t>(queries) ||
            g_lastReplySize != static_cast<int>(72 + 18 * players + 8))
          failure = "a status query went unanswered or its reply had the wrong size";
      }
      char label[96];
      std::snprintf(label, sizeof label, "StatusQuery, %u players, names %s (ns a query)", players,
                    ascii ? "below 0x80" : "of 15 units of 0x80 and more");
      PrintRounds(label, ns, "%.0f");
      perQuery[s] = bench::MedianOf(ns);
    }
    if (failure != nullptr) break;
    std::printf("  a player, (1024 - 256) / 768, names %s: %.2f ns\n", ascii ? "below 0x80" : "of 0x80 and more",
                (perQuery[1] - perQuery[0]) / 768);
  }
  SetImportSlot(receive, saved[0]);
  SetImportSlot(send, saved[1]);
  SetImportSlot(clock, saved[2]);
  return failure;
}

std::string ProgramDirectory() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string text = path;
  return text.substr(0, text.find_last_of("\\/") + 1);
}

int Fail(const char* what) {
  std::fprintf(stderr, "wine bench: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  const int batches = argc > 2 ? std::atoi(argv[2]) : 200;
  if (rounds <= 0 || batches <= 0) return Fail("usage: korvane_wine_bench.exe [rounds] [batches per round]");
  for (size_t i = 0; i < kDatagramSize; ++i) g_datagram[i] = static_cast<uint8_t>(0x40 + i);

  HostSimulator& sim = HostSimulator::Start();
  const uint32_t platform = HostSimulator::PlatformRecvfromAddress();
  HMODULE module = LoadLibraryA((ProgramDirectory() + "Korvane.dll").c_str());
  if (module == nullptr) return Fail("Korvane.dll did not load");
  const uint32_t hook = sim.Read<uint32_t>(Var::RecvfromSlot);
  if (hook == platform) return Fail("the attach left the platform's recvfrom in the slot");
  uint32_t* importSlot = RecvfromImportSlot(module);
  if (importSlot == nullptr) return Fail("Korvane.dll has no import of ws2_32's recvfrom");
  if (*importSlot != platform) return Fail("the DLL's import of recvfrom is not ws2_32's recvfrom");

  hostsim::Loopback loopback;
  if (!hostsim::OpenLoopback(&loopback, 2)) return Fail("no loopback sockets");
  std::memcpy(g_source, loopback.senderAddress, sizeof g_source);
  bool whole = true;
  std::printf("Korvane.dll under Wine, %d rounds of %d batches of %d receives each way\n\n", rounds, batches,
              kBatch);

  // On the socket: every datagram of a batch pair is queued first.
  std::vector<double> ratios, directNs, hookNs;
  auto queue = [&](int count) {
    for (int i = 0; i < count; ++i) hostsim::SendToReceiver(loopback, g_datagram, sizeof g_datagram);
  };
  for (int r = 0; r < rounds; ++r) {
    const Pair seconds = MeasureRound(sim, platform, hook, loopback.receiver, batches, queue, &whole);
    const double calls = static_cast<double>(batches) * kBatch;
    directNs.push_back(seconds.direct / calls * 1e9);
    hookNs.push_back(seconds.hooked / calls * 1e9);
    ratios.push_back(seconds.hooked / seconds.direct);
  }
  PrintRounds("ws2_32 recvfrom in the slot (ns per datagram)", directNs, "%.0f");
  PrintRounds("the hook in the slot (ns per datagram)", hookNs, "%.0f");
  PrintRounds("pass-through ratio, hook / recvfrom", ratios, "%.4f");

  // With the DLL's import pointed at the stand-in: no socket is read.
  const uint32_t standIn = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&StandInRecvfrom));
  if (!SetImportSlot(importSlot, standIn)) return Fail("the DLL's import slot cannot be written");
  std::vector<double> added, standInNs;
  for (int r = 0; r < rounds; ++r) {
    const Pair seconds = MeasureRound(
        sim, standIn, hook, loopback.receiver, batches * 10, [](int) {}, &whole);
    const double calls = static_cast<double>(batches) * 10 * kBatch;
    standInNs.push_back(seconds.direct / calls * 1e9);
    added.push_back((seconds.hooked - seconds.direct) / calls * 1e9);
  }
  SetImportSlot(importSlot, platform);
  std::printf("\n");
  PrintRounds("stand-in receive in the slot (ns per receive)", standInNs, "%.2f");
  PrintRounds("hook's added ns per receive, the DLL's import at the stand-in", added, "%.2f");

  const char* queries = MeasureStatusQueries(sim, module, hook, rounds);
  if (queries != nullptr) return Fail(queries);

  hostsim::CloseLoopback(&loopback);
  sim.Write<uint32_t>(Var::RecvfromSlot, hook);
  if (!whole) return Fail("a receive did not give the whole datagram");
  std::printf("\nwine bench: every receive gave the whole datagram\n");
  return 0;
}
