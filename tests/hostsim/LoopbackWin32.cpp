#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <cstring>

#include "hostsim/HostSim.h"
#include "hostsim/Loopback.h"

namespace hostsim {

namespace {

bool StartSockets() {
  // The static runs WSAStartup once per process and keeps the outcome, so a failed start is not
  // tried again.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

bool OpenBound(uint32_t* socketOut, uint8_t (&addressOut)[16], uint32_t ip) {
  SOCKET handle = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (handle == INVALID_SOCKET) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(ip);
  int length = sizeof address;
  DWORD timeout = 2000;
  if (::bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                   sizeof timeout) != 0) {
    ::closesocket(handle);
    return false;
  }
  static_assert(sizeof(sockaddr_in) == 16);
  std::memcpy(addressOut, &address, 16);
  *socketOut = static_cast<uint32_t>(handle);
  return true;
}

}  // namespace

bool OpenLoopback(Loopback* loopback, uint8_t senderOctet) {
  return OpenLoopbackFrom(loopback, 0x7F000000u | senderOctet);
}

bool OpenLoopbackFrom(Loopback* loopback, uint32_t senderAddress) {
  return StartSockets() && OpenBound(&loopback->receiver, loopback->receiverAddress, 0x7F000001u) &&
         OpenBound(&loopback->sender, loopback->senderAddress, senderAddress);
}

void CloseLoopback(Loopback* loopback) {
  if (loopback->receiver != 0) ::closesocket(loopback->receiver);
  if (loopback->sender != 0) ::closesocket(loopback->sender);
  loopback->receiver = loopback->sender = 0;
}

bool SendToReceiver(const Loopback& loopback, const void* data, size_t size) {
  return ::sendto(loopback.sender, static_cast<const char*>(data), static_cast<int>(size), 0,
                  reinterpret_cast<const sockaddr*>(loopback.receiverAddress), 16) == static_cast<int>(size);
}

int32_t ReceiveOnSender(const Loopback& loopback, void* buffer, size_t capacity) {
  // A datagram larger than the buffer makes recv fail with -1 here, where POSIX would cut it short
  // and return the shortened length.
  return ::recv(loopback.sender, static_cast<char*>(buffer), static_cast<int>(capacity), 0);
}

bool SendFromTo(uint32_t socket, const uint8_t (&to)[16], const void* data, size_t size) {
  return ::sendto(socket, static_cast<const char*>(data), static_cast<int>(size), 0,
                  reinterpret_cast<const sockaddr*>(to), 16) == static_cast<int>(size);
}

int32_t ReceiveQueued(uint32_t socket, void* buffer, size_t capacity) {
  // Wine hands loopback datagrams over through its server: allow it a moment.
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(static_cast<SOCKET>(socket), &readable);
  timeval wait{0, 200000};
  // Waits at most 200000 microseconds, or 0.2 s. Both a timeout (0) and an error (-1) differ from
  // the one ready socket expected, so recv runs only when something is there to read. Winsock
  // ignores the first argument of select.
  if (::select(0, &readable, nullptr, nullptr, &wait) != 1) return -1;
  return ::recv(socket, static_cast<char*>(buffer), static_cast<int>(capacity), 0);
}

int32_t ReceiveDirect(uint32_t socket, uint8_t* buffer, int32_t length, int32_t flags, void* from,
                      int32_t* fromLength) {
  return ::recvfrom(socket, reinterpret_cast<char*>(buffer), length, flags, static_cast<sockaddr*>(from),
                    reinterpret_cast<int*>(fromLength));
}

int32_t ReceiveThroughSlot(uint32_t socket, uint8_t* buffer, int32_t length, int32_t flags, void* from,
                           int32_t* fromLength) {
  using Recvfrom = int32_t(__attribute__((stdcall))*)(uint32_t, uint8_t*, int32_t, int32_t, void*, int32_t*);
  // The type says stdcall because Winsock functions remove their own arguments from the stack.
  // With another convention, caller and callee would disagree on the stack pointer after the call
  // in 32-bit code.
  auto function = reinterpret_cast<Recvfrom>(
      static_cast<uintptr_t>(HostSimulator::Get().Read<uint32_t>(Var::RecvfromSlot)));
  return function(socket, buffer, length, flags, from, fromLength);
}

}  // namespace hostsim
