// What the module benchmarks put under the module instead of the platform:
// a millisecond clock whose time they set, a random source that gives the
// same key in every run, and the socket library's recvfrom and sendto
// replaced by stand-ins. The module itself is unchanged; this program links
// its own PlatformMilliseconds and PlatformFillRandom (the platform's clock
// and random source are libraries of their own, which the linker then
// leaves out), and its own recvfrom and sendto, which the module's calls
// reach as they would reach the C library's.
#pragma once

#include <cstdint>

namespace bench {

// The module's clock.
void SetClock(uint32_t milliseconds);
void AdvanceClock(uint32_t milliseconds);
// True when the module reads the time set here (the program was linked
// with this clock and not the platform's).
bool ModuleReadsSetClock();

// Every recvfrom of this program hands out this datagram and source
// address, bounded by the caller's buffer, and returns the datagram's size.
// With a system call, each receive also makes one (getppid), as cheap a
// kernel entry as there is, standing in for the socket's.
void SetStandInDatagram(const void* data, uint32_t size, const uint8_t (&source)[16]);
// Only the source address, for a run that rotates it between receives.
void SetStandInSource(const uint8_t (&source)[16]);
void SetStandInSystemCall(bool withSystemCall);

// sendto: recorded and not sent when the stand-in send is on; otherwise
// handed to the C library.
void SetStandInSend(bool on);
// While on, a Challenge that the module sends through the stand-in is not
// recorded as a send: its cookie goes into the stand-in datagram's trailer
// (the cookie of its last 16 bytes), as a tool takes the cookie it is
// handed, and it is counted apart.
void SetStandInCookieTaking(bool on);
struct SendRecord {
  uint64_t count = 0;     // stand-in sends since the last reset
  uint64_t cookiesTaken = 0;  // Challenges whose cookie the stand-in datagram took
  uint32_t lastSize = 0;  // bytes of the last one
  uint8_t lastFirstBytes[4] = {};
  uint8_t lastBytes[16] = {};  // the first 16 of the last one
};
const SendRecord& StandInSends();
void ResetStandInSends();

// An IPv4 socket address (address and port in host byte order).
void Ipv4Address(uint32_t ipv4, uint16_t port, uint8_t (&address)[16]);
// 127.0.0.octet:port.
void LoopbackAddress(uint8_t octet, uint16_t port, uint8_t (&address)[16]);

}  // namespace bench
