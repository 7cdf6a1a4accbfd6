// korvane-query: what it encodes, how it reads answers (well-formed, cut
// short and malformed), its exchanges with several servers, and the
// program's command line, exit codes and JSON.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "QueryExchange.h"
#include "QueryList.h"
#include "QueryReport.h"
#include "Survey.h"
#include "QueryWire.h"
#include "TextCodec.h"

namespace {

// Builds long inputs from multi-byte letters, where std::string(n, c) can't help because the part
// is more than one char. A count of zero gives an empty text.
std::string Repeated(const std::string& part, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += part;
  return text;
}

// The text goes over byte for byte and no terminating NUL is added, so a packet that needs one
// must spell it out.
Bytes Of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A request without its proof trailer, as a server that predates it reads it.
Bytes BodyOf(const Bytes& request) {
  // The length is checked first, so that the subtraction for the start of the trailer can't reach
  // before the packet. A request then counts as carrying a trailer only when the magic stands
  // exactly kProofTrailerSize bytes before its end; anything else comes back unchanged, which
  // TrailerOf uses as its test.
  if (request.size() >= kExtHeaderSize + kProofTrailerSize &&
      std::memcmp(request.data() + request.size() - kProofTrailerSize, kProofMagic, kProofMagicSize) == 0) {
    // The magic, the cookie and the nonce go together, which leaves exactly the bytes an Encode
    // function made. The fake servers can therefore compare with EncodeStatusQuery() or
    // EncodeFindPlayer() whether or not the tool added a trailer.
    return Bytes(request.begin(), request.end() - kProofTrailerSize);
  }
  return request;
}

// Builds the packet in wire order: 4 header bytes of type 3, the option word, a 64-byte status
// record, then 18 bytes for each roster entry. One entry gives 72 + 18 = 90 bytes, two give 108.
// An empty roster gives 72 bytes, which the decoder refuses. Bytes of the record not set here stay
// zero.
Bytes StatusAnswer(uint32_t optionWord, const std::vector<RosterEntry>& roster) {
  Bytes answer = {0x3A, 0xF1, 0x03, 0x00};
  // Lowest byte first: 0x5A000028 goes out as 28 00 00 5A.
  for (int shift = 0; shift < 32; shift += 8) answer.push_back(static_cast<uint8_t>(optionWord >> shift));
  Bytes status(kStatusRecordSize, 0);
  // Six bytes, so the NUL after the five letters is copied as well and the text ends inside its
  // field.
  std::memcpy(status.data(), "arena", 6);
  // Low byte before high: 34 12 at offset 16 must be reported as 0x1234 under u16_16.
  status[16] = 0x34;
  status[17] = 0x12;
  std::memcpy(status.data() + 18, "dunes", 6);
  // Bytes 04 00 01 00 at offset 48 read little-endian as 0x00010004, the 65540 that the JSON test
  // expects under u32_48. Two nonzero bytes in different places make a wrong byte order or a wrong
  // width show up.
  status[48] = 0x04;
  status[50] = 0x01;
  answer.insert(answer.end(), status.begin(), status.end());
  for (const RosterEntry& entry : roster) {
    // The entry is sent as it lies in memory, so RosterEntry has to have the wire layout: side,
    // object byte and a 16-byte name, 18 bytes with no padding. A field added to the struct would
    // change every answer built here.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&entry);
    answer.insert(answer.end(), bytes, bytes + sizeof entry);
  }
  return answer;
}

RosterEntry Entry(uint8_t side, uint8_t objectByte, const char* name) {
  RosterEntry entry{side, objectByte, {}};
  // strncpy fills the rest of the field with NULs after a short name, so no stray bytes get into
  // the packet. A name of 16 or more characters would be cut to 16 without an end, which the
  // decoder refuses; names given here have to be 15 at most.
  std::strncpy(entry.name, name, sizeof entry.name);
  return entry;
}

// The expected bytes are written out by hand instead of being built with the encoder's own
// constants, so a changed constant fails here. The third byte is the type: 3 status, 4 find, 7
// show a text, 5 the same text with the flag set, 8 a text for one player. Each string ends with a
// NUL, also between the name and the text in type 8.
TEST(QueryWire, RequestsAreTheProtocolsBytes) {
  EXPECT_EQ(EncodeStatusQuery(), (Bytes{0x3A, 0xF1, 0x03, 0x00}));
  EXPECT_EQ(EncodeFindPlayer("Rook"), (Bytes{0x3A, 0xF1, 0x04, 0x00, 'R', 'o', 'o', 'k', 0}));
  EXPECT_EQ(EncodeShowText("hi", false), (Bytes{0x3A, 0xF1, 0x07, 0x00, 'h', 'i', 0}));
  EXPECT_EQ(EncodeShowText("hi", true), (Bytes{0x3A, 0xF1, 0x05, 0x00, 'h', 'i', 0}));
  EXPECT_EQ(EncodeTextForPlayer("Ivy", "go"), (Bytes{0x3A, 0xF1, 0x08, 0x00, 'I', 'v', 'y', 0, 'g', 'o', 0}));
}

// Limits count characters after conversion, not the UTF-8 bytes typed: 15 letters of two bytes
// each are 30 bytes of input but 15 bytes in code page 437, and pass. Names go to code page 437
// and texts to ISO 8859-1, so the same letter has different bytes in the two: an e with an acute
// accent is 0x82 in a name and 0xE9 in a text.
TEST(QueryWire, NamesAndTextsAreCheckedBeforeAnythingIsSent) {
  struct Case {
    const char* what;
    std::function<WireString()> encode;
    std::string bytes;  // empty with an error
    // Part of the message is enough, so the wording around it can change. Null means that encoding
    // must succeed with an empty error; only then is the bytes field compared.
    const char* errorPart;
  };
  // The cases stand in pairs around each limit: 15 and 16 characters for a name, 59 and 60 for a
  // text. An empty name is an error while an empty text is allowed. The overlong form C0 AF would
  // decode to a slash in a lax decoder, and here it must count as no valid letter.
  const Case cases[] = {
      {"a name", [] { return EncodeName("Rook"); }, "Rook", nullptr},
      {"15 characters", [] { return EncodeName("ABCDEFGHIJKLMNO"); }, "ABCDEFGHIJKLMNO", nullptr},
      {"16 characters", [] { return EncodeName("ABCDEFGHIJKLMNOP"); }, "", "at most 15"},
      {"an empty name", [] { return EncodeName(""); }, "", "empty"},
      {"code page 437 letters", [] { return EncodeName("Jos\xC3\xA9 \xC3\x84"); }, "Jos\x82 \x8E", nullptr},
      {"a letter 437 lacks", [] { return EncodeName("\xC3\xB0"); }, "", "code page 437"},
      {"15 two-byte letters", [] { return EncodeName(Repeated("\xC3\xA9", 15)); }, std::string(15, '\x82'),
       nullptr},
      {"16 two-byte letters", [] { return EncodeName(Repeated("\xC3\xA9", 16)); }, "", "at most 15"},
      {"broken UTF-8", [] { return EncodeName("R\xC3"); }, "", "code page 437"},
      {"an overlong form", [] { return EncodeText("\xC0\xAF"); }, "", "ISO 8859-1"},
      {"a text", [] { return EncodeText("caf\xC3\xA9!"); }, "caf\xE9!", nullptr},
      {"59 characters", [] { return EncodeText(std::string(59, 'x')); }, std::string(59, 'x'), nullptr},
      {"60 characters", [] { return EncodeText(std::string(60, 'x')); }, "", "at most 59"},
      {"a euro sign", [] { return EncodeText("5 \xE2\x82\xAC"); }, "", "ISO 8859-1"},
      {"an empty text", [] { return EncodeText(""); }, "", nullptr},
      {"a text with a line feed", [] { return EncodeText("a\nb"); }, "", "control character"},
      {"a text with ESC", [] { return EncodeText("\x1B[31m"); }, "", "control character"},
      {"a text with DEL", [] { return EncodeText("a\x7F"); }, "", "control character"},
      {"a text with a C1 control", [] { return EncodeText("\xC2\x9B"); }, "", "control character"},
      {"a name with a tab", [] { return EncodeName("Ro\tok"); }, "", "control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const WireString result = c.encode();
    if (c.errorPart == nullptr) {
      EXPECT_EQ(result.error, "");
      EXPECT_EQ(result.bytes, c.bytes);
    } else {
      EXPECT_NE(result.error.find(c.errorPart), std::string::npos) << result.error;
    }
  }
}

// The packet has no count of players; the number of entries follows from its length. With two
// entries it is 108 bytes, and (108 - 72) / 18 = 2. The second entry is checked because a wrong
// stride would still read the first one correctly.
TEST(QueryWire, AStatusAnswerIsReadWhole) {
  const Bytes answer = StatusAnswer(0x5A000028, {Entry(0, 7, "Warden"), Entry(1, 9, "Rook")});
  StatusReply reply;
  std::string error;
  ASSERT_TRUE(DecodeStatusReply(answer, &reply, &error)) << error;
  EXPECT_EQ(reply.optionWord, 0x5A000028u);
  EXPECT_EQ(FieldString(reply.status.data(), 16), "arena");
  EXPECT_EQ(reply.status[16], 0x34);
  ASSERT_EQ(reply.roster.size(), 2u);
  EXPECT_EQ(reply.roster[1].side, 1);
  EXPECT_EQ(reply.roster[1].objectByte, 9);
  EXPECT_STREQ(reply.roster[1].name, "Rook");
}

TEST(QueryWire, MalformedAnswersGiveAClearError) {
  const Bytes good = StatusAnswer(0x28, {Entry(0, 7, "Warden")});
  // Two entries are needed for the cut case: 107 bytes are above the minimum of 90, so only the
  // check for whole entries can refuse them. Cutting the answer with one entry would be caught by
  // the minimum instead.
  const Bytes two = StatusAnswer(0x28, {Entry(0, 7, "Warden"), Entry(0, 8, "Ivy")});
  Bytes unterminated = good;
  // Offset 72 is the first roster entry and 2 more skip its side and object byte, so the whole
  // 16-byte name is filled and no NUL is left in it.
  std::memset(unterminated.data() + 72 + 2, 'x', 16);
  Bytes wrongType = good;
  // Byte 2 is the packet type. Everything else stays a correct status answer, so only the type
  // check can refuse it.
  wrongType[2] = 6;
  // A player answer is 4 header bytes, a side, an object byte and 16 bytes of text, 22 in all.
  // Unlike a roster name, its text may use the whole field.
  Bytes found = {0x3A, 0xF1, 0x06, 0x00, 1, 9};
  found.resize(22, 'T');  // the text fills its field without a NUL: allowed
  struct Case {
    const char* what;
    Bytes answer;
    bool status;            // a status answer, else a player answer
    const char* errorPart;  // null: well-formed
  };
  // Each malformed packet breaks one rule and expects the message for that rule. The last case has
  // both the wrong type and the wrong length for a player answer, 90 bytes instead of 22, and must
  // be reported by its type, so the type has to be looked at before the length.
  const Case cases[] = {
      {"status, well-formed", good, true, nullptr},
      {"status, cut in the roster", Bytes(two.begin(), two.end() - 1), true, "not 72 + 18"},
      {"status, one byte extra",
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }(),
       true, "not 72 + 18"},
      {"status, no roster", Bytes(good.begin(), good.begin() + 72), true, "at least 90"},
      {"status, only a header", Bytes(good.begin(), good.begin() + 4), true, "at least 90"},
      {"status, a name without its end", unterminated, true, "without its end"},
      {"status, wrong type", wrongType, true, "type 6, not 3"},
      {"not an extension packet", Of("hello, this is no answer"), true, "not an extension packet"},
      {"empty", {}, true, "not an extension packet"},
      {"player, well-formed", found, false, nullptr},
      {"player, 21 bytes", Bytes(found.begin(), found.end() - 1), false, "not 22"},
      {"player, 23 bytes",
       [&] {
         Bytes b = found;
         b.push_back(0);
         return b;
       }(),
       false, "not 22"},
      {"player, wrong type", good, false, "type 3, not 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    StatusReply status;
    PlayerFoundReply player;
    // The flag chooses the decoder, not the type in the packet: that is how a status answer gets
    // to the player decoder in the last case.
    const bool ok = c.status ? DecodeStatusReply(c.answer, &status, &error)
                             : DecodePlayerFound(c.answer, &player, &error);
    EXPECT_EQ(ok, c.errorPart == nullptr);
    if (c.errorPart != nullptr) EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
  }
  PlayerFoundReply player;
  std::string error;
  ASSERT_TRUE(DecodePlayerFound(found, &player, &error));
  // All 16 characters must come back, so the reader has to stop at the end of the field as well as
  // at a NUL.
  EXPECT_EQ(player.text, std::string(16, 'T'));
}

// Both converters turn each byte into a printable character or a question mark. 0x82 is an
// accented letter in code page 437, while ESC becomes a question mark and leaves "[2J" as harmless
// letters. 0x85 is a control in ISO 8859-1 and is replaced there. 0xFF and 0xDB become a no-break
// space and a full block, so the upper half of the code page is mapped too.
TEST(QueryText, ServerBytesPrintSafely) {
  EXPECT_EQ(CodePage437ToUtf8("Jos\x82\x1B[2J"), "Jos\xC3\xA9?[2J");
  EXPECT_EQ(Latin1ToUtf8("caf\xE9\x85"), "caf\xC3\xA9?");
  EXPECT_EQ(CodePage437ToUtf8("\xFF\xDB"), "\xC2\xA0\xE2\x96\x88");
}

// Valid UTF-8 letters pass through unchanged and only controls and broken bytes are written as
// \xNN. A control above 0x7F is shown by its code point, so the two bytes C2 9B become the single
// \x9B, while bytes that form no character, such as FF FE, are escaped one by one.
TEST(QueryText, WhatTheUserTypedIsEchoedWithControlsEscaped) {
  struct Case {
    const char* typed;
    const char* echoed;
  };
  const Case cases[] = {
      {"plain:27015", "plain:27015"},  {"caf\xC3\xA9", "caf\xC3\xA9"}, {"\x1B[2J", "\\x1B[2J"},
      {"bell\x07", "bell\\x07"},       {"del\x7F", "del\\x7F"},        {"c1 \xC2\x9B", "c1 \\x9B"},
      {"broken \xC3", "broken \\xC3"}, {"\xFF\xFE", "\\xFF\\xFE"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeForTerminal(c.typed), c.echoed) << c.typed;
}

// The same conversion serves two outputs. JSON needs the exact value, so Keep turns byte 0x85 into
// the code point U+0085, two bytes in UTF-8, and leaves the escaping to the JSON writer. The text
// output has no escapes to fall back on and takes Replace.
TEST(QueryText, JsonKeepsControlsThatTheTextReplaces) {
  EXPECT_EQ(CodePage437ToUtf8("a\x01\x1B", Controls::Keep), "a\x01\x1B");
  EXPECT_EQ(CodePage437ToUtf8("a\x01\x1B", Controls::Replace), "a??");
  EXPECT_EQ(Latin1ToUtf8("\x85", Controls::Keep), "\xC2\x85");
  EXPECT_EQ(Latin1ToUtf8("\x85", Controls::Replace), "?");
}

TEST(QueryList, EntriesComeWithTheirFileAndLine) {
  struct Case {
    const char* what;
    std::string content;
    std::vector<std::pair<std::string, std::string>> entries;  // text, origin
  };
  const Case cases[] = {
      {"one a line", "10.0.0.1:5\n10.0.0.2:6\n", {{"10.0.0.1:5", "l:1"}, {"10.0.0.2:6", "l:2"}}},
      {"no final line end", "10.0.0.1:5", {{"10.0.0.1:5", "l:1"}}},
      {"blank lines and comments",
       "# servers\n\n   \n10.0.0.1:5  # the first\n#10.0.0.9:5\n10.0.0.2\n",
       {{"10.0.0.1:5", "l:4"}, {"10.0.0.2", "l:6"}}},
      {"game_ip.txt with CR LF",
       "192.0.2.10\r\n198.51.100.20\r\n",
       {{"192.0.2.10", "l:1"}, {"198.51.100.20", "l:2"}}},
      {"commas and spaces",
       "10.0.0.1, 10.0.0.2,,10.0.0.3\t10.0.0.4",
       {{"10.0.0.1", "l:1"}, {"10.0.0.2", "l:1"}, {"10.0.0.3", "l:1"}, {"10.0.0.4", "l:1"}}},
      {"only comments", "# nothing\n#\n", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ListEntry> entries;
    SplitServerList(c.content, "l", &entries);
    // An ASSERT, because the loop below indexes both lists by the same i and would read past the
    // shorter one.
    ASSERT_EQ(entries.size(), c.entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].text, c.entries[i].first);
      EXPECT_EQ(entries[i].origin, c.entries[i].second);
    }
  }
}

TEST(QueryNet, EndpointsAreParsedOrRefused) {
  Endpoint endpoint;
  std::string error;
  ASSERT_TRUE(ParseEndpoint("127.0.0.1:27015", &endpoint, &error)) << error;
  EXPECT_EQ(endpoint.address, 0x7F000001u);
  EXPECT_EQ(endpoint.port, 27015);
  EXPECT_EQ(EndpointText(endpoint), "127.0.0.1:27015");
  ASSERT_TRUE(ParseEndpoint("localhost:1", &endpoint, &error)) << error;
  ASSERT_TRUE(ParseEndpoint("10.1.2.3", &endpoint, &error, 27015)) << error;
  EXPECT_EQ(EndpointText(endpoint), "10.1.2.3:27015");
  ASSERT_TRUE(ParseEndpoint("10.1.2.3:99", &endpoint, &error, 27015)) << error;
  EXPECT_EQ(endpoint.port, 99) << "a port written wins over the default";
  // The ports here stand on both sides of the valid range (0, 65536, -5), have letters after the
  // digits or are missing; the hosts have an octet above 255, spaces or an empty label. Each must
  // give false and a message.
  for (const char* bad :
       {"127.0.0.1", "127.0.0.1:", ":27015", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:12x",
        "127.0.0.1:-5", "300.1.1.1:5", "no such host:5", "bad..name:5", "127.0.0.1:999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseEndpoint(bad, &endpoint, &error));
    EXPECT_FALSE(error.empty());
  }
}

// One datagram a fake server sends for a request: after a delay, and from
// its own socket or from another one (a stray to the tool).
struct Reply {
  Bytes bytes;
  int delayMs = 0;
  bool fromOtherSocket = false;
};

int LoopbackSocket(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is still 0, so the system picks a free one; getsockname is needed to
  // learn which.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

// A port that no one else can be given and where nothing is taken: a
// socket holds it, connected to itself, so datagrams from anyone else find
// no socket and the system answers each with a port unreachable. Close
// the descriptor when done.
int ClosedPort(uint16_t* port) {
  const int fd = LoopbackSocket(port);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  self.sin_port = htons(*port);
  connect(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
  return fd;
}

// The source port of the request a fake server is answering (on its thread).
thread_local uint16_t requestFrom = 0;

// A server on the loopback address that answers as told, and counts how
// many requests it had to handle at once.
class FakeServer {
 public:
  using Answer = std::function<Bytes(const Bytes& request, int number)>;
  using Replies = std::function<std::vector<Reply>(const Bytes& request, int number)>;

  // Lets a test give just the bytes to send back: empty bytes mean that the request goes
  // unanswered, others become one reply sent at once from the server's own socket.
  explicit FakeServer(Answer answer)
      : FakeServer(Replies([answer](const Bytes& request, int number) {
          const Bytes bytes = answer(request, number);
          return bytes.empty() ? std::vector<Reply>() : std::vector<Reply>{Reply{bytes}};
        })) {}
  // The socket is bound before the constructor returns, so Where() is valid at once and a request
  // sent before the thread gets going waits in the socket's queue. The callback runs on the
  // server's thread: whatever it captures by reference has to be declared before the server, and
  // be atomic or locked if the test reads it too.
  explicit FakeServer(Replies replies) : replies_(std::move(replies)) {
    fd_ = LoopbackSocket(&port_);
    uint16_t otherPort = 0;
    otherFd_ = LoopbackSocket(&otherPort);
    // recvfrom gives up after 50 ms, so that a server nobody asks still looks at stop_ and the
    // destructor doesn't wait forever.
    timeval timeout{0, 50000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    thread_ = std::thread([this] { Serve(); });
  }
  // The thread is joined before the sockets are closed; otherwise it could still receive or send
  // on a descriptor number that the system has given to something else.
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
    close(otherFd_);
  }

  Endpoint Where() const { return Endpoint{0x7F000001u, port_}; }
  std::string Text() const { return EndpointText(Where()); }
  int Requests() const { return requests_; }

 private:
  // Handles one request at a time. While a callback or a reply's delay sleeps, later requests wait
  // in the socket's queue, so a slow answer also puts off the ones after it.
  void Serve() {
    while (!stop_) {
      uint8_t buffer[2048];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t count =
          recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      // A negative count here is mostly the 50 ms timeout; going round again checks stop_.
      if (count < 0) continue;
      // Set before the callback is called and on the same thread, so a callback can read the
      // source port of its request without a lock. Validating() makes its cookie from it.
      requestFrom = ntohs(from.sin_port);
      // The counter goes up before the callback runs, so the first request has number 1 and
      // Requests() already includes one whose answer is still being made. The delays add up: each
      // is slept after the previous reply went out.
      for (const Reply& reply : replies_(Bytes(buffer, buffer + count), ++requests_)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
        sendto(reply.fromOtherSocket ? otherFd_ : fd_, reply.bytes.data(), reply.bytes.size(), 0,
               reinterpret_cast<sockaddr*>(&from), length);
      }
    }
  }

  Replies replies_;
  int fd_ = -1;
  int otherFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

Exchange ExchangeWith(const Endpoint& server) {
  Exchange exchange;
  exchange.server = server;
  return exchange;
}

// The number of tries is retries + 1, so Timing(150, 2) gives a silent server up after 3 * 150 =
// 450 ms.
ExchangeTiming Timing(int timeoutMs, int retries, int maxInFlight = kDefaultMaxInFlight) {
  ExchangeTiming timing;
  timing.timeoutMs = timeoutMs;
  timing.retries = retries;
  timing.maxInFlight = maxInFlight;
  return timing;
}

// Runs the exchanges inside the test process and writes the outcome into the vector that was
// passed. Each call gets a new ExchangeMemory, so nothing learned about a server in one call
// reaches the next.
ExchangeTotals Ask(std::vector<Exchange>& exchanges, const ExchangeTiming& timing,
                   const ExchangeFinished& finished = {}) {
  ExchangeMemory memory(false);
  return RunExchanges(memory, exchanges, AnswerKind::Status, EncodeStatusQuery(), timing, finished);
}

// The silent server is listed first and the prompt one last, so a tool that worked through the
// list in order would reach the prompt one only after 450 ms, and the late one would add its two
// lost tries on top.
TEST(QueryExchange, ServersAreAskedAtOnceRetriedAndGivenUp) {
  const Bytes status = StatusAnswer(0x28, {Entry(0, 1, "A")});
  FakeServer prompt([&](const Bytes&, int) { return status; });
  FakeServer late(
      [&](const Bytes&, int number) { return number < 3 ? Bytes() : status; });  // answers the third try
  FakeServer silent([](const Bytes&, int) { return Bytes(); });
  std::vector<Exchange> exchanges = {ExchangeWith(silent.Where()), ExchangeWith(late.Where()),
                                     ExchangeWith(prompt.Where())};
  const auto start = std::chrono::steady_clock::now();
  Ask(exchanges, Timing(150, 2));
  const double elapsed =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  EXPECT_FALSE(exchanges[0].answered);
  EXPECT_EQ(exchanges[0].attempts, 3);
  EXPECT_TRUE(exchanges[1].answered);
  EXPECT_EQ(exchanges[1].attempts, 3);
  EXPECT_EQ(exchanges[1].answer, status);
  EXPECT_FALSE(exchanges[1].echoed);
  EXPECT_TRUE(exchanges[2].answered);
  EXPECT_EQ(exchanges[2].attempts, 1);
  EXPECT_LT(exchanges[2].roundTripMs, 150);
  // All at once: three tries of 150 ms, not three servers one after the other.
  EXPECT_GE(elapsed, 450 - 10);
  EXPECT_LT(elapsed, 900);
  EXPECT_EQ(silent.Requests(), 3);
}

TEST(QueryExchange, AServerHasOneTryOutstandingAtATime) {
  std::atomic<int> inFlight{0};
  std::atomic<int> most{0};
  // Answers the third try only, each after 60 ms of thought: a second try
  // sent before the first timed out would overlap it.
  FakeServer server([&](const Bytes&, int number) {
    most = std::max(most.load(), ++inFlight);
    // 60 ms is less than the timeout of 100 ms, so the server has finished with one try before the
    // next is due, and the answer to the third arrives within its own time.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    --inFlight;
    return number == 3 ? StatusAnswer(0x28, {Entry(0, 1, "A")}) : Bytes();
  });
  std::vector<Exchange> exchanges = {ExchangeWith(server.Where())};
  ExchangeTiming timing = Timing(100, 2);
  timing.validation = Validation::Legacy;
  Ask(exchanges, timing);
  EXPECT_TRUE(exchanges[0].answered);
  EXPECT_EQ(server.Requests(), 3);
  EXPECT_EQ(most.load(), 1);
}

// Twelve servers that each take 40 ms are asked three at a time, so the run needs about four
// rounds. The limit is measured twice: by the servers, which count how many of them are busy, and
// by the tool's own totals.
TEST(QueryExchange, NoMoreServersThanTheLimitAreWaitedForAtOnce) {
  std::atomic<int> inFlight{0};
  std::atomic<int> most{0};
  const Bytes status = StatusAnswer(0x28, {Entry(0, 1, "A")});
  // Declared after the counters and the status bytes its callbacks refer to, so it is destroyed
  // first and all server threads have ended before those go away.
  std::vector<std::unique_ptr<FakeServer>> servers;
  for (int i = 0; i < 12; ++i) {
    servers.push_back(std::make_unique<FakeServer>(FakeServer::Answer([&](const Bytes&, int) {
      int now = ++inFlight;
      // Raises the maximum without a lock, as each server has its own thread. When another thread
      // changed the value first, compare_exchange_weak loads it into seen and the loop compares
      // again; it ends once the stored value is at least now.
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      --inFlight;  // before the answer leaves: the next request may come at once
      return status;
    })));
  }
  std::vector<Exchange> exchanges;
  for (const auto& server : servers) exchanges.push_back(ExchangeWith(server->Where()));
  std::vector<size_t> order;
  const ExchangeTotals totals = Ask(exchanges, Timing(2000, 0, 3), [&](size_t index) { order.push_back(index); });
  for (const Exchange& exchange : exchanges) EXPECT_TRUE(exchange.answered);
  EXPECT_LE(most.load(), 3);
  EXPECT_LE(totals.mostInFlight, 3);
  EXPECT_GE(most.load(), 2) << "the limit is a limit, not one at a time";
  EXPECT_EQ(order.size(), exchanges.size()) << "each exchange is reported once";
}

// Servers on sockets of their own on the loopback address, all served by
// one thread that looks every 20 ms and answers at most carried of the
// requests that came since, picked at random; the others are dropped. A
// path that loses whatever is sent past what it carries, first tries and
// retries alike.
class NarrowPath {
 public:
  NarrowPath(int servers, size_t carried) : carried_(carried) {
    for (int i = 0; i < servers; ++i) {
      uint16_t port = 0;
      const int fd = LoopbackSocket(&port);
      // Nonblocking, because Serve() reads each socket until it is empty; a blocking read would
      // hang on the first one with nothing left.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      polled_.push_back({fd, POLLIN, 0});
      servers_.push_back(Endpoint{0x7F000001u, port});
    }
    thread_ = std::thread([this] { Serve(); });
  }
  // The same order as in FakeServer: stop, join, then close, so that the thread is done with the
  // descriptors.
  ~NarrowPath() {
    stop_ = true;
    thread_.join();
    for (const pollfd& entry : polled_) close(entry.fd);
  }
  const std::vector<Endpoint>& Servers() const { return servers_; }
  int Dropped() const { return dropped_; }

 private:
  // The socket is kept with the sender, since the answer has to leave from the port that was asked
  // or the tool would take it for a stray.
  struct Request {
    int fd;
    sockaddr_in from;
  };

  void Serve() {
    const Bytes answer = StatusAnswer(0x28, {Entry(0, 1, "A")});
    std::vector<Request> came;
    // A fixed seed gives the same sequence of random numbers in every run; how many requests come
    // in each round still depends on timing.
    std::mt19937 pick(25);
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // With a timeout of 0, poll only marks which sockets have something to read. The pace comes
      // from the sleep above it.
      poll(polled_.data(), polled_.size(), 0);
      came.clear();
      for (const pollfd& entry : polled_) {
        if ((entry.revents & POLLIN) == 0) continue;
        uint8_t buffer[512];
        Request request{entry.fd, {}};
        // recvfrom overwrites the length with the size of the address it stored, so it is set
        // again before each further read.
        socklen_t length = sizeof request.from;
        while (recvfrom(entry.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&request.from), &length) >=
               0) {
          came.push_back(request);
          length = sizeof request.from;
        }
      }
      // After the shuffle the first carried_ requests are answered and the rest dropped, so the
      // loss doesn't always hit the servers at the end of the list. With 80 requests and a path of
      // 8, 8 get an answer and 72 are lost.
      std::shuffle(came.begin(), came.end(), pick);
      for (size_t i = 0; i < came.size(); ++i) {
        if (i >= carried_) {
          ++dropped_;
          continue;
        }
        sendto(came[i].fd, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&came[i].from),
               sizeof came[i].from);
      }
    }
  }

  size_t carried_;
  std::vector<pollfd> polled_;
  std::vector<Endpoint> servers_;
  std::atomic<bool> stop_{false};
  std::atomic<int> dropped_{0};
  std::thread thread_;
};

TEST(QueryExchange, TheWindowShrinksUnderLossToItsFloorAndTheFloorIsWithinTheLimit) {
  // A path that carries fewer requests at once than the window sends: the
  // window shrinks from its start, never below 64, and never above a
  // --max-in-flight smaller than that.
  struct Case {
    const char* what;
    size_t carried;  // requests every 20 ms
    int maxInFlight;
    // Compared with leastWindow, the smallest window of the run: at most this value and at least
    // the next one. Where both are equal, as in the last two cases, the window must reach exactly
    // that size: the floor, or the limit of 16 when that is lower.
    int leastAtMost;   // the window shrank this far at least
    int leastAtLeast;  // and no further
  };
  const Case cases[] = {
      {"a path of 40", 40, 400, 300, kMinimumInFlight},
      {"a path narrower than the floor", 8, 80, kMinimumInFlight, kMinimumInFlight},
      {"a limit below the floor", 6, 16, 16, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each server has a socket of its own, so the test process needs room for more than 1500 open
    // descriptors.
    NarrowPath farm(1500, c.carried);
    std::vector<Exchange> exchanges;
    for (const Endpoint& server : farm.Servers()) exchanges.push_back(ExchangeWith(server));
    // Twenty retries keep requests coming long after the first losses, so the window meets loss
    // again and again and has time to reach its floor.
    ExchangeTiming timing = Timing(300, 20, c.maxInFlight);
    timing.validation = Validation::Legacy;
    // Ends each case after 3 s. At 8 requests every 20 ms the path carries 400 a second, 1200 in
    // that time and fewer than the 1500 servers, so the test doesn't expect all of them to have
    // answered.
    timing.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(3000);
    const ExchangeTotals totals = Ask(exchanges, timing);
    EXPECT_GT(farm.Dropped(), 0) << "the path was overrun";
    EXPECT_LE(totals.leastWindow, c.leastAtMost);
    EXPECT_GE(totals.leastWindow, c.leastAtLeast);
    EXPECT_LE(totals.mostInFlight, c.maxInFlight);
  }
}

// A receive buffer shorter than a datagram gets only its start. A cut answer would then fail the
// check for whole roster entries and be counted as bad, so the size and the count of bad datagrams
// are both checked.
TEST(QueryExchange, AnAnswerOfTheLargestSizeIsReadWhole) {
  // 72 + 18 * 3635 = 65,502 bytes, within the 65,507 of one datagram.
  std::vector<RosterEntry> roster;
  for (int i = 0; i < 3635; ++i) roster.push_back(Entry(static_cast<uint8_t>(i % 2), 1, "P"));
  const Bytes status = StatusAnswer(0x28, roster);
  FakeServer server([&](const Bytes&, int) { return status; });
  std::vector<Exchange> exchanges = {ExchangeWith(server.Where())};
  Ask(exchanges, Timing(2000, 0));
  ASSERT_TRUE(exchanges[0].answered) << exchanges[0].badReason;
  EXPECT_EQ(exchanges[0].answer.size(), 65502u);
  EXPECT_EQ(exchanges[0].badDatagrams, 0);
}

// The program itself, as scripts run it.
struct ProgramRun {
  // Stays -1 when the process did not exit by itself, which no test expects, so a crash can't be
  // mistaken for an exit code.
  int exitCode = -1;
  std::string out;
  std::string err;
};

// A file of the test's own, removed when it goes.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    // A writable array, not a pointer to a literal: mkstemp puts the real name in place of the
    // X's, and that name is kept as the path.
    char path[] = "/tmp/korvane-query-list-XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) {
      const ssize_t written = write(fd, content.data(), content.size());
      EXPECT_EQ(written, static_cast<ssize_t>(content.size()));
      close(fd);
    }
    path_ = path;
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Runs the program through the shell and waits for it to end. Standard output comes through the
// pipe. Standard error goes to a file, as popen offers one stream only, and a file can't fill up
// and block the program while the pipe is being read. Standard input is a file with the given
// text, so "-f -" sees its end at once when the input is empty.
ProgramRun RunQuery(const std::vector<std::string>& arguments, const std::string& input = "") {
  const TempFile stdinFile(input);
  std::string command = KORVANE_QUERY_PROGRAM;
  for (const std::string& argument : arguments) {
    std::string quoted = "'";
    // Inside single quotes the shell takes everything literally except the quote itself, which is
    // written by closing, escaping and opening again: it's becomes 'it'\''s'. ESC, line feeds and
    // broken UTF-8 thus reach the program as they are. A NUL can't be passed, since the command is
    // handed over as a C string.
    for (char c : argument) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += " " + quoted + "'";
  }
  char errPath[] = "/tmp/korvane-query-err-XXXXXX";
  const int errFile = mkstemp(errPath);
  // Only the name is needed; the shell opens the file itself through the redirection.
  close(errFile);
  command += std::string(" 2>") + errPath + " <" + stdinFile.Path();
  ProgramRun run;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  size_t count;
  while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, count);
  // pclose waits for the shell and gives its wait status, which has to be taken apart to get the
  // exit code.
  const int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  FILE* err = std::fopen(errPath, "r");
  while ((count = fread(buffer, 1, sizeof buffer, err)) > 0) run.err.append(buffer, count);
  std::fclose(err);
  unlink(errPath);
  return run;
}

// Parses each line on its own. A line that isn't JSON makes parse throw, which fails the test that
// called. Empty output gives no lines.
std::vector<nlohmann::json> JsonLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  size_t start = 0;
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(nlohmann::json::parse(out.substr(start, end - start)));
  }
  // start stands just after the last line feed, so it equals the size only if nothing follows
  // that.
  EXPECT_EQ(start, out.size()) << "every line ends whole";
  return lines;
}

// Side 1, object byte 9 and the text "host", padded with NULs to the given size. 22 is the correct
// one; the tests ask for 21 and 23 to get answers that are one byte short or long.
Bytes PlayerFoundAnswer(size_t size) {
  Bytes found = {0x3A, 0xF1, 0x06, 0x00, 1, 9, 'h', 'o', 's', 't', 0};
  found.resize(size, 0);
  return found;
}

// Servers that answer status queries at once.
FakeServer::Answer Answering(const char* player = "Rook") {
  // Ignores the trailer and adds no echo, as a server without address validation does. A request
  // other than status gets nothing back. The name is captured as a pointer, so it has to live as
  // long as the server; the callers use literals.
  return [player](const Bytes& request, int) {
    return BodyOf(request) == EncodeStatusQuery() ? StatusAnswer(0x28, {Entry(1, 9, player)}) : Bytes();
  };
}

// Servers that answer every request with a status answer, delayMs late.
FakeServer::Replies AnsweringAfter(int delayMs) {
  const Bytes status = StatusAnswer(0x28, {Entry(1, 9, "Rook")});
  return [status, delayMs](const Bytes&, int) { return std::vector<Reply>{{status, delayMs}}; };
}

// Exit code 2 is kept for a command line that can't be run, apart from 1 for a run in which
// something failed. Standard output must stay empty, so a script that reads results gets none from
// a refused call.
TEST(QueryProgram, BadUsageIsRefusedWithAMessageAndExitCode2) {
  struct Case {
    std::vector<std::string> arguments;
    const char* messagePart;
  };
  // The bad numbers cover the different ways to be wrong: zero, negative, not finite, too large
  // for a double (1e400) and digits followed by a letter. Arguments with an escape sequence expect
  // it back as \x1B, since the message repeats what was typed.
  const Case cases[] = {
      {{}, "name a command: status, find, say"},
      {{"status"}, "no servers"},
      {{"status", "-f", "/nonexistent/list.txt"}, "cannot be opened"},
      {{"frobnicate", "127.0.0.1:5"}, "unknown command \"frobnicate\""},
      {{"fr\x1B[2Job", "127.0.0.1:5"}, "unknown command \"fr\\x1B[2Job\""},
      {{"find", "ABCDEFGHIJKLMNOP", "127.0.0.1:5"}, "at most 15"},
      {{"find", "Jos\xC3\xB0", "127.0.0.1:5"}, "code page 437"},
      {{"find", "Ro\x07ok", "127.0.0.1:5"}, "control character"},
      {{"say", std::string(60, 'x'), "127.0.0.1:5"}, "at most 59"},
      {{"say", "\xE2\x82\xAC", "127.0.0.1:5"}, "ISO 8859-1"},
      {{"say", "line one\nline two", "127.0.0.1:5"}, "control character"},
      {{"say", "\x1B[2Jcleared", "127.0.0.1:5"}, "control character"},
      {{"say", "tab\there", "127.0.0.1:5"}, "control character"},
      {{"say", "next line \xC2\x85", "127.0.0.1:5"}, "control character"},
      {{"tell", "127.0.0.1:5", "Rook"}, "tell needs TEXT"},
      {{"tell", "127.0.0.1:5", "Rook", "bell\x07"}, "control character"},
      {{"status", "127.0.0.1:5", "--timeout", "0"}, "timeout"},
      {{"status", "127.0.0.1:5", "--timeout", "nan"}, "timeout"},
      {{"status", "127.0.0.1:5", "--timeout", "inf"}, "timeout"},
      {{"status", "127.0.0.1:5", "--timeout", "-1"}, "timeout"},
      {{"status", "127.0.0.1:5", "--timeout", "1e400"}, "timeout"},
      {{"status", "127.0.0.1:5", "--timeout", "0.5s"}, "timeout"},
      {{"status", "127.0.0.1:5", "--deadline", "nan"}, "deadline"},
      {{"status", "127.0.0.1:5", "--deadline", "-inf"}, "deadline"},
      {{"status", "127.0.0.1:5", "--deadline", "0"}, "deadline"},
      {{"status", "127.0.0.1:5", "--timeout", "\x1B]0;title\x07"}, "\\x1B]0;title\\x07"},
      {{"status", "127.0.0.1:5", "--retries", "-1"}, "retries"},
      {{"status", "127.0.0.1:5", "--max-in-flight", "0"}, "max-in-flight"},
      {{"status", "127.0.0.1:5", "--order", "random"}, "order"},
      {{"status", "127.0.0.1", "--port", "70000"}, "port"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& argument : c.arguments) joined += argument + " ";
    SCOPED_TRACE(joined);
    const ProgramRun run = RunQuery(c.arguments);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find(c.messagePart), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    // Nothing of the arguments reaches the terminal raw.
    for (char byte : run.err) {
      EXPECT_TRUE(byte == '\n' || static_cast<unsigned char>(byte) >= 0x20) << run.err;
    }
  }
}

TEST(QueryProgram, StatusOfSeveralServersInTheGivenOrder) {
  FakeServer answering(Answering());
  FakeServer silent([](const Bytes&, int) { return Bytes(); });
  // The header is right but only two bytes follow, so the datagram passes as a status answer by
  // its type and fails by its length.
  FakeServer broken([](const Bytes&, int) { return Bytes{0x3A, 0xF1, 0x03, 0x00, 1, 2}; });

  // One retry gives two tries of 0.2 s. The order of the input fixes which line belongs to which
  // server; by arrival the answering one would come first.
  const ProgramRun run = RunQuery({"--json", "--timeout", "0.2", "--retries", "1", "--order", "input",
                                   "status", silent.Text(), answering.Text(), broken.Text()});
  EXPECT_EQ(run.exitCode, 1) << "some did not answer";
  const std::vector<nlohmann::json> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  EXPECT_EQ(lines[0]["server"], silent.Text());
  EXPECT_EQ(lines[0]["answered"], false);
  EXPECT_EQ(lines[0]["attempts"], 2);
  EXPECT_TRUE(lines[0].contains("error"));

  const nlohmann::json& good = lines[1];
  EXPECT_EQ(good["server"], answering.Text());
  EXPECT_EQ(good["answered"], true);
  EXPECT_TRUE(good["rtt_ms"].is_number());
  // 0x28 has bits 3 and 5 set and no others, so two of the options checked below are on and the
  // third is off.
  EXPECT_EQ(good["options"]["word"], 0x28);
  EXPECT_EQ(good["options"]["MOUSE_KEYBOARD_ROLL"], true);
  EXPECT_EQ(good["options"]["AUTO_SHIELD"], false);
  EXPECT_EQ(good["options"]["EXTENSION_MESSAGES"], true);
  EXPECT_EQ(good["status"]["text_0"], "arena");
  EXPECT_EQ(good["status"]["u16_16"], 0x1234);
  EXPECT_EQ(good["status"]["text_18"], "dunes");
  EXPECT_EQ(good["status"]["u32_48"], 65540);
  // Counts the fields of the status record in the JSON, so one that is dropped or added is noticed
  // even if none of the lines above name it.
  EXPECT_EQ(good["status"].size(), 19u);
  EXPECT_EQ(good["roster"], nlohmann::json::parse(R"([{"side":1,"object_byte":9,"name":"Rook"}])"));

  // Only bad datagrams came: the server is waited for to the end, then
  // reported with the reason.
  EXPECT_EQ(lines[2]["answered"], false);
  EXPECT_EQ(lines[2]["result"], "bad answer");
  EXPECT_EQ(lines[2]["attempts"], 2);
  // Each of the two tries brought one short datagram. Neither ended its try early, as the attempts
  // above show.
  EXPECT_EQ(lines[2]["bad_datagrams"], 2);
  EXPECT_NE(lines[2]["error"].get<std::string>().find("at least 90"), std::string::npos);

  const ProgramRun only = RunQuery({"status", answering.Text()});
  EXPECT_EQ(only.exitCode, 0);
  EXPECT_NE(only.out.find("MOUSE_KEYBOARD_ROLL on"), std::string::npos) << only.out;
  EXPECT_NE(only.out.find("Rook"), std::string::npos);
}

TEST(QueryProgram, FindSayAndTell) {
  Bytes lastText;
  std::mutex lock;
  // The callback answers a find for Rook and records any other request. It runs on the server's
  // thread while the test reads lastText, hence the lock.
  FakeServer server([&](const Bytes& request, int) {
    if (BodyOf(request) == EncodeFindPlayer("Rook")) return PlayerFoundAnswer(22);
    std::lock_guard<std::mutex> guard(lock);
    lastText = request;
    return Bytes();
  });

  ProgramRun run = RunQuery({"--json", "find", "Rook", server.Text()});
  EXPECT_EQ(run.exitCode, 0);
  const nlohmann::json found = nlohmann::json::parse(run.out);
  EXPECT_EQ(found["found"], nlohmann::json::parse(R"({"side":1,"object_byte":9,"text":"host"})"));

  run = RunQuery({"--timeout", "0.1", "--retries", "0", "find", "Nobody", server.Text()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("no player of that name"), std::string::npos) << run.out;

  // A text is sent without waiting for an answer, so the program can be gone before the server has
  // read it. This looks every 10 ms for up to a second, and takes the request out so that the same
  // one isn't returned twice. Empty bytes mean that nothing came.
  const auto lastSent = [&] {
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard<std::mutex> guard(lock);
        if (!lastText.empty()) return std::exchange(lastText, Bytes());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Bytes();
  };
  run = RunQuery({"say", "caf\xC3\xA9", server.Text()});
  EXPECT_EQ(run.exitCode, 0);
  // The recorded request is compared whole, not through BodyOf, so a text has to go out without
  // the trailer. The accented letter was typed as two bytes of UTF-8 and arrives as the single
  // byte E9.
  EXPECT_EQ(lastSent(), EncodeShowText("caf\xE9", false));

  // Scripts written for the server-first order (find SERVER NAME, say
  // SERVER TEXT) keep working.
  run = RunQuery({"--json", "find", server.Text(), "Rook"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(nlohmann::json::parse(run.out)["found"]["text"], "host");
  run = RunQuery({"say", server.Text(), "restart at 5"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(lastSent(), EncodeShowText("restart at 5", false));
  run = RunQuery({"say", "--if-enabled", "hi", server.Text()});
  EXPECT_EQ(run.exitCode, 0);
  // With --if-enabled the same text goes out as type 5 instead of 7.
  EXPECT_EQ(lastSent(), EncodeShowText("hi", true));
  run = RunQuery({"--json", "tell", server.Text(), "Rook", "go"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(nlohmann::json::parse(run.out)["sent"], true);
  EXPECT_EQ(lastSent(), EncodeTextForPlayer("Rook", "go"));
}

TEST(QueryProgram, VersionIsPrinted) {
  const ProgramRun run = RunQuery({"--version"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(std::regex_match(run.out, std::regex("korvane-query [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << run.out;
}

// Reads one list from a file and one from standard input in the same run. Each entry that can't be
// used gets a result line of its own while the others are still asked, and a repeated server gets
// no second line: six entries in the file and one on standard input make five... lines besides the
// merged one.
TEST(QueryProgram, ListsFromFilesAndStdinWithBadEntriesReportedOnTheirOwn) {
  FakeServer first(Answering());
  FakeServer bare(Answering());
  FakeServer fromStdin(Answering());
  const std::string port = std::to_string(bare.Where().port);
  const TempFile list("# the list\n\n" + first.Text() + "  # with a port\n127.0.0.1\n   \n" +
                      "no_such..host:5\n127.0.0.1:70000\r\n" + first.Text() + "\n");
  const ProgramRun run =
      RunQuery({"--json", "--order", "input", "status", "-f", list.Path(), "-f", "-", "--port", port},
               fromStdin.Text() + "\n");
  EXPECT_EQ(run.exitCode, 1) << "bad entries fail the run, but not as bad usage";
  const std::vector<nlohmann::json> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 5u) << run.out;
  EXPECT_EQ(lines[0]["server"], first.Text());
  EXPECT_EQ(lines[0]["answered"], true);
  EXPECT_EQ(lines[1]["server"], bare.Text()) << "an address without a port takes --port";
  EXPECT_FALSE(lines[1].contains("entry")) << "an address is no name";
  EXPECT_EQ(lines[1]["answered"], true);
  EXPECT_EQ(lines[2]["server"], "no_such..host:5");
  EXPECT_EQ(lines[2]["result"], "bad entry");
  EXPECT_EQ(lines[2]["origin"], list.Path() + ":6");
  EXPECT_NE(lines[2]["error"].get<std::string>().find("resolves"), std::string::npos);
  EXPECT_EQ(lines[3]["server"], "127.0.0.1:70000");
  EXPECT_NE(lines[3]["error"].get<std::string>().find("port"), std::string::npos);
  EXPECT_EQ(lines[4]["server"], fromStdin.Text());
  EXPECT_EQ(lines[4]["answered"], true);
  // Asked once: one request, from a socket of its own, whose answer
  // without the echo counts where it lands (an entry asked twice makes two).
  EXPECT_EQ(first.Requests(), 1) << "a server listed twice is asked once";
  // The three asked are the first server, the one that took its port from --port and the one from
  // standard input. The bad entries and the duplicate are counted apart and not as failed.
  EXPECT_NE(run.err.find("3 asked, 3 answered, 0 failed, 2 bad entries, 1 duplicate"), std::string::npos)
      << run.err;

  const ProgramRun text = RunQuery({"status", "-f", list.Path(), "--port", port});
  EXPECT_EQ(text.exitCode, 1);
  EXPECT_NE(text.out.find("no_such..host:5  bad entry (" + list.Path() + ":6): "), std::string::npos)
      << text.out;

  // A server named by its name is reported by its address, with the name.
  const std::string named = "localhost:" + std::to_string(first.Where().port);
  const ProgramRun byName = RunQuery({"--json", "status", named});
  const std::vector<nlohmann::json> byNameLines = JsonLines(byName.out);
  ASSERT_EQ(byNameLines.size(), 1u);
  // The name resolves to the same address and port as the server's own text, so "server" can be
  // compared between runs however the server was written; "entry" keeps what was typed.
  EXPECT_EQ(byNameLines[0]["server"], first.Text());
  EXPECT_EQ(byNameLines[0]["entry"], named);
  EXPECT_FALSE(lines[0].contains("entry")) << "an address is named once";
  const ProgramRun byNameText = RunQuery({"status", named});
  EXPECT_EQ(byNameText.out.rfind(first.Text() + " (" + named + ")  answered in ", 0), 0u) << byNameText.out;

  // Bytes that are no UTF-8 still make a JSON line, with U+FFFD in their place.
  const ProgramRun broken = RunQuery({"--json", "status", "\xFF\xFE:5"});
  EXPECT_EQ(broken.exitCode, 1);
  const std::vector<nlohmann::json> brokenLines = JsonLines(broken.out);
  ASSERT_EQ(brokenLines.size(), 1u);
  // Each of the two broken bytes becomes its own U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(brokenLines[0]["server"], "\xEF\xBF\xBD\xEF\xBF\xBD:5");

  // Servers from a file and from the command line can be mixed. With no bad entry and each one
  // answering, the run ends with 0.
  const TempFile good("127.0.0.1\n" + first.Text() + "\n");
  const ProgramRun whole = RunQuery({"status", "--port", port, "-f", good.Path(), fromStdin.Text()});
  EXPECT_EQ(whole.exitCode, 0) << whole.out << whole.err;
}

TEST(QueryProgram, DatagramsThatAreNoAnswerAreCountedAndWaitedPast) {
  const Bytes status = StatusAnswer(0x28, {Entry(1, 9, "Rook")});
  const Bytes cut = {0x3A, 0xF1, 0x03, 0x00, 1, 2};
  struct Case {
    const char* what;
    bool find;  // else status
    std::vector<Reply> replies;
    const char* result;
    int badDatagrams;
    const char* errorPart;  // null when answered
  };
  // A bad datagram doesn't end the wait: when a good answer follows, the result is a success and
  // the bad one is only counted. When nothing good follows, the reason for refusing it is
  // reported. A datagram from another port isn't counted as bad, since it isn't taken as coming
  // from the server at all.
  const Case cases[] = {
      {"another type, then the answer", false, {{PlayerFoundAnswer(22)}, {status}}, "answered", 1, nullptr},
      {"cut short, then the answer", false, {{cut}, {status}}, "answered", 1, nullptr},
      {"no extension packet", false, {{Of("hello")}}, "bad answer", 1, "not an extension packet"},
      {"from another port of the server",
       false,
       {{status, 0, true}},
       "no answer",
       0,
       "no answer after 1 try"},
      {"a player answer one byte too long", true, {{PlayerFoundAnswer(23)}}, "bad answer", 1, "not 22"},
      {"a player answer one byte short", true, {{PlayerFoundAnswer(21)}}, "bad answer", 1, "not 22"},
      {"too long, then the answer",
       true,
       {{PlayerFoundAnswer(23)}, {PlayerFoundAnswer(22)}},
       "found",
       1,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The replies are sent for the first request only. With no retries there should be just one,
    // and any further request would get silence instead of changing the counts.
    FakeServer server(FakeServer::Replies(
        [&](const Bytes&, int number) { return number == 1 ? c.replies : std::vector<Reply>(); }));
    // A server that predates validation, asked as such: every datagram of
    // the table comes to the socket of its one try.
    std::vector<std::string> arguments = {"--json", "--legacy", "--timeout", "0.3", "--retries", "0"};
    if (c.find) {
      arguments.insert(arguments.end(), {"find", "Rook", server.Text()});
    } else {
      arguments.insert(arguments.end(), {"status", server.Text()});
    }
    const ProgramRun run = RunQuery(arguments);
    const std::vector<nlohmann::json> lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.out;
    EXPECT_EQ(lines[0]["result"], c.result);
    // The field may be missing when no bad datagram came, so a missing one is read as 0.
    EXPECT_EQ(lines[0].value("bad_datagrams", 0), c.badDatagrams);
    EXPECT_EQ(run.exitCode, c.errorPart == nullptr ? 0 : 1);
    if (c.errorPart != nullptr) {
      EXPECT_NE(lines[0]["error"].get<std::string>().find(c.errorPart), std::string::npos) << lines[0];
    }
  }
  FakeServer stray(FakeServer::Replies([&](const Bytes&, int) {
    return std::vector<Reply>{{status, 0, true}};
  }));
  // Each of the two tries gets one answer from the wrong port, which makes the two strays in the
  // summary; the server itself still counts as silent.
  const ProgramRun run = RunQuery({"--timeout", "0.2", "--retries", "1", "status", stray.Text()});
  EXPECT_NE(run.out.find("no answer after 2 tries"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("2 late or stray datagrams ignored"), std::string::npos) << run.err;
}

TEST(QueryProgram, ResultsComeAsTheyAreFinalOrInTheListsOrder) {
  FakeServer slow(AnsweringAfter(300));
  FakeServer prompt(Answering());
  struct Case {
    std::string order;
    std::vector<std::string> servers;  // as printed
  };
  // The slow server is given first on the command line and answers 300 ms later. By arrival the
  // prompt one is printed first; in input order its finished result has to be held back until the
  // slow one is done.
  const Case cases[] = {
      {"arrival", {prompt.Text(), slow.Text()}},
      {"input", {slow.Text(), prompt.Text()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    const ProgramRun run = RunQuery({"--json", "--order", c.order, "status", slow.Text(), prompt.Text()});
    EXPECT_EQ(run.exitCode, 0);
    const std::vector<nlohmann::json> lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["server"], c.servers[0]);
    EXPECT_EQ(lines[1]["server"], c.servers[1]);
  }
}

// The deadline of 0.4 s falls inside the first try of 1 s, so the silent server is given up after
// a single attempt while the prompt one has long been answered.
TEST(QueryProgram, TheDeadlineEndsTheWholeRun) {
  FakeServer silent([](const Bytes&, int) { return Bytes(); });
  FakeServer prompt(Answering());
  const auto start = std::chrono::steady_clock::now();
  const ProgramRun run = RunQuery({"--json", "--order", "input", "--timeout", "1", "--retries", "2",
                                   "--deadline", "0.4", "status", silent.Text(), prompt.Text()});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 2.5) << "three tries of a second would take 3 s";
  EXPECT_EQ(run.exitCode, 1);
  const std::vector<nlohmann::json> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["result"], "no answer");
  EXPECT_EQ(lines[0]["attempts"], 1);
  // Elapsed counts from the first request, the deadline from the run's
  // start: a busy machine takes some of the 400 ms before the first send.
  EXPECT_GE(lines[0]["elapsed_ms"].get<double>(), 300);
  EXPECT_EQ(lines[1]["result"], "answered");
}

TEST(QueryProgram, RoundTripIsOfTheAnsweredTryAndElapsedIsSinceTheFirst) {
  const Bytes status = StatusAnswer(0x28, {Entry(1, 9, "Rook")});
  // Loses the first request; answers the second at once.
  FakeServer losing(FakeServer::Replies([&](const Bytes&, int number) {
    return number == 1 ? std::vector<Reply>() : std::vector<Reply>{{status}};
  }));
  // Answers every request after 450 ms: the first answer comes during the
  // second try, and it is the first try's answer.
  FakeServer slow(AnsweringAfter(450));
  const ProgramRun run = RunQuery({"--json", "--legacy", "--order", "input", "--timeout", "0.3", "--retries",
                                   "2", "status", losing.Text(), slow.Text()});
  EXPECT_EQ(run.exitCode, 0);
  const std::vector<nlohmann::json> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 2u);
  // The first try is lost and costs its full 300 ms; the second is answered at once. So the round
  // trip is short while the elapsed time includes the lost try, and the two have to differ
  // clearly.
  EXPECT_EQ(lines[0]["attempts"], 2);
  EXPECT_LT(lines[0]["rtt_ms"].get<double>(), 300);
  EXPECT_GE(lines[0]["elapsed_ms"].get<double>(), 300);
  EXPECT_GT(lines[0]["elapsed_ms"].get<double>(), lines[0]["rtt_ms"].get<double>() + 100);
  // The second try starts at 300 ms and the answer comes at 450 ms. Counted from the second try
  // the round trip would be about 150 ms; it has to be 450, from the request that was really
  // answered. The elapsed time stays below 600 ms, where the second try would end.
  EXPECT_EQ(lines[1]["attempts"], 2);
  EXPECT_GE(lines[1]["rtt_ms"].get<double>(), 440) << "the retry takes no credit for the first try's answer";
  EXPECT_GE(lines[1]["elapsed_ms"].get<double>(), lines[1]["rtt_ms"].get<double>());
  EXPECT_LT(lines[1]["elapsed_ms"].get<double>(), 600);
  FakeServer slowAgain(AnsweringAfter(450));
  const ProgramRun text = RunQuery({"--legacy", "--timeout", "0.3", "status", slowAgain.Text()});
  EXPECT_NE(text.out.find("on try 2, "), std::string::npos) << text.out;
}

TEST(QueryProgram, JsonCarriesNamesAndTextsExactlyAndTheTextReplacesControls) {
  Bytes answer = StatusAnswer(0x28, {Entry(1, 9, "R\x01ok\x7F"), Entry(0, 2, "\x1B[2J")});
  // Offset 8 is the start of the status record, after the 4 header bytes and the option word. The
  // literal is split because the "e" after \x1B would be read as one more hex digit. The eight
  // bytes are seven characters and the NUL.
  std::memcpy(answer.data() + 8,
              "ar\x1B"
              "ena\x9B",
              8);  // text_0; 0x9B is a letter in code page 437
  FakeServer server([&](const Bytes&, int) { return answer; });
  const ProgramRun json = RunQuery({"--json", "status", server.Text()});
  const std::vector<nlohmann::json> lines = JsonLines(json.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["roster"][0]["name"], "R\x01ok\x7F");
  EXPECT_EQ(lines[0]["roster"][1]["name"], "\x1B[2J");
  EXPECT_EQ(lines[0]["status"]["text_0"],
            "ar\x1B"
            "ena\xC2\xA2");
  const ProgramRun text = RunQuery({"status", server.Text()});
  EXPECT_NE(text.out.find("R?ok?"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("?[2J"), std::string::npos);
  EXPECT_NE(text.out.find("text_0=\"ar?ena\xC2\xA2\""), std::string::npos);
  // Both outputs are checked for raw controls. JSON allows DEL to stand unescaped in a string, but
  // here it has to be escaped as well, because the output may be shown on a terminal.
  for (const std::string& out : {json.out, text.out}) {
    for (char byte : out) {
      const auto value = static_cast<unsigned char>(byte);
      EXPECT_TRUE(byte == '\n' || (value >= 0x20 && value != 0x7F)) << "raw control " << int(value);
    }
  }
}

TEST(QueryProgram, AClosedPortIsReportedAtOnce) {
  uint16_t port = 0;
  // The socket is held until the run is over, so that the system can't give the port to another
  // program, which might take the request and stay silent.
  const int held = ClosedPort(&port);
  const std::string closed = "127.0.0.1:" + std::to_string(port);
  const auto start = std::chrono::steady_clock::now();
  const ProgramRun run = RunQuery({"--json", "--timeout", "5", "status", closed});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The limit is below the timeout of 5 s, so not even one try may be waited out: the system's
  // report has to end the exchange.
  EXPECT_LT(seconds, 2.5) << "not after every try";
  EXPECT_EQ(run.exitCode, 1);
  const std::vector<nlohmann::json> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["result"], "unreachable");
  EXPECT_EQ(lines[0]["attempts"], 1);
  EXPECT_EQ(lines[0]["error"], "port unreachable");
  close(held);
}

TEST(QueryProgram, FindAndSayGoToEveryServerOfTheList) {
  std::mutex lock;
  std::vector<Bytes> texts;
  const auto serve = [&](bool hasRook) {
    // hasRook is copied because it is a parameter of the outer lambda and gone when that returns.
    // The lock and the list are taken by reference and shared by both servers.
    return FakeServer::Answer([&, hasRook](const Bytes& request, int) {
      if (BodyOf(request) == EncodeFindPlayer("Rook")) return hasRook ? PlayerFoundAnswer(22) : Bytes();
      // Type 7 is a text to show. The find requests for Nobody that come in between are left out,
      // so that only texts are counted.
      if (request.size() > 2 && request[2] == 7) {
        std::lock_guard<std::mutex> guard(lock);
        texts.push_back(request);
      }
      return Bytes();
    });
  };
  FakeServer with(serve(true));
  FakeServer without(serve(false));
  const TempFile list(without.Text() + "\n" + with.Text() + "\n");

  ProgramRun run = RunQuery({"--json", "--timeout", "0.2", "--retries", "0", "--order", "input", "find",
                             "Rook", "-f", list.Path()});
  // For find, one server that has the player is enough: a server without that player simply
  // doesn't answer, so its silence is no failure of the run.
  EXPECT_EQ(run.exitCode, 0) << "found on one server";
  std::vector<nlohmann::json> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["server"], without.Text());
  EXPECT_EQ(lines[0]["result"], "no answer");
  EXPECT_NE(lines[0]["error"].get<std::string>().find("no player of that name"), std::string::npos);
  EXPECT_EQ(lines[1]["server"], with.Text());
  EXPECT_EQ(lines[1]["found"]["text"], "host");

  run = RunQuery({"--timeout", "0.2", "--retries", "0", "find", "Nobody", "-f", list.Path()});
  EXPECT_EQ(run.exitCode, 1) << "found nowhere";
  EXPECT_NE(run.out.find(with.Text() + "  no answer after 1 try: no player of that name"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(without.Text() + "  no answer after 1 try: no player of that name"),
            std::string::npos);

  run = RunQuery({"say", "hello all", "-f", list.Path()});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.out.find(with.Text() + "  sent the text"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(without.Text() + "  sent the text"), std::string::npos);
  // Waits up to a second for both texts, as say doesn't wait until they have arrived. The lock is
  // released before each sleep; otherwise the server threads couldn't store what is being waited
  // for.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard<std::mutex> guard(lock);
      if (texts.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a copy too many
  {
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(texts.size(), 2u) << "each server gets the text once";
    EXPECT_EQ(texts[0], EncodeShowText("hello all", false));
    EXPECT_EQ(texts[1], EncodeShowText("hello all", false));
  }
  run = RunQuery({"--json", "say", "hi", with.Text(), "bad:entry"});
  EXPECT_EQ(run.exitCode, 1) << "a bad entry fails the run; the others still get the text";
  lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["sent"], true);
  EXPECT_EQ(lines[1]["result"], "bad entry");
}

TEST(QueryProgram, AProgressLineShowsOnlyOnATerminal) {
  FakeServer slow(AnsweringAfter(300));
  FakeServer prompt(Answering());
  int terminal = -1;
  int child = -1;
  // A pseudo-terminal takes the place of a person's screen: the program writes to one end and the
  // test reads the other. Only standard error is put on it; standard output goes to a file, as
  // when a script redirects the results.
  ASSERT_EQ(openpty(&terminal, &child, nullptr, nullptr, nullptr), 0);
  const TempFile out("");
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(child, STDERR_FILENO);
    const int file = open(out.Path().c_str(), O_WRONLY | O_TRUNC);
    dup2(file, STDOUT_FILENO);
    close(terminal);
    execl(KORVANE_QUERY_PROGRAM, KORVANE_QUERY_PROGRAM, "--json", "status", slow.Text().c_str(),
          prompt.Text().c_str(), static_cast<char*>(nullptr));
    // Reached only when the program couldn't be started. _exit leaves without the test process's
    // own cleanup, which must not run a second time in the copy.
    _exit(127);
  }
  // The parent gives up its copy of the program's end, so that the read below fails and the loop
  // ends when the program exits. With the copy open it would wait forever.
  close(child);
  std::string shown;
  char buffer[1024];
  // Reads until the program has gone, and only then is it waited for. The other way round, a
  // program blocked on a full terminal buffer would never exit.
  for (ssize_t count; (count = read(terminal, buffer, sizeof buffer)) > 0;) shown.append(buffer, count);
  close(terminal);
  int exitStatus = 0;
  waitpid(pid, &exitStatus, 0);
  EXPECT_EQ(WEXITSTATUS(exitStatus), 0);
  EXPECT_NE(shown.find("\rkorvane-query: 0 answered, 0 failed, 2 waiting"), std::string::npos) << shown;
  const size_t summary = shown.find("korvane-query: 2 asked, 2 answered, 0 failed");
  ASSERT_NE(summary, std::string::npos) << shown;
  EXPECT_EQ(shown[summary - 1], '\r') << "the progress line is cleared before the summary";
  std::FILE* file = std::fopen(out.Path().c_str(), "r");
  ASSERT_NE(file, nullptr);
  std::string results;
  for (size_t count; (count = std::fread(buffer, 1, sizeof buffer, file)) > 0;) results.append(buffer, count);
  std::fclose(file);
  EXPECT_EQ(JsonLines(results).size(), 2u) << "standard output holds the results and nothing else";
}

}  // namespace

namespace {

// The cookie a validating fake server gives a source: its port, repeated.
Bytes CookieFor(uint16_t port) {
  Bytes cookie;
  for (int i = 0; i < 4; ++i) {
    cookie.push_back(static_cast<uint8_t>(port));
    cookie.push_back(static_cast<uint8_t>(port >> 8));
  }
  return cookie;
}

// Cookie and nonce are empty unless present is set.
struct Trailer {
  bool present = false;
  Bytes cookie;
  Bytes nonce;
};

Trailer TrailerOf(const Bytes& request) {
  Trailer trailer;
  // BodyOf returns the request unchanged when it finds no trailer, so equal sizes mean there is
  // none. This keeps the test for a trailer in one place and makes the subtraction below valid.
  if (BodyOf(request).size() == request.size()) return trailer;
  const size_t at = request.size() - kProofTrailerSize;
  trailer.present = true;
  // Offsets count from the start of the trailer. The cookie ends where the nonce begins, and the
  // nonce runs to the end of the packet.
  trailer.cookie.assign(request.begin() + at + ProofOffset::Cookie, request.begin() + at + ProofOffset::Nonce);
  trailer.nonce.assign(request.begin() + at + ProofOffset::Nonce, request.end());
  return trailer;
}

// The echo is the magic and the request's nonce behind the unchanged answer. The answer is taken
// by value, so the caller's copy can be used for the next request.
Bytes WithEcho(Bytes answer, const Bytes& nonce) {
  answer.insert(answer.end(), kProofMagic, kProofMagic + kProofMagicSize);
  answer.insert(answer.end(), nonce.begin(), nonce.end());
  return answer;
}

// Type 0x0A: after the header come the cookie to send back and the nonce of the request being
// challenged.
Bytes ChallengeWith(const Bytes& cookie, const Bytes& nonce) {
  Bytes challenge = {0x3A, 0xF1, 0x0A, 0x00};
  challenge.insert(challenge.end(), cookie.begin(), cookie.end());
  challenge.insert(challenge.end(), nonce.begin(), nonce.end());
  return challenge;
}

// A server that takes part in address validation, as the module does: a
// request with the trailer and without the cookie of its source gets a
// Challenge, one with it the answer and the echo (after what extra says
// to send first); one without the trailer the answer alone.
FakeServer::Replies Validating(Bytes answer, std::atomic<int>* challenges = nullptr,
                               std::function<std::vector<Reply>(const Bytes& nonce)> extra = {}) {
  // The answer and the extra callback are copied into the server. The counter is only pointed to,
  // so it has to be declared before the server that uses it.
  return [answer, challenges, extra](const Bytes& request, int) {
    const Trailer trailer = TrailerOf(request);
    if (!trailer.present) return std::vector<Reply>{{answer}};
    const Bytes cookie = CookieFor(requestFrom);
    // Fails for the zeros of a first request as well as for a cookie that was given to another
    // source port. In both cases the tool gets the right cookie, and its next request from the
    // same port passes.
    if (trailer.cookie != cookie) {
      if (challenges != nullptr) ++*challenges;
      return std::vector<Reply>{{ChallengeWith(cookie, trailer.nonce)}};
    }
    std::vector<Reply> replies = extra ? extra(trailer.nonce) : std::vector<Reply>();
    replies.push_back({WithEcho(answer, trailer.nonce)});
    return replies;
  };
}

// The exchange takes two requests: the first has no cookie and is challenged, the second has it
// and is answered. The two false answers come just before the true one, so a tool that took the
// first well-formed answer would print the name Forged.
TEST(QueryValidation, AChallengeIsAnsweredOnceAndOnlyTheEchoCounts) {
  std::atomic<int> challenges{0};
  const Bytes status = StatusAnswer(0x28, {Entry(1, 9, "Rook")});
  const Bytes forged = StatusAnswer(0x28, {Entry(0, 1, "Forged")});
  // Before the true answer come an answer without the echo and one with
  // the echo of another nonce: neither is the server's answer.
  FakeServer server(Validating(status, &challenges, [&](const Bytes& nonce) {
    Bytes other = nonce;
    // XOR with a nonzero value changes the byte whatever it was, so the nonce is sure to be a
    // different one.
    other[0] ^= 0x55;
    return std::vector<Reply>{{forged}, {WithEcho(forged, other)}};
  }));
  const ProgramRun run = RunQuery({"--json", "--timeout", "0.5", "status", server.Text()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const std::vector<nlohmann::json> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["roster"][0]["name"], "Rook");
  EXPECT_EQ(lines[0]["echoed"], true);
  EXPECT_EQ(lines[0]["attempts"], 1) << "the repeat with the cookie is no retry";
  EXPECT_EQ(challenges.load(), 1);
  EXPECT_EQ(server.Requests(), 2);
  EXPECT_NE(run.err.find("2 late or stray datagrams ignored"), std::string::npos) << run.err;

  // The text output tells a person the same: a challenge, then the echo.
  const ProgramRun text = RunQuery({"--timeout", "0.5", "status", server.Text()});
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find(", address proved through a challenge\n"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("Forged"), std::string::npos) << text.out;
}

// The server answers anything that has a full header and sends no echo. The answer is still taken
// without --strict, but the output must not say that the address was proved.
TEST(QueryValidation, AnOldServersAnswerIsNotCalledProved) {
  FakeServer old([](const Bytes& request, int) {
    return request.size() >= 4 ? StatusAnswer(0x28, {Entry(1, 9, "Rook")}) : Bytes();
  });
  const ProgramRun run = RunQuery({"--timeout", "0.5", "status", old.Text()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("Rook"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("address proved"), std::string::npos) << run.out;
}

TEST(QueryValidation, AServerNotYetKnownIsAskedFromASocketOfItsOwnInOneRoundTrip) {
  // The source port of every request, by server.
  std::mutex lock;
  std::map<int, std::vector<uint16_t>> ports;
  // Wraps a server so that the source port of each request is noted before it is answered.
  // requestFrom can be read here because the wrapper runs on the server's own thread; the map is
  // shared by three of them and needs the lock.
  const auto noting = [&](int server, FakeServer::Replies replies) {
    return FakeServer::Replies([&, server, replies](const Bytes& request, int number) {
      {
        std::lock_guard<std::mutex> guard(lock);
        ports[server].push_back(requestFrom);
      }
      return replies(request, number);
    });
  };
  const Bytes status = StatusAnswer(0x28, {Entry(1, 9, "Rook")});
  const FakeServer::Replies old = [&](const Bytes&, int) { return std::vector<Reply>{{status}}; };
  FakeServer first(noting(0, old));
  FakeServer second(noting(1, old));
  FakeServer validating(noting(2, Validating(status)));
  // No retries, so each server has to be settled within its single try: the old ones by an answer
  // without an echo, the validating one by a challenge and a repeat.
  const ProgramRun run = RunQuery({"--json", "--order", "input", "--timeout", "1", "--retries", "0", "status",
                                   first.Text(), second.Text(), validating.Text()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const std::vector<nlohmann::json> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 3u);
  for (const nlohmann::json& line : lines) EXPECT_EQ(line["result"], "answered") << line;
  EXPECT_EQ(lines[0]["echoed"], false);
  EXPECT_EQ(lines[2]["echoed"], true);
  std::lock_guard<std::mutex> guard(lock);
  ASSERT_EQ(ports[0].size(), 1u) << "an old server's first answer is taken";
  ASSERT_EQ(ports[1].size(), 1u);
  ASSERT_EQ(ports[2].size(), 2u) << "a challenge and the repeat with its cookie";
  EXPECT_EQ(ports[2][0], ports[2][1]) << "the repeat goes from the socket the cookie is for";
  EXPECT_NE(ports[0][0], ports[1][0]) << "no server sees the port of another one's first try";
  EXPECT_NE(ports[0][0], ports[2][0]);
  EXPECT_NE(ports[1][0], ports[2][0]);
}

TEST(QueryValidation, RequestsCarryTheTrailerWithANonceOfTheirOwnUnlessLegacy) {
  std::mutex lock;
  std::vector<Bytes> requests;
  FakeServer silent([&](const Bytes& request, int) {
    std::lock_guard<std::mutex> guard(lock);
    requests.push_back(request);
    return Bytes();
  });
  RunQuery({"--timeout", "0.1", "--retries", "2", "find", "Rook", silent.Text()});
  {
    // The lock is held only in this block. If it lasted into the next run, the server's callback
    // would wait for it and couldn't record the request.
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(requests.size(), 3u);
    for (const Bytes& request : requests) {
      EXPECT_EQ(BodyOf(request), EncodeFindPlayer("Rook"));
      EXPECT_EQ(TrailerOf(request).cookie, Bytes(kCookieSize, 0)) << "no cookie yet: zeros ask for one";
    }
    EXPECT_NE(TrailerOf(requests[0]).nonce, TrailerOf(requests[1]).nonce);
    EXPECT_NE(TrailerOf(requests[1]).nonce, TrailerOf(requests[2]).nonce);
    // Emptied so that the single request of the legacy run can be counted by itself.
    requests.clear();
  }
  RunQuery({"--legacy", "--timeout", "0.1", "--retries", "0", "status", silent.Text()});
  std::lock_guard<std::mutex> guard(lock);
  ASSERT_EQ(requests.size(), 1u);
  // Equal to the bare encoding of 4 bytes, so nothing is added behind it.
  EXPECT_EQ(requests[0], EncodeStatusQuery());
}

TEST(QueryValidation, StrictTakesOnlyEchoedAnswers) {
  // status and find alike: a well-formed answer without the echo is refused.
  struct Case {
    std::vector<std::string> command;
    Bytes answer;
    const char* taken;
    int exitCode;  // find succeeds on the one server that has the player
  };
  // The same mixture of one old and one validating server ends differently by command: for status
  // one server failed, so the run fails; for find the player was found on the other, so it
  // succeeds.
  const Case cases[] = {
      {{"status"}, StatusAnswer(0x28, {Entry(1, 9, "Rook")}), "answered", 1},
      {{"find", "Rook"}, PlayerFoundAnswer(22), "found", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command[0]);
    FakeServer legacy(FakeServer::Answer([&](const Bytes&, int) { return c.answer; }));
    FakeServer validating(Validating(c.answer));
    std::vector<std::string> arguments = {"--json", "--strict", "--order", "input", "--timeout", "0.3",
                                          "--retries", "0"};
    arguments.insert(arguments.end(), c.command.begin(), c.command.end());
    arguments.insert(arguments.end(), {legacy.Text(), validating.Text()});
    const ProgramRun run = RunQuery(arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    const std::vector<nlohmann::json> lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_EQ(lines[0]["result"], "bad answer") << lines[0];
    EXPECT_NE(lines[0].value("error", "").find("does not echo"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1]["result"], c.taken) << lines[1];
    EXPECT_EQ(lines[1]["echoed"], true);
  }
  FakeServer legacy(Answering());
  const ProgramRun both = RunQuery({"--strict", "--legacy", "status", legacy.Text()});
  EXPECT_EQ(both.exitCode, 2) << "--strict and --legacy exclude each other";
}

TEST(QueryValidation, AServerThatChallengesEveryRequestIsAskedTwiceMoreThenGivenUp) {
  // Each request gets a Challenge with a cookie never seen before, whatever
  // it carried: the first try and two repeats with a cookie, then nothing
  // more for that try; a retry is challenged again but not repeated.
  struct Case {
    const char* retries;
    int requests;
  };
  for (const Case& c : {Case{"0", 3}, Case{"1", 4}}) {
    SCOPED_TRACE(c.retries);
    std::atomic<uint8_t> fresh{0};
    FakeServer server(FakeServer::Replies([&](const Bytes& request, int) {
      const Trailer trailer = TrailerOf(request);
      if (!trailer.present) return std::vector<Reply>();
      // The counter goes up with each challenge, so the cookies are all ones, all twos and so on.
      // None is zero, and none is the one the tool has just sent back.
      return std::vector<Reply>{{ChallengeWith(Bytes(kCookieSize, ++fresh), trailer.nonce)}};
    }));
    const ProgramRun run =
        RunQuery({"--json", "--timeout", "0.3", "--retries", c.retries, "status", server.Text()});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    const std::vector<nlohmann::json> lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.out;
    EXPECT_EQ(lines[0]["result"], "no answer");
    EXPECT_EQ(lines[0]["attempts"], std::stoi(c.retries) + 1) << "repeats are no retries";
    EXPECT_EQ(server.Requests(), c.requests);
  }
}

SurveyPlan QuickPlan(int timeoutMs = 300, int retries = 0) {
  SurveyPlan plan;
  plan.timeoutMs = timeoutMs;
  plan.retries = retries;
  return plan;
}

// Runs a whole survey in the test process, without the program, and gives the results in the order
// in which they were reported. The totals are copied out only when the caller asks for them.
std::vector<ServerResult> Survey(const std::vector<ListEntry>& entries, const SurveyPlan& plan,
                                 SurveyTotals* totals = nullptr) {
  std::vector<ServerResult> results;
  const SurveyTotals got = RunSurvey(entries, plan, [&](const ServerResult& result) { results.push_back(result); });
  if (totals != nullptr) *totals = got;
  return results;
}

// The first survey costs two requests, one challenged and one with the cookie. The next two send
// the kept cookie at once and cost one each, so the server sees 2 + 1 + 1 = 4 requests and a
// single challenge.
TEST(QueryValidation, ACookieIsKeptForTheNextSurvey) {
  std::atomic<int> challenges{0};
  FakeServer server(Validating(StatusAnswer(0x28, {Entry(1, 9, "Rook")}), &challenges));
  SurveyMemory memory;
  SurveyPlan plan = QuickPlan();
  plan.memory = &memory;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::vector<ServerResult> results = Survey({{server.Text(), ""}}, plan);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].outcome, ServerOutcome::Answered);
    EXPECT_TRUE(results[0].echoed);
    EXPECT_EQ(results[0].challenged, round == 0) << "only the first survey pays for the cookie";
  }
  EXPECT_EQ(challenges.load(), 1);
  EXPECT_EQ(server.Requests(), 4);
  // Without the memory, every survey is challenged.
  plan.memory = nullptr;
  EXPECT_TRUE(Survey({{server.Text(), ""}}, plan)[0].challenged);
}

TEST(QueryResolve, NamesAreResolvedTogetherWithinTheDeadline) {
  FakeServer server(Answering());
  std::atomic<int> resolving{0};
  std::atomic<int> most{0};
  SurveyPlan plan = QuickPlan();
  // Takes the place of the system's name lookup, so the test depends on no network. It is called
  // from several threads at once, which is why it counts with atomics. Most names take 250 ms, one
  // takes far longer than the deadline and one reports failure.
  plan.resolve = [&resolving, &most](const std::string& host, uint32_t* address) {
    const int now = ++resolving;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(host == "never.example" ? 3000 : 250));
    --resolving;
    *address = 0x7F000001;
    return host != "nowhere.example";
  };
  const std::string port = std::to_string(server.Where().port);
  std::vector<ListEntry> entries;
  for (int k = 0; k < 20; ++k) entries.push_back({"name" + std::to_string(k) + ".example:" + port, ""});
  entries.push_back({"never.example:" + port, ""});
  entries.push_back({"nowhere.example:" + port, ""});
  const auto start = std::chrono::steady_clock::now();
  plan.deadline = start + std::chrono::milliseconds(1000);
  SurveyTotals totals;
  const std::vector<ServerResult> results = Survey(entries, plan, &totals);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 1.5) << "the deadline ends the run, resolution included";
  EXPECT_GE(most.load(), 10) << "names resolve at once, not one after the other";
  // 22 entries go in. The twenty names all resolve to one server, which leaves one result and 19
  // duplicates; the other two each get a result of their own.
  ASSERT_EQ(results.size(), 3u) << "one server asked, 19 duplicates of it, two names that did not resolve";
  EXPECT_EQ(totals.duplicates, 19u);
  size_t answered = 0;
  for (const ServerResult& result : results) {
    if (result.outcome == ServerOutcome::Answered) {
      ++answered;
      EXPECT_EQ(result.server, server.Where());
      EXPECT_FALSE(result.name.empty());
    } else {
      EXPECT_EQ(result.outcome, ServerOutcome::Unresolved);
      // Both names end as unresolved but for different reasons: one ran out of time, the other was
      // answered with a failure. The message has to tell them apart.
      const bool late = result.entry->text.rfind("never", 0) == 0;
      EXPECT_NE(result.error.find(late ? "did not resolve" : "no name that resolves"), std::string::npos)
          << result.error;
    }
  }
  EXPECT_EQ(answered, 1u);
  // Without a deadline, a name has a server's tries to resolve in.
  plan.deadline = std::chrono::steady_clock::time_point::max();
  plan.timeoutMs = 200;
  plan.retries = 1;
  const auto again = std::chrono::steady_clock::now();
  const std::vector<ServerResult> late = Survey({{"never.example:" + port, ""}}, plan);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - again).count(), 1.0);
  ASSERT_EQ(late.size(), 1u);
  // Two tries of 200 ms make the 0.40 s in the message.
  EXPECT_NE(late[0].error.find("did not resolve within 0.40 s"), std::string::npos) << late[0].error;
}

// Six of the addresses share the low half 0x0001. A key that shifted the address by 16 bits in a
// 32-bit integer would lose the upper half and give 0x00010005 for all of those with port 5, so
// the key has to keep all 48 bits.
TEST(QueryNet, EndpointKeysAreDistinctForEveryAddressAndPort) {
  const Endpoint endpoints[] = {{0x7F000001, 5}, {0x7F010001, 5}, {0x0A000001, 5}, {0x7F000001, 6},
                                {0xC0A80001, 5}, {0x7F000101, 5}, {0x00000001, 5}, {0xFFFF0001, 5}};
  for (const Endpoint& a : endpoints) {
    for (const Endpoint& b : endpoints) {
      if (&a != &b) EXPECT_NE(EndpointKey(a), EndpointKey(b)) << EndpointText(a) << " " << EndpointText(b);
    }
  }
}

// The system can report an unreachable port as the error of a later call on the same socket, even
// when that call is about another server. The second send meets such a report and must still get
// its datagram out, and only once.
TEST(QueryNet, ASendAfterAPortUnreachableReportStillGoesOut) {
  uint16_t closed = 0;
  const int held = ClosedPort(&closed);
  FakeServer server([](const Bytes&, int) { return Bytes(); });
  QuerySocket socket;
  std::string error;
  ASSERT_TRUE(socket.Open(&error)) << error;
  ASSERT_TRUE(socket.Send(Endpoint{0x7F000001, closed}, EncodeStatusQuery()));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the report is pending now
  EXPECT_TRUE(socket.Send(server.Where(), EncodeStatusQuery())) << "the report fails one send, not the datagram";
  for (int i = 0; i < 100 && server.Requests() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(server.Requests(), 1);
  close(held);
}

// ResultJsonLine and JsonLine over the full object are two ways to the same line and must agree
// byte for byte, with the same escapes and the same order of keys. nlohmann::json keeps keys
// sorted, so the extra ones have to be placed among the others, not just added at the end.
TEST(QueryReport, ALargeRosterIsWrittenAsTheJsonObjectIs) {
  std::vector<RosterEntry> roster;
  // Each name tries another kind of escaping: a quote, a backslash, controls, DEL, tab and line
  // feed, and bytes above 0x7F that first have to be converted from code page 437.
  const char* names[] = {"Rook", "q\"uote", "back\\slash", "ctl\x01\x1F", "del\x7F", "tab\tnl\n", "\x82\x9B\xFF"};
  for (int k = 0; k < 40; ++k) roster.push_back(Entry(static_cast<uint8_t>(k % 2), static_cast<uint8_t>(k), names[k % 7]));
  ServerResult result;
  result.outcome = ServerOutcome::Answered;
  result.server = Endpoint{0x7F000001, 27015};
  result.attempts = 1;
  std::string error;
  ASSERT_TRUE(DecodeStatusReply(StatusAnswer(0x28, roster), &result.status, &error)) << error;
  const nlohmann::json extra{{"time", "2026-12-25T09:00:00.000Z"}, {"run", "0123456789abcdef"}};
  nlohmann::json whole = ResultJson(result, AnswerKind::Status);
  whole.update(extra);
  EXPECT_EQ(ResultJsonLine(result, AnswerKind::Status, extra), JsonLine(whole));
}

// The program's CPU time while it waits.
struct TimedRun {
  int exitCode = -1;
  double cpuSeconds = 0;
};

// Starts the program directly instead of through RunQuery, because wait4 gives the resources used
// by this one child. The output is thrown away.
TimedRun RunQueryTimed(const std::vector<std::string>& arguments) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    std::vector<char*> argv = {const_cast<char*>(KORVANE_QUERY_PROGRAM)};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    execv(KORVANE_QUERY_PROGRAM, argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  TimedRun run;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Time spent in the program and in the kernel together, since a loop of short polls would spend
  // much of its time in the kernel.
  run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return run;
}

TEST(QueryProgram, WaitingAtTheInFlightLimitTakesNoProcessorTime) {
  FakeServer silent([](const Bytes&, int) { return Bytes(); });
  FakeServer prompt(Answering());
  // One server at a time: the second waits 0.8 s for the first to be
  // given up.
  const TimedRun run = RunQueryTimed({"--max-in-flight", "1", "--timeout", "0.4", "--retries", "1", "status",
                                      silent.Text(), prompt.Text()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_LT(run.cpuSeconds, 0.3) << "a busy wait would take all of the 0.8 s";
}

TEST(QueryProgram, ResultsCarryTheirTimeAndTheRunAndTheSummaryCanBeJson) {
  FakeServer prompt(Answering());
  FakeServer silent([](const Bytes&, int) { return Bytes(); });
  const ProgramRun run = RunQuery({"--json", "--summary", "json", "--timeout", "0.2", "--retries", "0", "status",
                                   prompt.Text(), silent.Text(), "bad:entry"});
  EXPECT_EQ(run.exitCode, 1);
  const std::vector<nlohmann::json> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 3u);
  const std::regex rfc3339("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3}Z");
  // Sixteen hex digits, the same for all lines of one run and for its summary, so output gathered
  // from many runs can be sorted by run again.
  const std::regex runId("[0-9a-f]{16}");
  for (const nlohmann::json& line : lines) {
    SCOPED_TRACE(line.dump());
    EXPECT_TRUE(std::regex_match(line["time"].get<std::string>(), rfc3339));
    EXPECT_TRUE(std::regex_match(line["run"].get<std::string>(), runId));
    EXPECT_EQ(line["run"], lines[0]["run"]);
    EXPECT_EQ(line.contains("rtt_ms"), line["answered"].get<bool>()) << "a round trip only for an answer";
  }
  // The whole of standard error is parsed as one object, so with a JSON summary nothing else may
  // be written there.
  const nlohmann::json summary = nlohmann::json::parse(run.err);
  EXPECT_EQ(summary["summary"], true);
  EXPECT_EQ(summary["run"], lines[0]["run"]);
  EXPECT_EQ(summary["asked"], 2);
  // The bad entry was never asked: 2 asked are 1 answered and 1 failed, and the entry is counted
  // only under bad_entries. It still makes the exit code 1.
  EXPECT_EQ(summary["answered"], 1);
  EXPECT_EQ(summary["failed"], 1);
  EXPECT_EQ(summary["bad_entries"], 1);
  EXPECT_EQ(summary["exit_code"], 1);
  EXPECT_TRUE(std::regex_match(summary["time"].get<std::string>(), rfc3339));
  const ProgramRun another = RunQuery({"--json", "status", prompt.Text()});
  EXPECT_NE(JsonLines(another.out).at(0)["run"], lines[0]["run"]) << "each run has an id of its own";
}

TEST(QueryProgram, FindWithServersBeforeTheNameIsUnderstoodOrRefused) {
  FakeServer first([](const Bytes& request, int) {
    return BodyOf(request) == EncodeFindPlayer("Rook") ? PlayerFoundAnswer(22) : Bytes();
  });
  FakeServer second([](const Bytes&, int) { return Bytes(); });
  const ProgramRun run = RunQuery({"--json", "--order", "input", "--timeout", "0.2", "--retries", "0", "find",
                                   first.Text(), second.Text(), "Rook"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const std::vector<nlohmann::json> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["server"], first.Text());
  EXPECT_EQ(lines[0]["result"], "found");
  EXPECT_EQ(lines[1]["server"], second.Text());
  // In each of these the place of the name or text holds something written like a server. Sending
  // it as a text or searching for it as a name would hide a forgotten argument, so the command is
  // refused.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"find", first.Text(), second.Text()}, {"find", first.Text(), "-f", "-"},
        {"say", first.Text(), second.Text()}}) {
    const ProgramRun refused = RunQuery(arguments);
    EXPECT_EQ(refused.exitCode, 2) << arguments[1];
    EXPECT_NE(refused.err.find("looks like a server"), std::string::npos) << refused.err;
    EXPECT_EQ(first.Requests(), 1) << "nothing is asked";
  }
}

// A server that merely stays silent doesn't fail a find that succeeded elsewhere, but an entry
// that can't be used does. The result is still printed.
TEST(QueryProgram, FindFailsOnBadEntriesEvenWhenTheplayerIsFound) {
  FakeServer with([](const Bytes& request, int) {
    return BodyOf(request) == EncodeFindPlayer("Rook") ? PlayerFoundAnswer(22) : Bytes();
  });
  const ProgramRun run = RunQuery({"--timeout", "0.2", "find", "Rook", with.Text(), "bad:entry"});
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_NE(run.out.find("found in"), std::string::npos) << run.out;
}

// Runs the program with standard output on fd; its exit code (-1 when a
// signal ended it) and what it wrote on stderr.
ProgramRun RunQueryInto(int fd, const std::vector<std::string>& arguments) {
  const TempFile err("");
  const pid_t pid = fork();
  if (pid == 0) {
    // Standard output is replaced before the program starts, so it writes to whatever the test
    // opened without knowing it.
    dup2(fd, STDOUT_FILENO);
    const int errFile = open(err.Path().c_str(), O_WRONLY | O_TRUNC);
    dup2(errFile, STDERR_FILENO);
    std::vector<char*> argv = {const_cast<char*>(KORVANE_QUERY_PROGRAM)};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(KORVANE_QUERY_PROGRAM, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ProgramRun run;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Read only after waitpid, when the program has written all it is going to.
  std::FILE* file = std::fopen(err.Path().c_str(), "r");
  char buffer[512];
  for (size_t count; (count = std::fread(buffer, 1, sizeof buffer, file)) > 0;) run.err.append(buffer, count);
  std::fclose(file);
  return run;
}

TEST(QueryProgram, AResultThatCannotBeWrittenFailsTheRunWithItsOwnCode) {
  FakeServer prompt(Answering());
  // Each write to /dev/full fails as if the disk had no room. Output this short may stay in a
  // buffer until the program ends, so the error has to be noticed at the final flush too.
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  const ProgramRun onFullDisk = RunQueryInto(full, {"--json", "status", prompt.Text()});
  close(full);
  EXPECT_EQ(onFullDisk.exitCode, 3);
  EXPECT_NE(onFullDisk.err.find("the results cannot be written: No space left on device"), std::string::npos)
      << onFullDisk.err;
  EXPECT_EQ(onFullDisk.err.find("asked"), std::string::npos) << "no summary claims what was not written";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With no reading end open, a write raises SIGPIPE, which by default ends the process without a
  // message. The exit code of 3 shows that the program got an error from the write instead and
  // could report it.
  close(fds[0]);  // nobody reads
  const ProgramRun onClosedPipe = RunQueryInto(fds[1], {"status", prompt.Text()});
  close(fds[1]);
  EXPECT_EQ(onClosedPipe.exitCode, 3) << "not ended by SIGPIPE";
  EXPECT_NE(onClosedPipe.err.find("the results cannot be written: Broken pipe"), std::string::npos)
      << onClosedPipe.err;
}

TEST(QueryList, ListsAsWindowsAndPeopleWriteThem) {
  // Widens ASCII to UTF-16 by adding a zero byte before or after each character, behind the
  // matching byte order mark. The braces build a string of exactly two chars, so the zero byte is
  // kept.
  const auto utf16 = [](const std::string& ascii, bool bigEndian) {
    std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char c : ascii) {
      bytes += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
    }
    return bytes;
  };
  struct Case {
    const char* what;
    std::string content;
  };
  const std::string plain = "10.0.0.1:5\r\n# a comment # with a second hash\r\n10.0.0.2:6  # the # second\r\n";
  const Case cases[] = {
      {"plain", plain},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + plain},
      {"UTF-16 little-endian", utf16(plain, false)},
      {"UTF-16 big-endian", utf16(plain, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text;
    std::string error;
    ASSERT_TRUE(ListTextAsUtf8(c.content, &text, &error)) << error;
    std::vector<ListEntry> entries;
    SplitServerList(text, "l", &entries);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text, "10.0.0.1:5");
    EXPECT_EQ(entries[1].text, "10.0.0.2:6");
    EXPECT_EQ(entries[1].origin, "l:3");
  }
  std::string text;
  std::string error;
  // After the mark, 00 D8 is the little-endian unit 0xD800, the first half of a pair with no
  // second half. The length is given because the zero byte would otherwise end the literal.
  EXPECT_FALSE(ListTextAsUtf8(std::string("\xFF\xFE\x00\xD8", 4), &text, &error)) << "a lone surrogate";
  EXPECT_FALSE(ListTextAsUtf8(std::string("\xFF\xFE\x31", 3), &text, &error)) << "an odd length";
}

TEST(QueryProgram, AListPastASaneSizeIsRefused) {
  char path[] = "/tmp/korvane-query-huge-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // One byte more than 64 * 1024 * 1024 = 67,108,864, the smallest size that must be refused.
  ASSERT_EQ(ftruncate(fd, (64 << 20) + 1), 0);  // sparse: nothing is written
  close(fd);
  std::string many;
  // The loop includes its end, so there are 1,000,001 lines, one over the limit. At 8 bytes each
  // they are about 8 MB, well below the size limit. They are all the same address, so entries are
  // counted before duplicates are merged.
  for (int k = 0; k <= 1000000; ++k) many += "1.2.3.4\n";
  const TempFile manyList(many);
  struct Case {
    std::vector<std::string> arguments;
    const char* messagePart;
  };
  // The two size cases need different checks: a file knows its size beforehand, while /dev/zero
  // reports none and never ends, so reading itself has to stop at the limit.
  const Case cases[] = {
      {{"status", "-f", path}, "larger than 64 MB"},
      {{"status", "-f", "/dev/zero"}, "larger than 64 MB"},
      {{"status", "--port", "5", "-f", manyList.Path()}, "more than 1000000 servers"},
  };
  for (const Case& c : cases) {
    // Names the list in the trace: the third argument when there are three, the fifth when --port
    // and its value come first.
    SCOPED_TRACE(c.arguments[2 + (c.arguments.size() > 3 ? 2 : 0)]);
    const auto start = std::chrono::steady_clock::now();
    const ProgramRun run = RunQuery(c.arguments);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 20);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find(c.messagePart), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  unlink(path);
}

TEST(QueryProgram, ABadEntryIsReportedWithItsControlsEscaped) {
  // The literal is split before "del" because its letters d and e would be read as more hex digits
  // of \x9B. The two pairs starting with C2 are controls that are valid UTF-8, so a JSON writer
  // that escapes only what it must would print them raw.
  const ProgramRun run = RunQuery({"--json", "status", "c1\xC2\x85\xC2\x9B" "del\x7F:x"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out.find("\xC2\x85"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("\xC2\x9B"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find('\x7F'), std::string::npos) << run.out;
  const std::vector<nlohmann::json> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["server"], "c1\xC2\x85\xC2\x9B" "del\x7F:x") << "exact, through JSON's escapes";
}

}  // namespace
