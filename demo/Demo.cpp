// korvane_demo: plays the host around the real Korvane.dll under Wine and
// tells, step by step, what the module does: the receive hook going into
// the host's recvfrom slot, the options file read at attach, an ordinary
// datagram passing through the hook, a few notices, a query tool's status
// query answered, the server addresses of a server search, the options
// window on the server, a client's wheel roll on the wire, and the unload,
// which leaves the pinned module in place.
//
// The program's own image covers the host's address range (see
// demo/CMakeLists.txt), so the host simulator can hold the host's functions
// and variables at their real addresses. Exit code 0 when every step went
// as expected, otherwise the number of the first step that did not.
#include <winsock2.h>

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hostsim/HostSim.h"
#include "hostsim/Loopback.h"
#include "hostsim/MeasuredCall.h"
#include "hostsim/SimWindow.h"
#include "options/OptionNames.h"
#include "protocol/ExtPacket.h"

namespace {

using hostsim::HostSimulator;
namespace Var = hostsim::Var;

// A 16-bit host status word that the server status record carries last.
constexpr uint32_t kStatusWord = 0x62F07E;

// The lines end in CR LF, but the closing dashes have no line break, so the last line stops at the
// literal's NUL. The constant stays an array rather than a pointer, because WriteTextFile and the
// size printed in LoadModule both take its length from the type.
constexpr char kOptionsText[] =
    "AUTO_SHIELD = 0\r\n"
    "GREAT_SWORD_BLOKING_WALK = 0\r\n"
    "MOUSE_KEYBOARD_ROLL = 1\r\n"
    "BERSERKER_SHIED_BLOCK = 0\r\n"
    "EXTENSION_MESSAGES = 1\r\n"
    "----------";
// Host bits 0x01 and 0x40, and the module's 0x02 and 0x04 left on by the host.
constexpr uint32_t kOptionWordBefore = 0x00000047;
// The file clears 0x02, 0x04 and 0x10, sets 0x08 and 0x20; the host bits stay.
constexpr uint32_t kOptionWordAfter = 0x00000069;

// A half-open span of 32-bit addresses: begin belongs to it, end does not.
struct ImageRange {
  uint32_t begin = 0;
  uint32_t end = 0;
  // A default range is 0 to 0 and holds no address, so a module that was not found fails the
  // checks made against its range.
  bool Holds(uint32_t address) const { return address >= begin && address < end; }
};

// State handed from step to step. ShowHost fills sim, sockets and platformRecvfrom, LoadModule
// fills module and library, and the later steps use these without testing them again, so the order
// of the steps matters.
struct Demo {
  HostSimulator* sim = nullptr;
  // Non-null only while the program still owes a FreeLibrary. UnloadModule sets it back to null,
  // and RunDemo frees whatever is left after an early stop.
  HMODULE module = nullptr;
  ImageRange sockets;  // ws2_32.dll
  ImageRange library;  // Korvane.dll
  // Taken before Korvane.dll is loaded, so it is the reference value that tells the platform's
  // function from the hook in the slot.
  uint32_t platformRecvfrom = 0;
};

// Host arguments and variables are 32-bit words, so pointers travel as uint32_t. The cast keeps
// the whole address only in a 32-bit build.
template <typename T>
uint32_t AddressOf(T* pointer) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

// Prints only on a mismatch and hands the condition back, so a caller can either return at once or
// collect results with &=.
bool Expect(bool ok, const char* what) {
  if (!ok) std::printf("  NOT AS EXPECTED: %s\n", what);
  return ok;
}

// Reads the span from the PE headers at the module's base: the DOS header's e_lfanew leads to the
// NT headers, whose SizeOfImage is the mapped length. Null gives the empty range instead of a read
// at address 0.
ImageRange RangeOf(HMODULE module) {
  ImageRange range;
  if (module == nullptr) return range;
  const auto base = reinterpret_cast<uintptr_t>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + static_cast<uintptr_t>(dos->e_lfanew));
  range.begin = static_cast<uint32_t>(base);
  range.end = range.begin + nt->OptionalHeader.SizeOfImage;
  return range;
}

// Korvane.dll is looked up next to the program by full path, because the working directory is the
// scratch directory by the time it is loaded.
std::string ProgramDirectory() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  const std::string text = path;
  // The trailing separator is kept, so a file name can be appended directly: "C:\a\b.exe" has its
  // last separator at index 4 and gives the first 5 characters, "C:\a\". Without a separator, npos
  // + 1 wraps to 0 and the result is empty.
  return text.substr(0, text.find_last_of("\\/") + 1);
}

std::string Hex(const uint8_t* bytes, size_t count) {
  std::string text;
  // Room for the longest piece: a space, two digits and the NUL.
  char part[4];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(part, sizeof part, i == 0 ? "%02X" : " %02X", bytes[i]);
    text += part;
  }
  return text;
}

// "127.0.0.1:50123" from a 16-byte IPv4 socket address.
std::string Endpoint(const uint8_t* address) {
  char text[32];
  // Bytes 2 and 3 hold the port in network order, high byte first: 0xC3 0xCB is 195 * 256 + 203 =
  // 50123. The IPv4 address follows in bytes 4 to 7.
  std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", address[4], address[5], address[6], address[7],
                (static_cast<unsigned>(address[2]) << 8) | address[3]);
  return text;
}

// The simulator's call log as "HostModeTest(1), ..." or "none".
std::string DescribeCalls(const std::vector<hostsim::HostCall>& calls) {
  if (calls.empty()) return "none";
  std::string text;
  for (const hostsim::HostCall& call : calls) {
    if (!text.empty()) text += ", ";
    text += hostsim::RowOf(call.fn).name;
    text += "(";
    for (int i = 0; i < call.argumentCount; ++i) {
      char value[16];
      const uint32_t argument = call.Arg(i);
      // Values below 0x10000 print as decimal, larger ones as eight hex digits, so 65535 stays
      // "65535" and 65536 becomes "0x00010000". ShowNotice compares this text exactly, so a change
      // of format here also changes what the notice checks must expect.
      std::snprintf(value, sizeof value, argument < 0x10000 ? "%s%u" : "%s0x%08X", i == 0 ? "" : ", ",
                    argument);
      text += value;
    }
    text += ")";
  }
  return text;
}

// The working directory of the run: fresh, and removed again at the end.
class ScratchDirectory {
 public:
  // Covers early returns and exceptions in RunDemo. After an explicit Leave it does nothing,
  // because created_ is already false.
  ~ScratchDirectory() { Leave(); }

  // Remembers the current directory, then makes a new one under the temp path, named after the
  // process id and the tick count, and moves into it. The relative names korvane.cfg and
  // game_ip.txt then land there.
  bool Enter() {
    char previous[MAX_PATH] = {};
    char temp[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, previous);
    GetTempPathA(MAX_PATH, temp);
    previous_ = previous;
    path_ = std::string(temp) + "korvane-demo-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(GetTickCount());
    // CreateDirectoryA also fails when the name already exists, so a leftover directory is never
    // taken over as a fresh one.
    if (!CreateDirectoryA(path_.c_str(), nullptr)) return false;
    // Set before the change of directory, so that Leave still removes the new directory when that
    // change fails.
    created_ = true;
    return SetCurrentDirectoryA(path_.c_str()) != 0;
  }

  // Returns true when there is nothing to remove, so a second call is harmless.
  bool Leave() {
    if (!created_) return true;
    created_ = false;
    // Must come before the removal: Windows does not remove a directory that is still the
    // process's current one.
    SetCurrentDirectoryA(previous_.c_str());
    // The result is ignored, since a run that stopped early may not have written the file.
    DeleteFileA((path_ + "\\korvane.cfg").c_str());
    // RemoveDirectoryA takes only an empty directory, so any other file left behind by a step
    // makes this fail and the run report it.
    return RemoveDirectoryA(path_.c_str()) != 0;
  }

  const std::string& Path() const { return path_; }

 private:
  std::string previous_;
  std::string path_;
  bool created_ = false;
};

// Writes text (without its NUL) as the whole file name in the working
// directory.
template <size_t N>
bool WriteTextFile(const char* name, const char (&text)[N]) {
  // CREATE_ALWAYS empties an existing file first, so no tail of an older, longer text can remain.
  HANDLE file = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const DWORD size = N - 1;
  // A short write counts as a failure, even when WriteFile itself reports success.
  const bool ok = WriteFile(file, text, size, &written, nullptr) && written == size;
  CloseHandle(file);
  return ok;
}

// Step 1: the host range and the slot as the host's import table has it.
bool ShowHost(Demo& demo) {
  demo.sim = &HostSimulator::Start();
  const ImageRange program = RangeOf(GetModuleHandleA(nullptr));
  std::printf("  host range 0x%08X-0x%08X mapped inside this program (image 0x%08X-0x%08X)\n",
              hostsim::kHostRangeBegin, hostsim::kHostRangeEnd, program.begin, program.end);

  // Has to be read before the load in step 2; the steps after it compare the slot with this
  // address.
  demo.platformRecvfrom = HostSimulator::PlatformRecvfromAddress();
  demo.sockets = RangeOf(GetModuleHandleA("ws2_32.dll"));
  std::printf("  ws2_32.dll at 0x%08X-0x%08X, its recvfrom at 0x%08X\n", demo.sockets.begin, demo.sockets.end,
              demo.platformRecvfrom);
  const uint32_t slot = demo.sim->Read<uint32_t>(Var::RecvfromSlot);
  std::printf("  recvfrom slot 0x%08X holds 0x%08X\n", Var::RecvfromSlot, slot);

  // Both ends are exclusive, so an image that ends exactly where the host range ends still covers
  // it, hence >= and not >.
  bool ok = Expect(program.Holds(hostsim::kHostRangeBegin) && program.end >= hostsim::kHostRangeEnd,
                   "the program's image covers the host range");
  // With &= each Expect still runs after an earlier one failed, so a single run prints all of the
  // step's mismatches; && would stop at the first.
  ok &= Expect(demo.sockets.Holds(demo.platformRecvfrom), "recvfrom lies inside ws2_32.dll");
  ok &= Expect(slot == demo.platformRecvfrom, "the slot holds ws2_32's recvfrom");
  return ok;
}

// Step 2: the options file, the load, the hook in the slot.
bool LoadModule(Demo& demo) {
  // Both the file and the option word below must be in place before LoadLibraryA, because the
  // module reads the file while it attaches and the check afterwards expects the two combined.
  if (!Expect(WriteTextFile("korvane.cfg", kOptionsText), "korvane.cfg written")) return false;
  std::printf("  wrote korvane.cfg (%u bytes):\n", static_cast<unsigned>(sizeof kOptionsText - 1));
  // Walks the text line by line: strcspn gives the length up to CR, LF or the NUL, then every line
  // break character is skipped, so blank lines would not be shown. The last line needs no break,
  // since the NUL ends the loop.
  for (const char* line = kOptionsText; *line != '\0';) {
    const size_t length = std::strcspn(line, "\r\n");
    std::printf("    %.*s\n", static_cast<int>(length), line);
    line += length;
    while (*line == '\r' || *line == '\n') ++line;
  }
  // The starting word makes both directions visible. The file governs the bits in 0x3E: 0x47
  // without them is 0x41, and adding 0x08 and 0x20 gives 0x69. Bits 0x01 and 0x40 show that the
  // module leaves the host's own bits alone.
  demo.sim->Write<uint32_t>(Var::OptionFlags, kOptionWordBefore);
  std::printf("  option word 0x%08X set to 0x%08X\n", Var::OptionFlags, kOptionWordBefore);

  const std::string path = ProgramDirectory() + "Korvane.dll";
  demo.module = LoadLibraryA(path.c_str());
  if (!Expect(demo.module != nullptr, "LoadLibrary of Korvane.dll succeeds")) {
    std::printf("  LoadLibrary(%s) failed: error %lu\n", path.c_str(), GetLastError());
    return false;
  }
  demo.library = RangeOf(demo.module);
  std::printf("  loaded %s at 0x%08X-0x%08X\n", path.c_str(), demo.library.begin, demo.library.end);

  // LoadLibraryA returns after the module's attach code has run, so the hook and the option word
  // can be checked right away.
  const uint32_t slot = demo.sim->Read<uint32_t>(Var::RecvfromSlot);
  const uint32_t options = demo.sim->Read<uint32_t>(Var::OptionFlags);
  std::printf("  recvfrom slot now holds 0x%08X (%s)\n", slot,
              demo.library.Holds(slot) ? "inside Korvane.dll: the receive hook" : "not inside Korvane.dll");
  std::printf("  option word after the load 0x%08X\n", options);

  bool ok = Expect(demo.library.Holds(slot), "the slot holds a function of Korvane.dll");
  ok &=
      Expect(options == kOptionWordAfter, "option word 0x00000069: 0x08 and 0x20 set, 0x02 0x04 0x10 clear");
  return ok;
}

// Step 3: an ordinary datagram read through the slot, as the host reads.
bool PassDatagram(Demo& demo) {
  // Run twice, as step 3 and again from UnloadModule, where it shows that the hook still works
  // after FreeLibrary.
  hostsim::Loopback loopback;
  if (!Expect(hostsim::OpenLoopback(&loopback), "loopback UDP sockets open")) return false;
  std::printf("  loopback UDP: sender %s, receiver %s\n", Endpoint(loopback.senderAddress).c_str(),
              Endpoint(loopback.receiverAddress).c_str());

  const uint8_t datagram[] = {'h', 'e', 'l', 'l', 'o', '!'};
  const bool sent = hostsim::SendToReceiver(loopback, datagram, sizeof datagram);
  std::printf("  sent %u bytes: %s\n", static_cast<unsigned>(sizeof datagram),
              Hex(datagram, sizeof datagram).c_str());

  uint8_t buffer[64];
  // The fill value makes stray writes visible: after a 6-byte datagram, buffer[6] must still be
  // 0xEE.
  std::memset(buffer, 0xEE, sizeof buffer);
  uint8_t from[16] = {};
  int32_t fromLength = sizeof from;
  // The simulator's log grows until it is cleared, so clearing it here limits the last check to
  // calls made by this one read.
  demo.sim->ClearCalls();
  // The six words stand in recvfrom's order: socket, buffer, buffer size, flags, source address,
  // pointer to its length. As 32-bit values they make up the 24 argument bytes named in the
  // output.
  const uint32_t arguments[] = {loopback.receiver, AddressOf(buffer),     sizeof buffer, 0,
                                AddressOf(from),   AddressOf(&fromLength)};
  // The slot is read at the moment of the call, as the host would do it, so whatever function it
  // holds now is the one under test.
  const hostsim::MeasuredResult measured =
      hostsim::CallMeasured(demo.sim->Read<uint32_t>(Var::RecvfromSlot), arguments, 6);
  // Closing comes before the checks so that a failed check leaks no sockets. senderAddress is
  // still read below, so the close must leave it in the structure.
  hostsim::CloseLoopback(&loopback);

  const auto count = static_cast<int32_t>(measured.result);
  // A failed read gives a negative count, which would turn into a huge size; it counts as no
  // bytes. The print below also caps the length at the buffer's size.
  const size_t shown = count > 0 ? static_cast<size_t>(count) : 0;
  std::printf("  received through the slot: count %ld, bytes %s\n", static_cast<long>(count),
              Hex(buffer, shown < sizeof buffer ? shown : sizeof buffer).c_str());
  std::printf("  fromLength 16 -> %ld, from %s\n", static_cast<long>(fromLength), Endpoint(from).c_str());
  std::printf("  %u of the 24 argument bytes left on the stack (the hook removes its own)\n",
              measured.bytesLeftOnStack);
  std::printf("  host calls: %s\n", DescribeCalls(demo.sim->Calls()).c_str());

  bool ok = Expect(sent, "the datagram is sent");
  ok &= Expect(count == static_cast<int32_t>(sizeof datagram), "the count is the datagram's size");
  ok &= Expect(std::memcmp(buffer, datagram, sizeof datagram) == 0, "the bytes come back unchanged");
  ok &= Expect(buffer[sizeof datagram] == 0xEE, "nothing is written after the datagram");
  ok &= Expect(fromLength == 16, "fromLength stays 16");
  ok &= Expect(std::memcmp(from, loopback.senderAddress, sizeof from) == 0, "the source is the sender");
  // The host calls the slot as a stdcall function, like Winsock's own recvfrom. A hook that left
  // its arguments behind would shift the caller's stack, so the measured rest must be 0.
  ok &= Expect(measured.bytesLeftOnStack == 0, "the hook removes its own six arguments");
  ok &= Expect(demo.sim->Calls().empty(), "an ordinary datagram makes no host calls");
  return ok;
}

// Sends one notice as the host does and shows what came of it.
bool ShowNotice(Demo& demo, const char* label, uint32_t code, int32_t expected, const char* expectedCalls) {
  const auto entry = AddressOf(reinterpret_cast<void*>(GetProcAddress(demo.module, "OnLibraryNotice")));
  // The export takes four words whatever the notice; the ones sent here carry zeros in the last
  // three.
  const uint32_t arguments[] = {code, 0, 0, 0};
  demo.sim->ClearCalls();
  const hostsim::MeasuredResult measured = hostsim::CallMeasured(entry, arguments, 4);
  const auto result = static_cast<int32_t>(measured.result);
  const std::string calls = DescribeCalls(demo.sim->Calls());
  std::printf("  %-28s notice %u -> %ld, host calls: %s\n", label, code, static_cast<long>(result),
              calls.c_str());

  bool ok = Expect(result == expected, "the notice's result");
  // Comparing the printed form checks which functions were called, their order and their arguments
  // all at once; "none" stands for an empty log.
  ok &= Expect(calls == expectedCalls, "the notice's host calls");
  // The export follows the cdecl convention, the opposite of the hook: its 4 arguments of 4 bytes
  // stay on the stack, so 16 is the right rest here.
  ok &= Expect(measured.bytesLeftOnStack == 16, "the caller removes the four arguments");
  return ok;
}

// Step 4: a few notices through the export.
bool SendNotices(Demo& demo) {
  const auto entry = AddressOf(reinterpret_cast<void*>(GetProcAddress(demo.module, "OnLibraryNotice")));
  std::printf("  OnLibraryNotice at 0x%08X\n", entry);
  // A missing export gives address 0, which lies outside the library's range, so the step stops
  // before anything is called through it.
  if (!Expect(demo.library.Holds(entry), "the export lies inside Korvane.dll")) return false;

  // A nonzero marker first, as otherwise a zero afterwards would prove nothing.
  demo.sim->Write<uint32_t>(Var::LocalEntity, 0x00C0FFEEu);
  std::printf("  local entity 0x%08X set to 0x00C0FFEE\n", Var::LocalEntity);
  bool ok = ShowNotice(demo, "clear the local entity", 257, 0, "none");
  const uint32_t entity = demo.sim->Read<uint32_t>(Var::LocalEntity);
  std::printf("  local entity now 0x%08X\n", entity);
  ok &= Expect(entity == 0, "notice 257 clears the local entity");

  // These results follow the code minus 257, as the unhandled codes below do: 258 gives 1, 259
  // gives 2, 262 gives 5 and 421 gives 164.
  ok &= ShowNotice(demo, "no effect", 258, 1, "none");
  ok &= ShowNotice(demo, "no effect", 259, 2, "none");
  // The same notice is sent in both modes. The host call stays HostModeTest(1), and only its
  // answer, and with it the result, changes from 1 to 0.
  demo.sim->SetServer(true);
  ok &= ShowNotice(demo, "server mode, as the server", 263, 1, "HostModeTest(1)");
  demo.sim->SetServer(false);
  ok &= ShowNotice(demo, "server mode, as a client", 263, 0, "HostModeTest(1)");
  ok &= ShowNotice(demo, "unhandled (code - 257)", 262, 5, "none");
  ok &= ShowNotice(demo, "unhandled (code - 257)", 421, 164, "none");

  // The first test finds the record new: byte 35 is reported plus one, so
  // word 8 already differs from the all-zero record kept at load.
  ok &= ShowNotice(demo, "status change test, first", 261, 32, "HostStatusQuery(2)");
  // The three status notices depend on their order: each compares with the record the one before
  // it left. With nothing changed in between, this one gives 0, and the write of the status word
  // below makes the next one report again.
  ok &= ShowNotice(demo, "status change test, again", 261, 0, "HostStatusQuery(2)");
  demo.sim->Write<uint16_t>(kStatusWord, 9);
  std::printf("  host status word 0x%08X set to 9\n", kStatusWord);
  ok &= ShowNotice(demo, "status change test, changed", 261, 4, "HostStatusQuery(2)");
  return ok;
}

// The option bits by name, as a status reply's option word carries them.
std::string DescribeOptions(uint32_t word) {
  // Lists the bits in the order of kOptionNames, each as its key with on or off; bits without a
  // name do not appear.
  std::string text;
  for (const OptionName& option : kOptionNames) {
    if (!text.empty()) text += ", ";
    text += option.key;
    text += (word & option.bit) != 0 ? " on" : " off";
  }
  return text;
}

// A query tool asks the server for its status and roster.
bool QueryStatus(Demo& demo) {
  demo.sim->SetServer(true);
  // Serves both as input for the simulator and as the expected roster further down, so the order
  // here is the order the reply must have.
  const struct {
    const char16_t* name;
    uint8_t side;
    uint8_t objectByte;
  } kPlayers[] = {{u"Aria", 0, 3}, {u"Boris", 1, 5}, {u"Chen", 0, 8}};
  uint32_t id = 101;
  for (const auto& player : kPlayers) {
    hostsim::PlayerSpec spec;
    spec.name = player.name;
    spec.objectId = id++;
    spec.side = player.side;
    spec.objectByte = player.objectByte;
    demo.sim->AddPlayer(spec);
  }
  // The lengths count the NUL: "Korvane demo" is 12 characters plus 1, "dunes" 5 plus 1.
  demo.sim->WriteBytes(0x62F051, "Korvane demo", 13);
  demo.sim->WriteBytes(0x62F048, "dunes", 6);
  std::printf("  the host is a server with 3 players: Aria, Boris, Chen\n");

  hostsim::Loopback tool;
  if (!Expect(hostsim::OpenLoopback(&tool), "loopback UDP sockets open")) return false;
  // 3A F1 is the magic and 03 the packet type. The client's roll request in a later step starts
  // with the same two bytes and has 00 as its type.
  const uint8_t query[] = {0x3A, 0xF1, 0x03, 0x00};
  const bool sent = hostsim::SendToReceiver(tool, query, sizeof query);
  std::printf("  query tool %s sends StatusQuery: %s\n", Endpoint(tool.senderAddress).c_str(),
              Hex(query, sizeof query).c_str());

  uint8_t buffer[512];
  uint8_t from[16] = {};
  int32_t fromLength = sizeof from;
  // This read has to come before ReceiveOnSender: the hook runs inside it, and that is where the
  // query is handled and the reply sent to the tool's socket.
  const int32_t count =
      hostsim::ReceiveThroughSlot(tool.receiver, buffer, sizeof buffer, 0, from, &fromLength);
  std::printf("  the host's read: count %ld, first 16 bytes %s, fromLength %ld\n", static_cast<long>(count),
              Hex(buffer, 16).c_str(), static_cast<long>(fromLength));
  uint8_t reply[512] = {};
  const int32_t replySize = hostsim::ReceiveOnSender(tool, reply, sizeof reply);
  hostsim::CloseLoopback(&tool);

  bool ok = Expect(sent, "the query is sent");
  ok &= Expect(count == 4, "the host's read returns the query's 4 bytes");
  ok &= Expect(std::memcmp(buffer, NeutralPacket, sizeof NeutralPacket) == 0,
               "the host sees the neutral datagram in place of the query");
  ok &= Expect(replySize == static_cast<int32_t>(StatusReplySize(3)), "the reply is 72 + 3 x 18 = 126 bytes");
  // Everything below reads fixed offsets in the reply, so a missing or short reply ends the step
  // here.
  if (!ok) return false;

  uint32_t word = 0;
  std::memcpy(&word, reply + ExtOffset::OptionWord, 4);
  const uint8_t* status = reply + ExtOffset::Status;
  std::printf("  reply of %ld bytes: header %s\n", static_cast<long>(replySize), Hex(reply, 4).c_str());
  std::printf("    option word 0x%08X: %s\n", word, DescribeOptions(word).c_str());
  std::printf("    status texts \"%.16s\" (offset 0) and \"%.16s\" (offset 18)\n",
              reinterpret_cast<const char*>(status), reinterpret_cast<const char*>(status + 18));
  std::printf("    roster:  side  object  name\n");
  bool rosterOk = true;
  for (uint32_t i = 0; i < 3; ++i) {
    RosterEntry entry;
    // Entries follow one another without gaps, 18 bytes each, so the three start 0, 18 and 36
    // bytes into the roster.
    std::memcpy(&entry, reply + ExtOffset::Roster + kRosterEntrySize * i, sizeof entry);
    std::printf("             %4u  %6u  %.16s\n", entry.side, entry.objectByte, entry.name);
    // Zero-filled, so the memcmp covers the whole fixed-size name field and also checks the
    // padding after a short name. The narrowing to char is exact because the test names are ASCII.
    char expected[kNameFieldSize] = {};
    for (int c = 0; kPlayers[i].name[c] != 0; ++c) expected[c] = static_cast<char>(kPlayers[i].name[c]);
    rosterOk &= entry.side == kPlayers[i].side && entry.objectByte == kPlayers[i].objectByte &&
                std::memcmp(entry.name, expected, sizeof expected) == 0;
  }
  ok &= Expect(std::memcmp(reply, query, 4) == 0, "the reply keeps the query's type 3");
  // Compared with the host's live variable rather than a constant, since earlier steps may have
  // changed it.
  ok &= Expect(word == demo.sim->Read<uint32_t>(Var::OptionFlags), "the option word is the server's");
  ok &= Expect(std::strcmp(reinterpret_cast<const char*>(status), "Korvane demo") == 0, "the status text");
  ok &= Expect(rosterOk, "the roster lists the three players in the host's order");
  return ok;
}

// Server addresses: "game_ip.txt" and an address typed into the address
// dialog, both probed at the next server search.
constexpr char kAddressFileText[] = "10.0.0.1\r\n192.168.5.9, 172.16.0.1\r\n";

std::string DottedAddress(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address & 0xFF, (address >> 8) & 0xFF,
                (address >> 16) & 0xFF, address >> 24);
  return text;
}

// The dialog as the host runs it: notice 418 opens it, the player types an
// address and submits it, the dialog closes and the connect thread follows.
bool TypeAddress(Demo& demo, const char16_t* typed) {
  const auto entry = AddressOf(reinterpret_cast<void*>(GetProcAddress(demo.module, "OnLibraryNotice")));
  const uint32_t openNotice[] = {418, 0, 0, 0};
  demo.sim->ClearCalls();
  hostsim::CallMeasured(entry, openNotice, 4);
  const auto opened = demo.sim->CallsTo(hostsim::HostFn::OpenDialog);
  std::printf("  notice 418 -> %s\n", DescribeCalls(opened).c_str());
  // The count is tested first, because everything after it reads opened[0].
  if (!Expect(opened.size() == 1 && opened[0].Arg(3) == 163, "notice 418 opens the address dialog"))
    return false;
  uint32_t handler = 0;
  // The submit handler is not an argument of its own: its address lies 376 bytes into the record
  // that the first argument points to. The close callback is passed directly, as the fifth
  // argument.
  std::memcpy(&handler, reinterpret_cast<const void*>(static_cast<uintptr_t>(opened[0].Arg(0) + 376)), 4);
  const uint32_t onClose = opened[0].Arg(4);
  // Both addresses are called as code below, so they are checked to lie in the DLL before that
  // happens.
  if (!Expect(demo.library.Holds(handler) && demo.library.Holds(onClose),
              "the dialog's handler and close callback lie inside Korvane.dll")) {
    return false;
  }

  const std::u16string text = typed;
  // The text is UTF-16 with its terminator: 12 characters need 2 * 13 = 26 bytes. The record comes
  // from the simulator, which lets the module read it through a 32-bit address.
  uint8_t* field = demo.sim->NewRecord(2 * (text.size() + 1));
  std::memcpy(field, text.c_str(), 2 * (text.size() + 1));
  // Prepared answers for the submit handler: the control the event came from, and the text typed
  // into the field. They must be registered before the handler is called.
  demo.sim->OnCall(hostsim::HostFn::EventControlId, [](const hostsim::HostCall&) { return 4001u; });
  demo.sim->OnCall(hostsim::HostFn::DialogText,
                   [field](const hostsim::HostCall&) { return AddressOf(field); });
  // Atomic, because the Connect callback stores it from the module's connect thread while this
  // thread polls it.
  std::atomic<HANDLE> thread{nullptr};
  demo.sim->OnCall(hostsim::HostFn::Connect, [&thread](const hostsim::HostCall&) {
    // The callback runs on the connect thread itself, so opening the current thread id yields a
    // real handle to that thread. GetCurrentThread would give only a pseudo handle, which means
    // the waiting thread when used there.
    thread = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
    return 0u;
  });

  demo.sim->ClearCalls();
  const uint32_t submit[] = {0, 0, 0};
  const uint32_t stored = hostsim::CallMeasured(handler, submit, 3).result;
  std::printf("  typed \"%s\", submitted -> %u, host calls: %s\n",
              std::string(text.begin(), text.end()).c_str(), stored,
              DescribeCalls(demo.sim->Calls()).c_str());

  demo.sim->ClearCalls();
  hostsim::CallMeasured(onClose, nullptr, 0);
  // Five seconds for the thread to reach Connect and another five for it to end, so a thread that
  // never starts fails the step instead of hanging the demo.
  const DWORD deadline = GetTickCount() + 5000;
  while (thread.load() == nullptr && GetTickCount() < deadline) Sleep(1);
  const HANDLE connectThread = thread.load();
  // Waiting for the end, not just for the call, means the thread has finished before the log is
  // printed and the search begins.
  const bool ended = connectThread != nullptr && WaitForSingleObject(connectThread, 5000) == WAIT_OBJECT_0;
  if (connectThread != nullptr) CloseHandle(connectThread);
  std::printf("  dialog closed, connect thread: %s\n", DescribeCalls(demo.sim->Calls()).c_str());

  bool ok = Expect(stored == 1, "the typed address is stored");
  ok &= Expect(ended, "the connect thread calls HostConnect and ends");
  return ok;
}

bool SearchServers(Demo& demo) {
  // The file mixes its separators on purpose to cover them: CR LF between lines, comma and space
  // within one.
  if (!Expect(WriteTextFile("game_ip.txt", kAddressFileText), "game_ip.txt written")) return false;
  std::printf("  wrote game_ip.txt: \"10.0.0.1\\r\\n192.168.5.9, 172.16.0.1\\r\\n\"\n");
  bool ok = TypeAddress(demo, u"192.168.0.10");

  const uint32_t words[] = {27015, 0x00000001, 0x00000000};
  uint8_t* record = demo.sim->NewRecord(sizeof words);
  std::memcpy(record, words, sizeof words);
  const auto entry = AddressOf(reinterpret_cast<void*>(GetProcAddress(demo.module, "OnLibraryNotice")));
  const uint32_t search[] = {260, AddressOf(record), 0, 0};
  demo.sim->ClearCalls();
  hostsim::CallMeasured(entry, search, 4);
  std::string probed;
  // CallsTo keeps the order of the calls, so the joined text checks order, completeness and the
  // absence of duplicates in one comparison.
  for (const hostsim::HostCall& call : demo.sim->CallsTo(hostsim::HostFn::QueryServer)) {
    probed += (probed.empty() ? "" : ", ") + DottedAddress(call.Arg(0));
  }
  std::printf("  server search (notice 260) probes: %s\n", probed.empty() ? "none" : probed.c_str());
  // ScratchDirectory::Leave deletes only korvane.cfg, so this file has to go here or the directory
  // could not be removed.
  DeleteFileA("game_ip.txt");

  ok &= Expect(probed == "10.0.0.1, 192.168.5.9, 172.16.0.1, 192.168.0.10",
               "the file's addresses in file order, then the typed one");
  return ok;
}

// The options window on the server, and a client's wheel.

// A host text (UTF-16, NUL-terminated) as ASCII for the console.
std::string Narrow(uint32_t address) {
  std::string text;
  const auto* unit = reinterpret_cast<const uint16_t*>(static_cast<uintptr_t>(address));
  // The limit of 64 characters keeps a text without a terminator from running on; units outside
  // ASCII become question marks.
  for (; *unit != 0 && text.size() < 64; ++unit) text += *unit < 0x80 ? static_cast<char>(*unit) : '?';
  return text;
}

// A file that cannot be opened or read gives the same empty text as an empty file, and anything
// past 1024 bytes is cut off.
std::string ReadFileText(const char* name) {
  HANDLE file = CreateFileA(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "";
  char buffer[1024];
  DWORD read = 0;
  const bool ok = ReadFile(file, buffer, sizeof buffer, &read, nullptr) != 0;
  CloseHandle(file);
  return ok ? std::string(buffer, read) : "";
}

// Short form of a notice call for the later steps: it returns the result only, without
// ShowNotice's checks of the stack and the host calls.
int32_t Notice(Demo& demo, uint32_t code, uint32_t a, uint32_t b, uint32_t c) {
  const auto entry = AddressOf(reinterpret_cast<void*>(GetProcAddress(demo.module, "OnLibraryNotice")));
  const uint32_t arguments[] = {code, a, b, c};
  return static_cast<int32_t>(hostsim::CallMeasured(entry, arguments, 4).result);
}

bool SwitchWeaponRollInOptionsWindow(Demo& demo) {
  HostSimulator& sim = *demo.sim;
  hostsim::SimWindowHost window(sim, hostsim::OptionsLayoutControls());
  sim.SetServer(true);
  // The bit is cleared first so that the click has something to change: a word of 0x69 becomes
  // 0x61, and the click must bring back 0x69.
  const uint32_t before = sim.Read<uint32_t>(Var::OptionFlags) & ~0x08u;
  sim.Write<uint32_t>(Var::OptionFlags, before);
  std::printf("  this instance is the server; option word 0x%08X: weapon roll (0x08) off\n", before);

  constexpr uint32_t kF8 = 0x0242;  // scan code 0x42, key state 2
  sim.ClearCalls();
  const int32_t opened = Notice(demo, 417, kF8, 0, 0);
  std::printf("  F8: notice 417 -> %ld, host calls: %s\n", static_cast<long>(opened),
              DescribeCalls(sim.Calls()).c_str());
  bool ok = Expect(opened == 5 && window.LastWindow() != 0, "F8 opens the window, the notice gives 5");
  // Without a window the control states and the click below have nothing to work on.
  if (!ok) return false;
  const std::vector<hostsim::HostCall> labels = sim.CallsTo(hostsim::HostFn::ControlMessage);
  for (size_t k = 0; k < labels.size(); ++k) {
    // Labels arrive in control order, so the k-th message belongs to control 1520 + k: five labels
    // cover 1520 to 1524, and the third is weapon roll, 1522.
    const uint32_t id = 1520 + static_cast<uint32_t>(k);
    // Bit 0x04 of a control's state means checked; the message's third argument is the address of
    // the label text.
    std::printf("    control %u [%c] %s\n", id, (window.ControlState(id) & 0x04) != 0 ? 'x' : ' ',
                Narrow(labels[k].Arg(2)).c_str());
  }
  ok &= Expect(labels.size() == 5, "five labels reach control 1981");
  ok &= Expect((window.ControlState(1522) & 0x04) == 0, "the weapon roll box is unchecked");

  sim.ClearCalls();
  window.Click(1522);
  const uint32_t after = sim.Read<uint32_t>(Var::OptionFlags);
  std::printf("  click on \"weapon roll\" (control 1522), host calls: %s\n",
              DescribeCalls(sim.Calls()).c_str());
  std::printf("  option word now 0x%08X\n", after);
  ok &= Expect(after == (before | 0x08u), "the click sets bit 0x08 and nothing else");

  sim.ClearCalls();
  // The same key with the same arguments now closes the window, since the notice acts as a toggle.
  // The options file is written on this path, so it can only be read afterwards.
  const int32_t closed = Notice(demo, 417, kF8, 0, 0);
  std::printf("  F8 again: notice 417 -> %ld, host calls: %s\n", static_cast<long>(closed),
              DescribeCalls(sim.Calls()).c_str());
  const std::string saved = ReadFileText("korvane.cfg");
  std::printf("  korvane.cfg as saved (%u bytes):\n", static_cast<unsigned>(saved.size()));
  for (const char* line = saved.c_str(); *line != '\0';) {
    const size_t length = std::strcspn(line, "\r\n");
    std::printf("    %.*s\n", static_cast<int>(length), line);
    line += length;
    while (*line == '\r' || *line == '\n') ++line;
  }
  ok &= Expect(closed == 5 && sim.CallsTo(hostsim::HostFn::WindowDestroy).size() == 1,
               "F8 saves and closes the window");
  ok &= Expect(saved.find("MOUSE_KEYBOARD_ROLL = 1\r\n") != std::string::npos, "the file has weapon roll on");

  // The window is gone; the simulated host gives no other.
  sim.Returns(hostsim::HostFn::LoadWindow, 0);
  sim.Returns(hostsim::HostFn::WindowControl, 0);
  sim.Returns(hostsim::HostFn::EventControlId, 0);
  return ok;
}

bool SendClientWheelRoll(Demo& demo) {
  HostSimulator& sim = *demo.sim;
  hostsim::Loopback loopback;
  if (!Expect(hostsim::OpenLoopback(&loopback), "loopback UDP sockets open")) return false;
  // The client's link to the server: its socket, addressed to the socket
  // that plays the server.
  constexpr uint32_t kLinkIndex = 1;
  // Two different low bytes make the byte order visible: the id goes out as 0D 0C 00 00, lowest
  // byte first.
  constexpr uint32_t kPlayerId = 0x00000C0D;
  // The loopback roles are turned round here: the receiver socket is the client's own, and the
  // sender socket plays the server that gets the roll request.
  sim.AddLink(kLinkIndex, loopback.receiver, loopback.senderAddress);
  sim.Write<uint32_t>(Var::LinkIndex, kLinkIndex);
  sim.Write<uint32_t>(Var::LocalPlayerId, kPlayerId);
  sim.SetServer(false);
  std::printf("  this instance is a client, player id 0x%08X, link to the server %s\n", kPlayerId,
              Endpoint(loopback.senderAddress).c_str());
  std::printf("  option word 0x%08X\n", sim.Read<uint32_t>(Var::OptionFlags));

  uint8_t* wheel = sim.NewRecord(16);
  wheel[4] = 0x80;  // bit 7: forward
  sim.ClearCalls();
  const int32_t result = Notice(demo, 265, 0, 2, AddressOf(wheel));
  std::printf("  wheel forward: notice 265 -> %ld, host calls: %s\n", static_cast<long>(result),
              DescribeCalls(sim.Calls()).c_str());
  uint8_t received[32] = {};
  const int32_t count = hostsim::ReceiveOnSender(loopback, received, sizeof received);
  hostsim::CloseLoopback(&loopback);
  const size_t shown = count > 0 ? static_cast<size_t>(count) : 0;
  std::printf("  the server's socket received %ld bytes: %s\n", static_cast<long>(count),
              Hex(received, shown).c_str());

  const uint8_t expected[] = {0x3A, 0xF1, 0x00, 0x00, 0x0D, 0x0C, 0x00, 0x00, 0x01};
  // The expected start is 9 bytes and this part 12, so 21 of the 25 bytes are compared. The last 4
  // are the nonce, whose value the demo cannot know in advance.
  const uint8_t proof[] = {0x4B, 0x56, 0x43, 0x31, 0, 0, 0, 0, 0, 0, 0, 0};
  bool ok = Expect(result == 25, "the notice gives what sendto sent: 25 bytes");
  ok &= Expect(count == 25 && std::memcmp(received, expected, sizeof expected) == 0,
               "a RollRequest: magic, type 0, the player id, rollFlags 0x01");
  ok &= Expect(count == 25 && std::memcmp(received + sizeof expected, proof, sizeof proof) == 0,
               "then the proof trailer: \"KVC1\", no cookie yet (8 zeros), and a nonce");
  return ok;
}

// Last step: the DLL pinned itself at attach, so the unload leaves it
// mapped and the hook in the slot, and datagrams still pass through it.
bool UnloadModule(Demo& demo) {
  // Kept because module is set to null before the check, which must find the very same mapping and
  // not just some module of that name.
  const HMODULE loaded = demo.module;
  const bool freed = FreeLibrary(demo.module) != 0;
  // Gives up ownership, so that RunDemo does not call FreeLibrary a second time.
  demo.module = nullptr;
  const bool mapped = GetModuleHandleA("Korvane.dll") == loaded;
  std::printf("  FreeLibrary: %s\n", mapped ? "Korvane.dll still mapped (pinned)" : "Korvane.dll unloaded");
  const uint32_t slot = demo.sim->Read<uint32_t>(Var::RecvfromSlot);
  std::printf("  recvfrom slot 0x%08X holds 0x%08X (%s)\n", Var::RecvfromSlot, slot,
              slot == demo.platformRecvfrom ? "ws2_32's recvfrom again" : "the hook still");

  bool ok = Expect(freed && mapped, "Korvane.dll stays loaded");
  ok &= Expect(slot != demo.platformRecvfrom, "the slot keeps the hook");
  // The short circuit matters: the call through the slot is only made when the DLL is known to be
  // mapped and the hook in place.
  return ok && PassDatagram(demo);
}

// A step prints its own details and returns whether everything in it went as expected; its place
// in RunDemo's table, counted from 1, is its number in the exit code.
struct Step {
  const char* title;
  bool (*run)(Demo&);
};

// Runs the steps in order inside a scratch directory, stops at the first failure and turns the
// outcome into the exit code.
int RunDemo() {
  ScratchDirectory scratch;
  if (!scratch.Enter()) {
    std::printf("FAILED before step 1: no fresh working directory\n");
    return 1;
  }
  std::printf("working directory %s\n", scratch.Path().c_str());

  const Step steps[] = {
      {"the host", ShowHost},
      {"options file and load", LoadModule},
      {"an ordinary datagram through the slot", PassDatagram},
      {"notices", SendNotices},
      {"a query tool asks for the server's status", QueryStatus},
      {"server addresses: game_ip.txt and the address dialog", SearchServers},
      {"the options window: weapon roll on, saved", SwitchWeaponRollInOptionsWindow},
      {"a client's mouse wheel on the wire", SendClientWheelRoll},
      {"unload", UnloadModule},
  };
  constexpr int kStepCount = static_cast<int>(sizeof steps / sizeof steps[0]);
  Demo demo;
  int failed = 0;
  for (int i = 0; i < kStepCount; ++i) {
    std::printf("\nstep %d: %s\n", i + 1, steps[i].title);
    // Later steps build on the state of earlier ones, so going on after a failure would only
    // produce follow-up errors.
    if (!steps[i].run(demo)) {
      failed = i + 1;
      std::printf("FAILED at step %d: %s\n", failed, steps[i].title);
      break;
    }
  }
  // Reached with a module only when a step failed after the load; the unload step has otherwise
  // cleared it.
  if (demo.module != nullptr) FreeLibrary(demo.module);

  std::printf("\n");
  // Called explicitly, ahead of the destructor, so that a directory that cannot be removed is
  // reported and counted.
  if (!scratch.Leave()) {
    std::printf("could not remove the working directory %s\n", scratch.Path().c_str());
    if (failed == 0) {
      std::printf("FAILED at the end: the working directory stays\n");
      // One past the last step, 10 with the nine steps above. A step that failed earlier keeps its
      // own number, as that is the more useful one.
      return kStepCount + 1;
    }
    return failed;
  }
  std::printf("working directory removed\n");
  if (failed != 0) return failed;
  std::printf("every step behaved as expected\n");
  return 0;
}

}  // namespace

int main() {
  // Without buffering each line is out as soon as it is printed, so the output still shows how far
  // the run got if the process dies inside the module.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  try {
    return RunDemo();
  } catch (...) {
    std::printf("FAILED: unexpected error\n");
    // The same code as a failure of step 1; the printed line tells the two apart.
    return 1;
  }
}
