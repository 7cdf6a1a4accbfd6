#include "BenchPlatform.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "platform/Platform.h"

namespace bench {

namespace {

uint32_t g_now = 0;
uint8_t g_datagram[65536];
uint32_t g_datagramSize = 0;
bool g_haveDatagram = false;
uint8_t g_source[16] = {};
bool g_systemCall = false;
bool g_standInSend = false;
bool g_takeCookies = false;
SendRecord g_sends;

// A Challenge, taken into the stand-in datagram's trailer: true when it
// was one.
bool TakeChallengeCookie(const void* data, size_t length) {
  static const uint8_t kChallengeHead[4] = {0x3A, 0xF1, 0x0A, 0x00};
  if (!g_takeCookies || length != 16 || g_datagramSize < 16 || std::memcmp(data, kChallengeHead, 4) != 0)
    return false;
  std::memcpy(g_datagram + g_datagramSize - 12, static_cast<const uint8_t*>(data) + 4, 8);
  ++g_sends.cookiesTaken;
  return true;
}

using SendToFunction = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);

SendToFunction LibrarySendTo() {
  static const auto function = reinterpret_cast<SendToFunction>(dlsym(RTLD_NEXT, "sendto"));
  return function;
}

}  // namespace

void SetClock(uint32_t milliseconds) { g_now = milliseconds; }
void AdvanceClock(uint32_t milliseconds) { g_now += milliseconds; }

bool ModuleReadsSetClock() {
  const uint32_t saved = g_now;
  // A probe value the module's clock must return; the saved time is then put back, so a run's
  // clock is undisturbed.
  g_now = 0x12345678u;
  const bool ours = PlatformMilliseconds() == 0x12345678u;
  g_now = saved;
  return ours;
}

void SetStandInDatagram(const void* data, uint32_t size, const uint8_t (&source)[16]) {
  g_datagramSize = size < sizeof g_datagram ? size : sizeof g_datagram;
  std::memcpy(g_datagram, data, g_datagramSize);
  std::memcpy(g_source, source, sizeof g_source);
  g_haveDatagram = true;
}

void SetStandInSource(const uint8_t (&source)[16]) { std::memcpy(g_source, source, sizeof g_source); }

void SetStandInSystemCall(bool withSystemCall) { g_systemCall = withSystemCall; }
void SetStandInSend(bool on) { g_standInSend = on; }
void SetStandInCookieTaking(bool on) { g_takeCookies = on; }
const SendRecord& StandInSends() { return g_sends; }
void ResetStandInSends() { g_sends = SendRecord{}; }

void Ipv4Address(uint32_t ipv4, uint16_t port, uint8_t (&address)[16]) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(ipv4);
  std::memset(address, 0, sizeof address);
  std::memcpy(address, &in, sizeof in);
}

void LoopbackAddress(uint8_t octet, uint16_t port, uint8_t (&address)[16]) {
  Ipv4Address(0x7F000000u | octet, port, address);
}

}  // namespace bench

// The module's clock in this program.
uint32_t PlatformMilliseconds() { return bench::g_now; }

// The module's random source in this program: the same bytes in every run,
// so that the source secret, and with it every set, slot and cookie that
// the secret decides, is the same in every run, and so are the counts that
// depend on them.
bool PlatformFillRandom(void* out, uint32_t size) {
  if (out == nullptr) return false;
  auto* bytes = static_cast<uint8_t*>(out);
  for (uint32_t at = 0; at < size; ++at) bytes[at] = static_cast<uint8_t>(0x5Bu + 0x9Du * at);
  return true;
}

extern "C" ssize_t recvfrom(int, void* buffer, size_t length, int, sockaddr* from, socklen_t* fromLength) {
  using namespace bench;
  if (g_systemCall) ::syscall(SYS_getppid);
  // Before the first datagram is set, a receive fails as an empty non-blocking socket does.
  if (!g_haveDatagram) {
    errno = EAGAIN;
    return -1;
  }
  // A 64-byte datagram read into 16 bytes copies and returns 16.
  const size_t copied = g_datagramSize < length ? g_datagramSize : length;
  std::memcpy(buffer, g_datagram, copied);
  if (from != nullptr && fromLength != nullptr) {
    // A short address buffer gets only what fits, yet the length written back is the full 16.
    const socklen_t room = *fromLength < sizeof g_source ? *fromLength : sizeof g_source;
    std::memcpy(from, g_source, room);
    *fromLength = sizeof g_source;
  }
  return static_cast<ssize_t>(copied);
}

extern "C" ssize_t sendto(int socket, const void* data, size_t length, int flags, const sockaddr* to,
                          socklen_t toLength) {
  using namespace bench;
  if (!g_standInSend) return LibrarySendTo()(socket, data, length, flags, to, toLength);
  if (TakeChallengeCookie(data, length)) return static_cast<ssize_t>(length);
  ++g_sends.count;
  g_sends.lastSize = static_cast<uint32_t>(length);
  std::memcpy(g_sends.lastFirstBytes, data, length < 4 ? length : 4);
  std::memcpy(g_sends.lastBytes, data, length < sizeof g_sends.lastBytes ? length : sizeof g_sends.lastBytes);
  return static_cast<ssize_t>(length);
}
