// What korvane-query writes, whatever the machine: names read and sent in
// the server's code page, watch lines that stay small however a server's
// roster churns, a command line in the tool's own words, and (under Wine)
// the Windows build's output byte for byte the Linux build's. Everything
// runs on the loopback address, on ports the system gives.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "CodePageSystem.h"
#include "QueryWire.h"
#include "ServerState.h"
#include "TextCodec.h"
#include "WatchChanges.h"

namespace {

using Steady = std::chrono::steady_clock;

// ---------------------------------------------------------------------
// Servers and programs of the test's own.

// A status answer: option word, the two texts of the status record and a
// roster, every string in the bytes given (the server's code page).
Bytes StatusAnswer(uint32_t optionWord, const std::string& text0, const std::string& text18,
                   const std::vector<std::string>& names) {
  // The answer is 4 header bytes, 4 option bytes, a 64-byte record and 18 bytes a player, so 72 +
  // 18n in all. With 3000 players that is 54072 bytes, still one UDP datagram; 3635 players (65502
  // bytes) are the most that fit under IPv4's 65507.
  Bytes answer = {0x3A, 0xF1, 0x03, 0x00};
  // Low byte first, whatever the host's own byte order: 0x28 goes out as 28 00 00 00.
  for (int shift = 0; shift < 32; shift += 8) answer.push_back(static_cast<uint8_t>(optionWord >> shift));
  Bytes status(64, 0);
  // Text is cut at 15 bytes, so byte 15 of the zeroed record stays NUL. The second text, copied to
  // offset 18, likewise ends before byte 33, and neither can run into the values set from byte 34
  // on.
  std::memcpy(status.data(), text0.data(), std::min<size_t>(text0.size(), 15));
  std::memcpy(status.data() + 18, text18.data(), std::min<size_t>(text18.size(), 15));
  status[34] = 7;
  status[40] = 0x34;
  status[41] = 0x12;
  status[48] = 0x04;
  status[50] = 0x01;
  answer.insert(answer.end(), status.begin(), status.end());
  for (size_t k = 0; k < names.size(); ++k) {
    // The first byte alternates 0 and 1; the second counts from 1 and wraps in its 8 bits, so the
    // 256th player gets 0. The rest of the entry starts as zeros, and a name of at most 15 bytes
    // from offset 2 leaves byte 17 as its NUL.
    uint8_t entry[18] = {static_cast<uint8_t>(k % 2), static_cast<uint8_t>(k + 1)};
    std::memcpy(entry + 2, names[k].data(), std::min<size_t>(names[k].size(), 15));
    answer.insert(answer.end(), entry, entry + 18);
  }
  return answer;
}

// A UDP server on the loopback address: answer() says what each request
// gets (nothing when empty); every request is kept.
class ScriptedServer {
 public:
  using Answer = std::function<Bytes(const Bytes& request, int number)>;

  // The constructor leaves the socket bound and the port known before it starts the thread, so
  // Text() can be used at once, and a request sent before the first recvfrom() waits in the
  // socket's queue.
  explicit ScriptedServer(Answer answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, which asks the system for a free one. getsockname()
    // below reads back which it gave, so tests running side by side do not collide on a fixed
    // number.
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Room for the largest answers: a roster of 3000 leaves as a single datagram of 54072 bytes,
    // and a datagram larger than the send buffer is refused by sendto().
    const int buffer = 1 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    // recvfrom() gives up after 50 ms without a request, which lets Serve() look at stop_ again.
    // Without it the destructor would wait in join() until somebody sent a datagram.
    timeval timeout{0, 50000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    // Stop, join, close, in this order: the thread uses the socket until it has ended, and a
    // descriptor closed earlier could be handed to another file while the thread still reads from
    // it.
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  std::string Text() const { return "127.0.0.1:" + std::to_string(port_); }
  // Counted before the answer is made and sent, so a program that has printed an answer has
  // already had its request counted here.
  int Requests() const { return requests_; }
  std::vector<Bytes> Received() {
    // Returns a copy made under the lock, because the server's thread may append to the list while
    // the test reads its own.
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
  }

 private:
  // Runs on the server's own thread and takes requests one at a time, so calls of answer_ for one
  // server do not overlap. The lock covers just the list of requests and is free again while
  // answer_ works.
  void Serve() {
    while (!stop_) {
      uint8_t buffer[2048];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t count =
          recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      // Covers both the timeout, where recvfrom() returns -1, and datagrams too short for the
      // 4-byte header. What goes on from here has at least 4 bytes, which IsStatusQuery(),
      // Japanese() and Payloads() rely on when they index bytes 2 and 3 unchecked.
      if (count < 4) continue;
      const Bytes request(buffer, buffer + count);
      {
        std::lock_guard<std::mutex> guard(lock_);
        received_.push_back(request);
      }
      // The number passed to answer_ starts at 1 for the first request, since the counter is
      // raised before its value is used.
      const Bytes answer = answer_(request, ++requests_);
      if (!answer.empty())
        sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  Answer answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // Guards received_, which the server's thread fills and Received() copies.
  std::mutex lock_;
  std::vector<Bytes> received_;
  // Atomic, as is requests_: the test's thread and the server's thread touch both without taking
  // the lock.
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Needs a request of at least 4 bytes; Serve() drops shorter ones before an answer function sees
// them.
bool IsStatusQuery(const Bytes& request) { return request[2] == 3 && request[3] == 0; }

// Answers status queries with the same answer every time; other requests
// get nothing.
ScriptedServer::Answer Always(Bytes answer) {
  // The answer is captured by value, so it outlives the call of Always(), whose argument is often
  // a temporary.
  return [answer](const Bytes& request, int) { return IsStatusQuery(request) ? answer : Bytes(); };
}

// A file that is missing or still empty reads as an empty string. A file still being written gives
// what has arrived so far, which is how tests follow a running program.
std::string ReadWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The condition is tried before the clock is looked at, so it runs at least once even with no time
// allowed. It is polled about every 50 ms and must bear being called repeatedly.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds most) {
  const Steady::time_point end = Steady::now() + most;
  while (!done()) {
    if (Steady::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A program the test started, its output in files of its own.
class Child {
 public:
  // in: a file for standard input, else /dev/null.
  explicit Child(const std::vector<std::string>& arguments, const std::string& in = "/dev/null") {
    // mkdtemp() writes the chosen name over the six X's, so the template has to be a writable
    // array and not a literal.
    char directory[] = "/tmp/korvane-output-XXXXXX";
    directory_ = mkdtemp(directory);
    posix_spawn_file_actions_t actions;
    // Output goes to files and not to pipes: nobody has to drain them while the program runs, so a
    // watch that writes a lot cannot block on a full pipe, and the text can be read again and
    // again.
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (directory_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, (directory_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<char*> argv;
    // posix_spawn() wants pointers to non-const char but does not change the strings. They belong
    // to the caller's vector, which lives through the call; the list must end with a null pointer.
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // posix_spawn() does not search PATH, so the first argument has to be a path to the program.
    // The program inherits the test's environment. A failed start leaves pid_ at -1, which
    // WaitForExit() reports as -1.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    // A program already reaped is left alone, because the system may have given its process id to
    // another process. One still running is killed and then waited for, so that no zombie stays
    // behind.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // Both files go first, since rmdir() removes an empty directory only.
    unlink((directory_ + "/out").c_str());
    unlink((directory_ + "/err").c_str());
    rmdir(directory_.c_str());
  }

  std::string Out() const { return ReadWhole(directory_ + "/out"); }
  std::string Err() const { return ReadWhole(directory_ + "/err"); }

  // The exit code, or -1 when it did not end in time.
  int WaitForExit(std::chrono::milliseconds most) {
    int status = 0;
    // The test of pid_ comes first because waitpid() takes -1 to mean whichever child there is.
    // WNOHANG makes each poll return at once, and the poll that returns pid_ also reaps the
    // program and fills status.
    if (pid_ <= 0 || !WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, most)) return -1;
    // From here on the destructor must neither signal nor wait for this process id.
    exited_ = true;
    // A program ended by a signal gives 128 plus its number, as shells do: 143 for an unhandled
    // SIGTERM (15). The watch tests expect 0 after SIGTERM, so they show that the program caught
    // it and ended by itself.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // The watch tests wait for lines of output before they call this, so the signal meets a program
  // that is past its start.
  int StopWith(int signal, std::chrono::milliseconds most) {
    kill(pid_, signal);
    return WaitForExit(most);
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string directory_;
};

struct ProgramRun {
  // Stays -1 for a program that could not be started or did not end in time, a value no real exit
  // code takes.
  int exitCode = -1;
  std::string out;
  std::string err;
};

// program: how korvane-query is started (the Windows build through Wine).
ProgramRun RunWith(const std::vector<std::string>& program, const std::vector<std::string>& arguments,
                   const std::string& in = "/dev/null") {
  // The command may be several words (Wine and then the exe), so the arguments are appended to it
  // and the first word is what gets started.
  std::vector<std::string> all = program;
  all.insert(all.end(), arguments.begin(), arguments.end());
  Child child(all, in);
  const std::chrono::milliseconds most(60000);
  ProgramRun run;
  // Output is read after the wait, when the program has written all of it, and before child goes
  // out of scope, as its destructor deletes the files.
  run.exitCode = child.WaitForExit(most);
  run.out = child.Out();
  run.err = child.Err();
  return run;
}

ProgramRun RunQuery(const std::vector<std::string>& arguments) {
  return RunWith({KORVANE_QUERY_PROGRAM}, arguments);
}

// Takes complete lines only: text after the last newline is left out. A watch can therefore be
// polled while it writes, as half a JSON object at the end is ignored until its newline arrives. A
// complete line that is no JSON throws and fails the test.
std::vector<nlohmann::json> JsonLinesOf(const std::string& out) {
  std::vector<nlohmann::json> lines;
  size_t start = 0;
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(nlohmann::json::parse(out.substr(start, end - start)));
  }
  return lines;
}

// Leaves a space after the last word too; the text serves as a label in failure messages.
std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += word + " ";
  return text;
}

// The code page of names for one test, and 437 again after it.
class NameCodePageFor {
 public:
  // The name code page is shared by the whole process, so EncodeName() in the test uses it without
  // being passed it. EXPECT is used here because googletest's ASSERT macros cannot stand in a
  // constructor.
  explicit NameCodePageFor(int number) {
    std::string error;
    const std::optional<CodePage> page = CodePage::Open(number, &error);
    EXPECT_TRUE(page.has_value()) << error;
    if (page) SetNameCodePage(*page);
  }
  ~NameCodePageFor() { SetNameCodePage(CodePage()); }
};

// ---------------------------------------------------------------------
// Code pages.

struct NameCase {
  int codePage;
  const char* utf8;
  const char* bytes;
};

// Names and their bytes in each code page, as the servers' systems write
// them (double-byte ones among them, and a trail byte of 0x5C that is no
// backslash).
const NameCase kNames[] = {
    {437, "Jos\xC3\xA9", "Jos\x82"},
    {437, "\xC3\x85ngstr\xC3\xB6m", "\x8Fngstr\x94m"},
    {850, "J\xC3\xB6rg", "J\x94rg"},
    {850, "\xC3\x98yvind", "\x9Dyvind"},
    {852, "\xC5\x81ukasz", "\x9Dukasz"},
    {852, "Dvo\xC5\x99\xC3\xA1k", "Dvo\xFD\xA0k"},
    {866, "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", "\x88\xA2\xA0\xAD"},
    {866, "\xD0\x81\xD0\xB6\xD0\xB8\xD0\xBA", "\xF0\xA6\xA8\xAA"},
    {1252, "Zo\xC3\xAB", "Zo\xEB"},
    {1252,
     "\xE2\x82\xAC"
     "uro",
     "\x80uro"},
    {1252, "\xC5\x92uvre", "\x8Cuvre"},
    {932, "\xE5\xB1\xB1\xE7\x94\xB0", "\x8E\x52\x93\x63"},
    {932, "\xE3\x82\xBD\xE3\x83\x8B\xE3\x83\x83\xE3\x82\xAF", "\x83\x5C\x83\x6A\x83\x62\x83\x4E"},
    {932, "\xEF\xBD\xB1\xEF\xBD\xB2\xEF\xBD\xB3", "\xB1\xB2\xB3"},
    {932, "Rook\xE5\xB1\xB1", "Rook\x8E\x52"},
    {936, "\xE5\xBC\xA0\xE4\xBC\x9F", "\xD5\xC5\xCE\xB0"},
    {936, "\xE6\x9D\x8E\xE5\xA8\x9C", "\xC0\xEE\xC4\xC8"},
};

// Each name is checked in both directions on the CodePage itself, then through EncodeName(), which
// takes its code page from the process-wide setting instead. Exact bytes are compared, so a
// conversion that merely round-trips through other bytes would fail.
TEST(NameCodePages, NamesOfEachCodePageAreSentAndReadBackExactly) {
  for (const NameCase& c : kNames) {
    SCOPED_TRACE(std::to_string(c.codePage) + " " + c.utf8);
    std::string error;
    const std::optional<CodePage> page = CodePage::Open(c.codePage, &error);
    ASSERT_TRUE(page.has_value()) << error;
    EXPECT_EQ(page->FromUtf8(c.utf8), std::optional<std::string>(c.bytes));
    EXPECT_EQ(page->ToUtf8(c.bytes, Controls::Keep), c.utf8);
    EXPECT_EQ(page->DoubleByte(), c.codePage == 932 || c.codePage == 936);
    // Has to come before EncodeName(), which would otherwise encode with 437.
    NameCodePageFor names(c.codePage);
    const WireString wire = EncodeName(c.utf8);
    EXPECT_EQ(wire.error, "");
    EXPECT_EQ(wire.bytes, c.bytes);
  }
}

// Each case ends or breaks a character at a different place. For 83 0A in 932, 83 opens a pair and
// 0A cannot close it: 83 alone becomes the replacement, and 0A is then read by itself, a control
// character shown as "?". Swallowing both bytes would hide what follows a broken one.
TEST(NameCodePages, BytesWithoutACharacterReadAsReplacementAndWhatFollowsIsReadAfresh) {
  const char* const kReplacement = "\xEF\xBF\xBD";
  struct Case {
    int codePage;
    std::string bytes;
    std::string utf8;  // with control characters replaced, as the text output shows them
  };
  // Some literals are split in two because a hex escape takes as many hex digits as follow it:
  // written in one piece, \x9D and the letter b would be read as the single escape \x9Db.
  const Case cases[] = {
      {932, "\x82", kReplacement},                                        // a first byte at the end
      {932, "\x82 A", std::string(kReplacement) + " A"},                  // a first byte before no second
      {932, "\x8E\x52\x82", std::string("\xE5\xB1\xB1") + kReplacement},  // a whole pair, then half of one
      {932, "\x83\x5C", "\xE3\x82\xBD"},                                  // 0x5C as a second byte
      {932, "\x83\x0A", std::string(kReplacement) + "?"},                 // a line feed is no second byte
      {936, "\x81\x7F", std::string(kReplacement) + "?"},                 // DEL neither
      {936, "\xD5\xC5\xCE", std::string("\xE5\xBC\xA0") + kReplacement},
      {1252, "\x81", kReplacement},  // bytes 1252 leaves without a character
      {1252,
       "a\x9D"
       "b",
       std::string("a") + kReplacement + "b"},
      {437, "\x01\x1B[2J", "??[2J"},
      {437, "\xFF\xDB", "\xC2\xA0\xE2\x96\x88"},  // every byte of 437 has a character
      {866, "\xFF", "\xC2\xA0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.codePage));
    std::string error;
    const std::optional<CodePage> page = CodePage::Open(c.codePage, &error);
    ASSERT_TRUE(page.has_value()) << error;
    EXPECT_EQ(page->ToUtf8(c.bytes, Controls::Replace), c.utf8);
  }
  // JSON keeps control characters for its escapes; a byte without a
  // character stays a replacement.
  std::string error;
  // Read with Controls::Keep, unlike the cases above: 01 comes through unchanged while the
  // unpaired 82 is still replaced, so the setting governs control characters and not broken ones.
  const std::optional<CodePage> page = CodePage::Open(932, &error);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->ToUtf8("\x01\x82", Controls::Keep), std::string("\x01") + kReplacement);
}

// A refusal has two parts that are checked for every case: a message that names the reason and no
// bytes at all, so a caller cannot send a shortened or altered name by mistake.
TEST(NameCodePages, ANameACodePageCannotCarryIsRefusedNeverSentAsALookAlike) {
  struct Case {
    int codePage;
    const char* utf8;
    const char* messagePart;
  };
  // The limit is on bytes, so the two length cases differ: sixteen letters in 850 are counted as
  // characters, while eight double-byte characters in 932 are 8 x 2 = 16 bytes and the message
  // counts bytes. In the 936 case the first character has bytes and the second has none; one such
  // character refuses the whole name.
  const Case cases[] = {
      {1252,
       "\xC4\x80"
       "da",
       "code page 1252"},                    // A with macron: no best fit to A
      {1252, "\xD0\x96", "code page 1252"},  // Cyrillic
      {437, "\xD0\x96", "code page 437"},
      {866, "Jos\xC3\xA9", "code page 866"},
      {932, "Zo\xC3\xAB", "code page 932"},
      {936, "\xE3\x82\xBD\xEF\xBD\xB1", "code page 936"},  // half-width katakana
      {932, "Ren\xC3\xA0", "code page 932"},               // no a with grave in 932: never a plain a
      {932,
       "\xE5\xB1\xB1\xE7\x94\xB0\xE5\xA4\xAA\xE9\x83\x8E\xE8\x8A\xB1\xE5\xAD\x90\xE4\xB8\x80\xE4\xBA\x8C",
       "takes 16 bytes in code page 932; a name has at most 15 bytes"},
      {850, "ABCDEFGHIJKLMNOP", "has 16 characters; a name has at most 15"},
      {932, "R\xC3", "code page 932"},  // no UTF-8
      {932, "", "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.codePage) + " " + c.utf8);
    NameCodePageFor names(c.codePage);
    const WireString wire = EncodeName(c.utf8);
    EXPECT_NE(wire.error.find(c.messagePart), std::string::npos) << wire.error;
    EXPECT_EQ(wire.bytes, "");
  }
  // The settings made in the loop have each been undone by now, so 932 is chosen again. This is
  // the other side of the limit: one character fewer than the refused name above.
  NameCodePageFor names(932);
  EXPECT_EQ(EncodeName("\xE5\xB1\xB1\xE7\x94\xB0\xE5\xA4\xAA\xE9\x83\x8E\xE8\x8A\xB1\xE5\xAD\x90\xE4\xB8\x80")
                .bytes,
            "\x8E\x52\x93\x63\x91\xBE\x98\x59\x89\xD4\x8E\x71\x88\xEA")
      << "seven double-byte characters are 14 bytes: a name";
}

// The built-in table is compared with the system's byte by byte, so the two cannot drift apart
// unnoticed. Then each number that SupportedCodePages() advertises is opened, so the list shown to
// users holds no code page this system fails to open.
TEST(NameCodePages, EveryCodePageOfTheListOpensAnd437IsTheSystemsOwn) {
  std::array<char32_t, 256> single{};
  std::vector<char32_t> pairs;
  std::string error;
  // An assertion, because the comparison below would be meaningless on tables that were not
  // filled.
  ASSERT_TRUE(SystemCodePageTable(437, &single, &pairs, &error)) << error;
  EXPECT_TRUE(pairs.empty());
  const CodePage builtIn;
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    std::string utf8;
    const char32_t character = single[byte];
    // kNoCharacter must stop the test here, as it is a marker and has no UTF-8 form to compare
    // with.
    ASSERT_NE(character, kNoCharacter);
    // The character in UTF-8, as the system's table has it.
    if (character < 0x80) {
      // The UTF-8 is built by hand so that the expectation does not depend on the codec under
      // test. Byte 0xDB is U+2588, which takes three bytes: E0|2 = E2, 80|16 = 96 and 80|08 = 88
      // in hex.
      utf8 = std::string(1, static_cast<char>(character));
    } else if (character < 0x800) {
      utf8 = {static_cast<char>(0xC0 | (character >> 6)), static_cast<char>(0x80 | (character & 0x3F))};
    } else {
      utf8 = {static_cast<char>(0xE0 | (character >> 12)),
              static_cast<char>(0x80 | ((character >> 6) & 0x3F)),
              static_cast<char>(0x80 | (character & 0x3F))};
    }
    EXPECT_EQ(builtIn.ToUtf8(std::string(1, static_cast<char>(byte)), Controls::Keep), utf8);
  }
  const std::string list = SupportedCodePages();
  for (size_t at = 0; at < list.size();) {
    size_t end = list.find(", ", at);
    // The last number has no separator after it, so it ends with the list. at then becomes the
    // list's size plus 2, which ends the loop.
    if (end == std::string::npos) end = list.size();
    const int number = std::stoi(list.substr(at, end - at));
    const std::optional<CodePage> page = CodePage::Open(number, &error);
    EXPECT_TRUE(page.has_value()) << number << ": " << error;
    if (page) EXPECT_EQ(page->ToUtf8("Rook"), "Rook") << number;
    at = end + 2;
  }
}

// The message must repeat the refused number and carry the list; two stretches of that list are
// looked for, so a message cut after its first entries would fail.
TEST(NameCodePages, ANumberThatIsNoCodePageOfNamesIsRefusedWithTheList) {
  for (int number : {0, 1, 1200, 1258, 20127, 50220, 65001}) {
    SCOPED_TRACE(number);
    std::string error;
    EXPECT_FALSE(CodePage::Open(number, &error).has_value());
    EXPECT_NE(error.find("code page " + std::to_string(number) + " is not one of"), std::string::npos)
        << error;
    EXPECT_NE(error.find("437, 737"), std::string::npos) << error;
    EXPECT_NE(error.find("932, 936"), std::string::npos) << error;
  }
}

// A server of Japanese Windows: its name, map and players in code page 932.
const char kDesert932[] = "\x8D\xBB\x94\x99";  // 砂漠
// The UTF-8 of kDesert932, which the outputs must show when the code page is 932.
const char kDesertUtf8[] = "\xE7\xA0\x82\xE6\xBC\xA0";
// Held in the same order as kPlayersUtf8: the tests pair the two by position. The second name has
// 5C as a trail byte, which code that treats backslashes byte by byte would damage.
const std::vector<std::string> kPlayers932 = {"\x8E\x52\x93\x63", "\x83\x5C\x83\x6A\x83\x62\x83\x4E",
                                              "\xB1\xB2\xB3"};
const std::vector<std::string> kPlayersUtf8 = {"\xE5\xB1\xB1\xE7\x94\xB0",
                                               "\xE3\x82\xBD\xE3\x83\x8B\xE3\x83\x83\xE3\x82\xAF",
                                               "\xEF\xBD\xB1\xEF\xBD\xB2\xEF\xBD\xB3"};

// Also answers a lookup of 山田 with a PlayerFound.
Bytes Japanese(const Bytes& request, int) {
  // Stands for the whole server: status queries get the roster, a lookup of the first player gets
  // an answer, and the rest, messages to players among them, get none.
  if (IsStatusQuery(request)) return StatusAnswer(0x28, kDesert932, "map", kPlayers932);
  // The size is tested first because 5 bytes from offset 4 need 9 in all. The fifth byte compared
  // is the NUL, so a longer name that merely starts with these four bytes does not match.
  if (request[2] == 4 && request.size() >= 9 &&
      std::memcmp(request.data() + 4, "\x8E\x52\x93\x63\0", 5) == 0) {
    // 4 header bytes and 18 more, laid out like a roster entry: two bytes, then the name in a
    // field that the zeros terminate.
    Bytes found(22, 0);
    found[0] = 0x3A;
    found[1] = 0xF1;
    found[2] = 6;
    found[4] = 1;
    found[5] = 9;
    std::memcpy(found.data() + 6, "\x8E\x52\x93\x63", 4);
    return found;
  }
  return {};
}

std::vector<std::string> RosterNames(const nlohmann::json& line) {
  std::vector<std::string> names;
  // Keeps the order of the roster, so a test can compare the result with its list of names
  // directly. A name that is no JSON string throws.
  for (const nlohmann::json& player : line["roster"]) names.push_back(player["name"]);
  return names;
}

// The bytes that followed the header of the requests of one type, up to
// the first NUL, and the text after it for TextForPlayer.
std::vector<std::string> Payloads(const std::vector<Bytes>& requests, uint8_t type) {
  std::vector<std::string> payloads;
  for (const Bytes& request : requests) {
    // Requests of other types are skipped, so a test can look at its lookups although status
    // queries went to the same server.
    if (request[2] != type) continue;
    const std::string rest(request.begin() + 4, request.end());
    // Without a NUL this is npos and the whole rest is taken.
    const size_t end = rest.find('\0');
    payloads.push_back(rest.substr(0, end));
    // For a player's message the text follows the name's NUL, so a name, NUL, "gg" and NUL become
    // the name, "|" and "gg". The length is the distance between the two NULs less one; if the
    // second is missing it is huge and substr() stops at the end.
    if (type == 8 && end != std::string::npos)
      payloads.back() += "|" + rest.substr(end + 1, rest.find('\0', end + 1) - end - 1);
  }
  return payloads;
}

TEST(CodePageProgram, EveryOutputReadsAndFindAndTellSendNamesInTheCodePage) {
  ScriptedServer server(Japanese);
  // No retries, so a lost request shows as a failure after 2 seconds instead of being hidden by a
  // second attempt.
  const std::vector<std::string> quick = {"--timeout", "2", "--retries", "0"};
  const auto withQuick = [&](std::vector<std::string> arguments) {
    // Put before the caller's words because these options belong ahead of the command. The vector
    // is taken by value, so the insertion leaves the caller's list alone.
    arguments.insert(arguments.begin(), quick.begin(), quick.end());
    return RunQuery(arguments);
  };

  const ProgramRun json = withQuick({"--codepage", "932", "--json", "status", server.Text()});
  // Stops here on failure, because the lines below index into output that might not be there.
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const std::vector<nlohmann::json> lines = JsonLinesOf(json.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(RosterNames(lines[0]), kPlayersUtf8);
  EXPECT_EQ(lines[0]["status"]["text_0"], kDesertUtf8);

  const ProgramRun text = withQuick({"--codepage", "932", "status", server.Text()});
  EXPECT_EQ(text.exitCode, 0);
  for (const std::string& name : kPlayersUtf8)
    EXPECT_NE(text.out.find("  " + name + "\n"), std::string::npos) << text.out;
  // The text and the metrics outputs happen to spell this field alike, name, equals sign and
  // quoted value, so both are searched for the same string.
  EXPECT_NE(text.out.find(std::string("text_0=\"") + kDesertUtf8 + "\""), std::string::npos) << text.out;

  const ProgramRun metrics =
      withQuick({"--codepage", "932", "--format", "openmetrics", "status", server.Text()});
  EXPECT_EQ(metrics.exitCode, 0);
  EXPECT_NE(metrics.out.find(std::string("text_0=\"") + kDesertUtf8 + "\""), std::string::npos)
      << metrics.out;

  // Without --codepage the same bytes are read as 437, as before.
  const ProgramRun plain = withQuick({"--json", "status", server.Text()});
  ASSERT_EQ(JsonLinesOf(plain.out).size(), 1u);
  // The same four bytes 8E 52 93 63 that are two characters in 932 are four in 437. The literal is
  // split so that the last letter, a hex digit, is not read into the escape before it.
  EXPECT_EQ(RosterNames(JsonLinesOf(plain.out)[0])[0],
            "\xC3\x84R\xC3\xB4"
            "c");

  const ProgramRun find = withQuick({"--codepage", "932", "--json", "find", kPlayersUtf8[0], server.Text()});
  EXPECT_EQ(find.exitCode, 0) << find.out << find.err;
  ASSERT_EQ(JsonLinesOf(find.out).size(), 1u);
  EXPECT_EQ(JsonLinesOf(find.out)[0]["found"]["text"], kPlayersUtf8[0]);
  // The name sent here is the one with the 5C trail byte, so the check of the payload below also
  // shows that this byte goes out unescaped.
  const ProgramRun tell = withQuick({"--codepage", "932", "tell", server.Text(), kPlayersUtf8[1], "gg"});
  EXPECT_EQ(tell.exitCode, 0) << tell.err;
  // One copy for both checks: the lookups (type 4) and the message (type 8) are picked out of
  // everything the runs so far sent.
  const std::vector<Bytes> received = server.Received();
  const std::vector<std::string> finds = Payloads(received, 4);
  ASSERT_FALSE(finds.empty());
  // The loop passes on an empty list, which is why the list is asserted not to be empty first.
  for (const std::string& payload : finds)
    EXPECT_EQ(payload, kPlayers932[0]) << "find sends the name's 932 bytes";
  EXPECT_EQ(Payloads(received, 8), std::vector<std::string>{kPlayers932[1] + "|gg"});

  // Exit code 2 marks a command line that was refused, unlike 1 for servers that did not answer.
  const ProgramRun refused = withQuick({"--codepage", "932", "find", "Zo\xC3\xAB", server.Text()});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("code page 932"), std::string::npos) << refused.err;
  const ProgramRun unknown = withQuick({"--codepage", "65001", "status", server.Text()});
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_NE(unknown.err.find("code page 65001 is not one of"), std::string::npos) << unknown.err;
  EXPECT_EQ(unknown.out, "");
}

TEST(CodePageProgram, TheExporterServesNamesInTheCodePage) {
  // A server of Chinese Windows, code page 936.
  ScriptedServer server(Always(StatusAnswer(0x28, "\xD5\xC5\xCE\xB0", "map", {"\xC0\xEE\xC4\xC8"})));
  // Port 0 lets the system choose, so the test must learn the port from what the exporter writes
  // to standard error.
  Child exporter({KORVANE_QUERY_PROGRAM, "--codepage", "936", "--timeout", "2", "--retries", "0", "exporter",
                  "--listen", "127.0.0.1:0", server.Text()});
  int port = 0;
  const std::regex named("on port ([0-9]+)");
  // Polls the standard error written so far until the port is in it. If it does not turn up in 10
  // seconds, the failure shows that text.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::smatch match;
        const std::string err = exporter.Err();
        if (!std::regex_search(err, match, named)) return false;
        port = std::stoi(match[1]);
        return true;
      },
      std::chrono::milliseconds(10000)))
      << exporter.Err();
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // HTTP/1.0 closes the connection after the response by default, so the loop below can read to
  // the end of the stream without parsing a length.
  const std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  // If the exporter keeps the connection open or stalls, recv() returns -1 after 20 seconds and
  // the loop ends. The check then fails with the partial response in its message, and the test
  // does not hang.
  timeval timeout{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string response;
  char buffer[4096];
  for (ssize_t count; (count = recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, count);
  close(fd);
  // The whole metric line up to its value is matched, so both the label's UTF-8 and its place
  // among the other labels are fixed.
  EXPECT_NE(response.find("korvane_server_info{server=\"" + server.Text() +
                          "\",entry=\"\",text_0=\"\xE5\xBC\xA0\xE4\xBC\x9F\",text_18=\"map\"} 1"),
            std::string::npos)
      << response;
}

// ---------------------------------------------------------------------
// Watch.

ServerState UpWith(std::vector<std::string> players) {
  // States made here differ in their players alone, so what DetectChanges() reports between two of
  // them comes from the roster.
  ServerState state;
  state.server = "127.0.0.1:27015";
  state.up = true;
  state.result = "answered";
  state.optionWord = 0x28;
  state.players = std::move(players);
  return state;
}

// Ivy is on both rosters and so is in neither list; the other five new names joined, and Rook and
// Moss left. With a cap of 2 the joined list holds two names but its count stays 5, and the
// description makes up the difference: 5 - 2 = 3 more. The order of names is that of the roster
// they come from.
TEST(WatchNames, JoinsAndLeavesOfARoundAreOneEventWithNamesUpToTheCap) {
  const ServerState before = UpWith({"Rook", "Ivy", "Moss"});
  const ServerState after = UpWith({"Ivy", "Ash", "Elm", "Fir", "Oak", "Yew"});
  const std::vector<nlohmann::json> capped = DetectChanges(&before, after, 2);
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_EQ(capped[0]["event"], "players_changed");
  EXPECT_EQ(capped[0]["joined"], nlohmann::json::array({"Ash", "Elm"}));
  EXPECT_EQ(capped[0]["joined_count"], 5);
  EXPECT_EQ(capped[0]["left"], nlohmann::json::array({"Rook", "Moss"}));
  EXPECT_EQ(capped[0]["left_count"], 2);
  EXPECT_EQ(capped[0]["player_count"], 6);
  EXPECT_EQ(DescribeChange(capped[0]), "Ash, Elm and 3 more joined, Rook and Moss left");
  // A cap of 0 empties both lists but not the counts, and the description then speaks of numbers.
  const std::vector<nlohmann::json> none = DetectChanges(&before, after, 0);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0]["joined"], nlohmann::json::array());
  EXPECT_EQ(none[0]["joined_count"], 5);
  EXPECT_EQ(DescribeChange(none[0]), "5 players joined, 2 players left");
  // No earlier state means the server was not seen before: the event carries the roster itself,
  // here its first 4 names of 6, with the full count beside them.
  const std::vector<nlohmann::json> up = DetectChanges(nullptr, after, 4);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0]["players"], nlohmann::json::array({"Ivy", "Ash", "Elm", "Fir"}));
  EXPECT_EQ(up[0]["player_count"], 6);
  // No cap is given in these two calls, so they use the default of DetectChanges(), which leaves
  // room for the names here.
  EXPECT_EQ(DescribeChange(DetectChanges(&before, UpWith({"Rook", "Ivy", "Moss", "Ash"}))[0]), "Ash joined");
  EXPECT_EQ(DescribeChange(DetectChanges(&before, UpWith({"Ivy"}))[0]), "Rook and Moss left");
}

// A hostile server whose roster of thousands is new on every answer.
ScriptedServer::Answer Flapping(size_t players) {
  // The generator and mutex are held by shared pointers because a std::function copies its lambda
  // and a mutex cannot be copied; copies then also go on with one sequence of names. The fixed
  // seed gives the same names on each run.
  auto random = std::make_shared<std::mt19937>(24);
  auto lock = std::make_shared<std::mutex>();
  return [players, random, lock](const Bytes& request, int) {
    if (!IsStatusQuery(request)) return Bytes();
    std::lock_guard<std::mutex> guard(*lock);
    std::vector<std::string> names;
    for (size_t k = 0; k < players; ++k) {
      // Fifteen letters are the longest name StatusAnswer() keeps whole. With 26^15 possible names
      // a repeat is practically ruled out, so each roster shares no player with the last, which
      // the exact counts of 3000 in the test depend on.
      std::string name(15, 'a');
      for (char& c : name) c = static_cast<char>('a' + (*random)() % 26);
      names.push_back(name);
    }
    return StatusAnswer(0x28, "churn", "map", names);
  };
}

// The server sends about 54 kB of new names a round. What is tested is that the watch writes one
// event for that, not thousands, and that the event's size follows from the cap on names and not
// from the roster.
TEST(WatchProgram, AServerWhoseRosterChurnsWritesOneBoundedLineARound) {
  ScriptedServer flapping(Flapping(3000));
  Child watch({KORVANE_QUERY_PROGRAM, "--timeout", "2", "--retries", "0", "watch", "--interval", "1",
               flapping.Text()});
  const auto lines = [&] { return JsonLinesOf(watch.Out()); };
  // Five lines are one "up" event and at least four changes. Each poll parses the output anew and
  // counts its complete lines.
  ASSERT_TRUE(WaitUntil([&] { return lines().size() >= 5; }, std::chrono::milliseconds(30000)))
      << watch.Out() << watch.Err();
  // The watch has to end by itself with code 0. Output read after this is final, with no line
  // still being written.
  EXPECT_EQ(watch.StopWith(SIGTERM, std::chrono::milliseconds(5000)), 0);
  const std::string out = watch.Out();
  const std::vector<nlohmann::json> events = JsonLinesOf(out);
  // Read after the watch has stopped, so it covers every request behind the lines counted.
  const int answers = flapping.Requests();
  EXPECT_LE(events.size(), static_cast<size_t>(answers)) << "one line an answer at most";
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events[0]["event"], "up");
  // 32 is the default cap, since the command line gives none; the count beside it still tells the
  // full 3000.
  EXPECT_EQ(events[0]["players"].size(), 32u);
  EXPECT_EQ(events[0]["player_count"], 3000);
  for (size_t i = 1; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i]["event"], "players_changed");
    // Both counts are the full roster because no name survives from one answer to the next.
    EXPECT_EQ(events[i]["joined_count"], 3000);
    EXPECT_EQ(events[i]["left_count"], 3000);
    EXPECT_EQ(events[i]["joined"].size(), 32u);
    EXPECT_EQ(events[i]["left"].size(), 32u);
  }
  // Measured in the raw text, because parsed JSON no longer shows a line's length. A name with its
  // quotes and comma takes 18 bytes, so 64 of them are 1152, which leaves over 800 for the other
  // fields.
  size_t longest = 0;
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    longest = std::max(longest, end - start);
  }
  EXPECT_LT(longest, 2000u) << "64 names of 15 letters and the rest of a line";

  // --max-names 0: only the counts.
  Child counted({KORVANE_QUERY_PROGRAM, "--timeout", "2", "--retries", "0", "watch", "--interval", "1",
                 "--max-names", "0", flapping.Text()});
  ASSERT_TRUE(
      WaitUntil([&] { return JsonLinesOf(counted.Out()).size() >= 2; }, std::chrono::milliseconds(30000)))
      << counted.Err();
  EXPECT_EQ(counted.StopWith(SIGTERM, std::chrono::milliseconds(5000)), 0);
  // A new process knows nothing of the first watch, so its first line is again an "up" event and
  // its second is the first change.
  const std::vector<nlohmann::json> countedEvents = JsonLinesOf(counted.Out());
  EXPECT_EQ(countedEvents[0]["players"], nlohmann::json::array());
  EXPECT_EQ(countedEvents[1]["joined"], nlohmann::json::array());
  EXPECT_EQ(countedEvents[1]["joined_count"], 3000);
}

// ---------------------------------------------------------------------
// The command line.

// What the parser says of itself, which the tool never shows.
const char* const kParserWords[] = {"ENUM",
                                    "INT",
                                    "FLOAT",
                                    "TEXT ...",
                                    "REQUIRED",
                                    "Excludes",
                                    "Needs:",
                                    "->",
                                    "in [",
                                    "{",
                                    "Print this help",
                                    "The following",
                                    "is required",
                                    "Expected",
                                    "not in range",
                                    "Could not convert",
                                    "At Most",
                                    "At least",
                                    "excludes",
                                    "FAILED",
                                    "Option Group",
                                    "Display program",
                                    "subcommand",
                                    "Positionals"};

// The search respects case and finds parts of words, so a placeholder such as HINT would fail on
// "INT". "TEXT ..." is banned with its dots while the tool's own TEXT placeholder passes.
void ExpectNoParserWords(const std::string& text) {
  for (const char* words : kParserWords)
    EXPECT_EQ(text.find(words), std::string::npos) << words << " in:\n" << text;
}

// Each case runs the real program, so the limits are checked as a user reads them. A limit changed
// in the program's help without a change here fails, and the message shows the full help text.
TEST(CommandLine, HelpStatesEveryLimitInTheToolsWords) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> parts;  // each limit and default that the help must state
  };
  const Case cases[] = {
      {{"--help"},
       {"Usage: korvane-query [OPTIONS] COMMAND",
        "--timeout SECONDS",
        "above 0 and at most 60 (default 1)",
        "--retries N",
        "0 to 10 (default 2)",
        "1 to 65536 (default 8192",
        "--deadline SECONDS",
        "at most 86400",
        "--summary text|json",
        "--order arrival|input",
        "--format text|json|openmetrics",
        "--codepage N",
        "437 (default)",
        "850",
        "852",
        "866",
        "932",
        "936",
        "1252",
        "64 MB",
        "a million servers",
        "1 to 15 bytes",
        "59 characters",
        "status",
        "find",
        "say",
        "tell",
        "watch",
        "exporter"}},
      {{"status", "--help"}, {"SERVERS...", "-f, --file FILE", "--port N", "1 to 65535", "repeatable"}},
      {{"find", "--help"}, {"korvane-query [OPTIONS] find NAME [SERVERS...]", "1 to 15 bytes"}},
      {{"say", "--help"}, {"TEXT", "at most 59 characters of ISO 8859-1", "--if-enabled"}},
      {{"tell", "--help"}, {"korvane-query [OPTIONS] tell SERVER NAME TEXT", "1 to 15 bytes"}},
      {{"watch", "--help"},
       {"--interval SECONDS", "1 to 86400 (default 30)", "--max-names N", "0 to 3635 (default 32)"}},
      {{"exporter", "--help"},
       {"--listen ADDRESS:PORT", "--min-interval SECONDS", "1 to 86400 (default 10)", "--max-probes N",
        "1 to 256 (default 32)", "--probe-allow CIDR", "--log-level LEVEL", "512 connections"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.arguments));
    const ProgramRun run = RunQuery(c.arguments);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    // Read as one line: a limit may be wrapped.
    const std::string flat = std::regex_replace(run.out, std::regex("\n +"), " ");
    for (const std::string& part : c.parts)
      EXPECT_NE(flat.find(part), std::string::npos) << part << "\n" << run.out;
    ExpectNoParserWords(run.out);
    // Counts bytes up to the newline, without the newline itself.
    for (size_t start = 0, end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
      EXPECT_LE(end - start, 80u) << run.out.substr(start, end - start);
    }
  }
}

// Nearly all cases pair a mistake with an otherwise usable command line and a real server's
// address. A refusal must therefore come before the first request, and the server's counter at the
// end shows whether one slipped out.
TEST(CommandLine, WhatItCannotTakeIsRefusedInItsOwnWords) {
  // A server that never answers, for the command lines that are taken.
  ScriptedServer silent([](const Bytes&, int) { return Bytes(); });
  const std::string s = silent.Text();
  struct Case {
    std::vector<std::string> arguments;
    const char* messagePart;  // empty: taken, and run
  };
  // The numeric cases cover values that a lenient reader would take: a list position in place of a
  // word (--summary 1), a fraction, hex (0x10), and a number out of range. Flags given a value and
  // options given twice are refused as well, so no word is dropped silently.
  const Case cases[] = {
      {{}, "name a command: status, find, say"},
      {{"status", "--bogus", s}, "\"--bogus\" is no option of korvane-query or of status"},
      {{"--summary", "1", "status", s}, "--summary: \"1\" is not text or json"},
      {{"--summary", "0", "status", s}, "--summary: \"0\" is not text or json"},
      {{"--order", "1", "status", s}, "--order: \"1\" is not arrival or input"},
      {{"--format", "2", "status", s}, "--format: \"2\" is not text, json or openmetrics"},
      {{"--format", "yaml", "status", s}, "--format: \"yaml\" is not text, json or openmetrics"},
      {{"--json", "--format", "text", "status", s}, "--json and --format text cannot be used together"},
      {{"--json", "--format", "openmetrics", "status", s},
       "--json and --format openmetrics cannot be used together"},
      {{"--strict", "--legacy", "status", s}, "--strict and --legacy cannot be used together"},
      {{"--format", "openmetrics", "say", "hi", s}, "--format openmetrics is for status"},
      {{"--format", "openmetrics", "tell", s, "Rook", "hi"}, "--format openmetrics is for status"},
      {{"--format", "openmetrics", "find", "Rook", s}, "--format openmetrics is for status"},
      {{"--format", "text", "watch", s}, "watch prints JSON lines"},
      {{"--summary", "json", "watch", s}, "--summary is for status, find, say and tell"},
      {{"--order", "input", "watch", s}, "--order is for status and find"},
      {{"--order", "input", "exporter", "--listen", "127.0.0.1:0"}, "--order is for status and find"},
      {{"--json", "exporter", "--listen", "127.0.0.1:0"}, "the exporter serves its metrics over HTTP"},
      {{"--strict", "tell", s, "Rook", "hi"}, "tell waits for no answer"},
      {{"exporter"}, "exporter needs --listen ADDRESS:PORT"},
      {{"find"}, "find needs NAME"},
      {{"tell", s, "Rook"}, "tell needs TEXT"},
      {{"tell", s, "Rook", "hi", "more"}, "\"more\" is more than korvane-query tell takes"},
      {{"status", "--port"}, "--port needs a value (--port N)"},
      {{"--json=3", "status", s}, "--json takes no value"},
      {{"say", "--if-enabled=no", "hi", s}, "--if-enabled takes no value"},
      {{"--timeout", "1", "--timeout", "2", "status", s}, "--timeout is given more than once"},
      {{"--retries", "1.5", "status", s}, "--retries: \"1.5\" is not a whole number from 0 to 10"},
      {{"--max-in-flight", "0x10", "status", s}, "is not a whole number from 1 to 65536"},
      {{"status", "--port", "70000", s}, "--port: \"70000\" is not a whole number from 1 to 65535"},
      {{"--codepage", "65001", "status", s}, "code page 65001 is not one of the names' code pages (437, 737"},
      {{"--codepage", "cp932", "status", s}, "--codepage: \"cp932\" is not a whole number"},
      {{"watch", "--max-names", "4000", s}, "--max-names: \"4000\" is not a whole number from 0 to 3635"},
      {{"--json", "--format", "json", "--timeout", "0.1", "--retries", "0", "status", s}, ""},
      {{"--summary", "json", "--order", "input", "--codepage", "1252", "--timeout", "0.1", "--retries", "0",
        "status", s},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.arguments));
    const ProgramRun run = RunQuery(c.arguments);
    // An accepted command line asks the silent server and gives up after 0.1 seconds, so it ends
    // with 1 and its standard error is not checked.
    if (*c.messagePart == '\0') {
      EXPECT_EQ(run.exitCode, 1) << "asked, and not answered: " << run.err;
      continue;
    }
    // A refusal has one fixed shape: code 2, nothing on standard output, and a single line on
    // standard error that starts with the tool's name, so scripts can rely on all of it.
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.messagePart), std::string::npos) << run.err;
    // rfind() with position 0 can match at the very start only, which makes this a test for the
    // prefix.
    EXPECT_EQ(run.err.rfind("korvane-query: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "one line: " << run.err;
    ExpectNoParserWords(run.err);
  }
  // Two accepted lines, one server each and no retries: 2 requests. One more would mean that a
  // refused line had still been sent, or that --retries 0 was not obeyed.
  EXPECT_EQ(silent.Requests(), 2) << "only the command lines that were taken asked the server";
}

// ---------------------------------------------------------------------
// The Windows build, under Wine: run by the Wine suite, which names the
// program and Wine in the environment.

struct WindowsProgram {
  std::vector<std::string> command;
  // False unless both environment variables are set; the tests then skip themselves, so the suite
  // still passes on a machine without Wine.
  bool ready = false;
};

WindowsProgram WindowsBuild() {
  const char* wine = std::getenv("KORVANE_WINE");
  const char* program = std::getenv("KORVANE_QUERY_EXE");
  if (wine == nullptr || program == nullptr) return {};
  // Wine comes first because it is the program started; the exe is its first argument.
  return {{wine, program}, true};
}

// What differs between two runs of the same survey however the program was
// built: the times, the round trips and the run's id.
std::string WithoutTimes(std::string text) {
  // Only the varying value is replaced, while its name stays: "rtt_ms":12.5 becomes "rtt_ms":T. A
  // field that one build leaves out still shows as a difference, and so does a run id that is not
  // 16 lowercase hex digits. Static, so that the expressions are compiled once.
  static const std::regex times[] = {
      std::regex("\"(rtt_ms|elapsed_ms)\":[0-9.e+-]+"),
      std::regex("\"(time|started)\":\"[^\"]*\""),
      std::regex("\"run\":\"[0-9a-f]{16}\""),
      std::regex("[0-9]+\\.[0-9]+ (ms|s)\\b"),
      std::regex("(korvane_rtt_seconds\\{[^}]*\\}|korvane_scrape_duration_seconds) [0-9.e+-]+"),
  };
  // Matched with the expressions by position: a new expression needs its placeholder at the same
  // place. $1 puts back the captured name or unit.
  static const char* const kPlaceholders[] = {"\"$1\":T", "\"$1\":\"T\"", "\"run\":\"R\"", "T $1", "$1 T"};
  for (size_t i = 0; i < std::size(times); ++i) text = std::regex_replace(text, times[i], kPlaceholders[i]);
  return text;
}

TEST(WindowsOutput, TheExeWritesTheBytesOfTheLinuxBuild) {
  const WindowsProgram windows = WindowsBuild();
  if (!windows.ready) GTEST_SKIP() << "for the Wine suite: KORVANE_WINE and KORVANE_QUERY_EXE";
  // Names with bytes of 437 above 0x7F, a control character, a quote and
  // a backslash, which each output writes in its own way.
  ScriptedServer up(
      Always(StatusAnswer(0x2A, "say \"hi\"\\", "Jos\x82", {"Rook", "\x8Fngstr\x94m", "bell\x07", "Ivy"})));
  // The list holds one server that answers, one that does not and one entry that is no address, so
  // the comparison covers all three kinds of result.
  ScriptedServer silent([](const Bytes&, int) { return Bytes(); });
  // Input order makes the two outputs comparable: by arrival, the order of results could differ
  // from run to run.
  const std::vector<std::string> survey = {"--timeout", "3", "--retries", "0", "--order", "input"};
  const std::vector<std::string> servers = {up.Text(), silent.Text(), "bad:entry"};
  const std::vector<std::vector<std::string>> outputs = {
      {"--format", "openmetrics"}, {"--json"}, {"--format", "text"}, {"--json", "--summary", "json"}};
  for (const std::vector<std::string>& output : outputs) {
    SCOPED_TRACE(Joined(output));
    std::vector<std::string> arguments = survey;
    arguments.insert(arguments.end(), output.begin(), output.end());
    arguments.push_back("status");
    arguments.insert(arguments.end(), servers.begin(), servers.end());
    // Both at once: each waits out the silent server.
    ProgramRun exe;
    // The thread writes exe and reads arguments by reference, so neither may be touched or go out
    // of scope before the join below. The test's own thread runs the Linux build meanwhile.
    std::thread exeRun([&] { exe = RunWith(windows.command, arguments); });
    const ProgramRun linux = RunQuery(arguments);
    exeRun.join();
    // 1 and not 0, because two of the three entries yield no answer.
    EXPECT_EQ(exe.exitCode, 1) << exe.err;
    EXPECT_EQ(linux.exitCode, 1) << linux.err;
    // A Windows stream in text mode turns each newline into CR LF; the exe's output must not go
    // through one. Checked by itself, since it names the cause more clearly than the comparison
    // that follows.
    EXPECT_EQ(exe.out.find('\r'), std::string::npos) << "no CR in the output";
    EXPECT_EQ(exe.err.find('\r'), std::string::npos) << "nor on stderr";
    EXPECT_EQ(WithoutTimes(exe.out), WithoutTimes(linux.out));
    // Only the output with --summary json has three words, so this picks that case; the other
    // outputs' standard error is not compared.
    if (output.size() == 3) EXPECT_EQ(WithoutTimes(exe.err), WithoutTimes(linux.err)) << "the JSON summary";
    // Two empty outputs would be equal too; this rules that out.
    EXPECT_FALSE(linux.out.empty());
    // The size is tested before output[1] is read, since {"--json"} has one word. The check by
    // promtool is an extra, made where that program is installed.
    if (output.size() > 1 && output[1] == "openmetrics" && access("/usr/bin/promtool", X_OK) == 0) {
      char path[] = "/tmp/korvane-exe-metrics-XXXXXX";
      const int fd = mkstemp(path);
      ASSERT_EQ(write(fd, exe.out.data(), exe.out.size()), static_cast<ssize_t>(exe.out.size()));
      close(fd);
      EXPECT_EQ(
          std::system(("/usr/bin/promtool check metrics <" + std::string(path) + " >/dev/null 2>&1").c_str()),
          0)
          << exe.out;
      unlink(path);
    }
  }
}

// A list as a Windows shell's > writes it: UTF-16 with its mark, CR LF;
// a comment's U+011A is the bytes 1A 01, whose 0x1A a reader in text mode
// takes for the end.
std::string Utf16List(const std::vector<std::string>& lines) {
  // FF FE is U+FEFF with the low byte first, the mark that tells a reader the list is UTF-16
  // little-endian.
  std::string bytes = "\xFF\xFE";
  for (const std::string& line : lines) {
    for (size_t i = 0; i < line.size(); ++i) {
      // Right for ASCII and this one character only: its two UTF-8 bytes become one UTF-16 unit,
      // and the extra step of i skips the second of them. Each ASCII byte is widened with a zero
      // byte, so "o" becomes 6F 00.
      if (line.compare(i, 2, "\xC4\x9A") == 0) {
        bytes += "\x1A\x01";
        ++i;
      } else {
        bytes += line[i];
        bytes += '\0';
      }
    }
    // The length is given because the text holds zeros; taken as a plain literal it would end
    // after the CR.
    bytes += std::string("\r\0\n\0", 4);
  }
  return bytes;
}

TEST(WindowsOutput, AListOnStandardInputIsReadWholeAsFromAFile) {
  const WindowsProgram windows = WindowsBuild();
  if (!windows.ready) GTEST_SKIP() << "for the Wine suite: KORVANE_WINE and KORVANE_QUERY_EXE";
  ScriptedServer first(Always(StatusAnswer(0x28, "one", "map", {"Rook"})));
  ScriptedServer second(Always(StatusAnswer(0x28, "two", "map", {"Ivy"})));
  char path[] = "/tmp/korvane-list-XXXXXX";
  const int fd = mkstemp(path);
  // The comment stands between the two servers on purpose: a reader that stops at its 1A byte
  // still returns the first server and would look right without the second.
  const std::string list = Utf16List({first.Text(), "# \xC4\x9A" "mil's server", second.Text()});
  ASSERT_EQ(write(fd, list.data(), list.size()), static_cast<ssize_t>(list.size()));
  close(fd);
  const std::vector<std::string> arguments = {"--json",  "--order", "input", "--timeout", "3",
                                              "--retries", "0",     "status", "-f",       "-"};
  // Each run opens the file anew as its standard input, so both read it from the start, and it
  // must exist until the second has finished. "-f -" makes the program take its list from there.
  const ProgramRun exe = RunWith(windows.command, arguments, path);
  const ProgramRun linux = RunWith({KORVANE_QUERY_PROGRAM}, arguments, path);
  unlink(path);
  EXPECT_EQ(exe.exitCode, 0) << exe.err;
  const std::vector<nlohmann::json> lines = JsonLinesOf(exe.out);
  // Two lines: the comment gives no result of its own, and neither server is lost.
  ASSERT_EQ(lines.size(), 2u) << exe.out << exe.err;
  EXPECT_EQ(lines[1]["server"], second.Text()) << "the server after the comment";
  EXPECT_EQ(WithoutTimes(exe.out), WithoutTimes(linux.out));
}

TEST(WindowsOutput, NamesInCodePage932AreReadAndSentByTheSystemsConversion) {
  const WindowsProgram windows = WindowsBuild();
  if (!windows.ready) GTEST_SKIP() << "for the Wine suite: KORVANE_WINE and KORVANE_QUERY_EXE";
  ScriptedServer server(Japanese);
  // One server and one command line for both builds, so apart from the times their JSON must
  // agree; the names are also compared with the known UTF-8, in case both builds were wrong alike.
  const std::vector<std::string> status = {"--codepage", "932",    "--timeout", "3",          "--retries",
                                           "0",          "--json", "status",    server.Text()};
  const ProgramRun exe = RunWith(windows.command, status);
  const ProgramRun linux = RunQuery(status);
  EXPECT_EQ(exe.exitCode, 0) << exe.err;
  ASSERT_EQ(JsonLinesOf(exe.out).size(), 1u) << exe.out << exe.err;
  EXPECT_EQ(RosterNames(JsonLinesOf(exe.out)[0]), kPlayersUtf8);
  EXPECT_EQ(WithoutTimes(exe.out), WithoutTimes(linux.out));
  // The name comes from the command line in UTF-16 and goes out in 932.
  const ProgramRun find = RunWith(windows.command, {"--codepage", "932", "--timeout", "3", "--retries", "0",
                                                    "find", kPlayersUtf8[0], server.Text()});
  EXPECT_EQ(find.exitCode, 0) << find.out << find.err;
  // What the server received is looked at, since a name could be displayed rightly and still have
  // been sent in other bytes.
  const std::vector<std::string> finds = Payloads(server.Received(), 4);
  ASSERT_FALSE(finds.empty());
  for (const std::string& payload : finds) EXPECT_EQ(payload, kPlayers932[0]);
  // Characters that Windows would send as look-alikes (a best fit) are
  // refused there too.
  for (const std::vector<std::string>& lookAlike : std::vector<std::vector<std::string>>{
           {"932", "Ren\xC3\xA0"}, {"1252", "\xC4\x80" "da"}, {"866", "Jos\xC3\xA9"}}) {
    SCOPED_TRACE(lookAlike[1]);
    // No timeout is given, as a refused name ends the program before it asks a server.
    const ProgramRun refused =
        RunWith(windows.command, {"--codepage", lookAlike[0], "find", lookAlike[1], server.Text()});
    EXPECT_EQ(refused.exitCode, 2) << refused.err;
    EXPECT_NE(refused.err.find("code page " + lookAlike[0] + ", the names' encoding, cannot carry"),
              std::string::npos)
        << refused.err;
  }
  // The number of lookups must be what it was before the three refusals; a look-alike that was
  // sent would have added at least one.
  EXPECT_EQ(Payloads(server.Received(), 4).size(), finds.size()) << "nothing was sent for them";
}

}  // namespace
