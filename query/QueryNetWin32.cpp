/*
 * Implements the query socket on Winsock, with one unconnected, non-blocking UDP socket and a heap
 * buffer that each read overwrites. Open starts the library first and must succeed before the
 * other calls. Closed ports have no queue of their own here: they show up as a failed recvfrom,
 * which ReceiveNow turns into an Unreachable result, with or without a known source.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>

#include "QueryNet.h"

namespace {

sockaddr_in SocketAddressOf(const Endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(endpoint.address);
  address.sin_port = htons(endpoint.port);
  return address;
}

Endpoint EndpointOf(const sockaddr_in& address) {
  return Endpoint{ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

SOCKET SocketOf(intptr_t handle) { return static_cast<SOCKET>(handle); }

}  // namespace

bool StartSocketLibrary() {
  // A static local runs WSAStartup on the first call only; later calls return the remembered
  // result, even when it was a failure.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

QuerySocket::~QuerySocket() {
  // The value -1 equals INVALID_SOCKET once converted, so it marks a socket that was never opened.
  if (handle_ != -1) closesocket(SocketOf(handle_));
  std::free(buffer_);
}

bool QuerySocket::Open(std::string* error, int receiveBufferBytes) {
  if (!StartSocketLibrary()) {
    *error = "the socket library does not start";
    return false;
  }
  buffer_ = static_cast<uint8_t*>(std::malloc(kReceiveBufferSize));
  const SOCKET handle = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (handle == INVALID_SOCKET || buffer_ == nullptr) {
    *error = "no UDP socket: error " + std::to_string(WSAGetLastError());
    return false;
  }
  handle_ = static_cast<intptr_t>(handle);
  setsockopt(handle, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBufferBytes),
             sizeof receiveBufferBytes);
  // Port unreachable reports stay on (the platform's default): recvfrom
  // fails with WSAECONNRESET once for each, which ReceiveNow hands on.
  u_long nonBlocking = 1;
  // recvfrom is called below without a no-wait flag, so ReceiveNow returns promptly only because
  // the socket itself does not block.
  ioctlsocket(handle, FIONBIO, &nonBlocking);
  return true;
}

bool QuerySocket::Send(const Endpoint& to, const Bytes& datagram) {
  const sockaddr_in address = SocketAddressOf(to);
  return sendto(SocketOf(handle_), reinterpret_cast<const char*>(datagram.data()),
                static_cast<int>(datagram.size()), 0, reinterpret_cast<const sockaddr*>(&address),
                sizeof address) == static_cast<int>(datagram.size());
}

bool QuerySocket::Wait(int timeoutMs) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(SocketOf(handle_), &readable);
  const int wait = timeoutMs < 0 ? 0 : timeoutMs;
  // timeval takes seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval timeout{wait / 1000, (wait % 1000) * 1000};
  // Winsock ignores the first argument. A timeout (0) and an error both give false.
  return select(0, &readable, nullptr, nullptr, &timeout) == 1;
}

Received QuerySocket::ReceiveNow() {
  // Bounded, so that an error that stays cannot hold the caller here.
  for (int round = 0; round < 64; ++round) {
    sockaddr_in address{};
    int length = sizeof address;
    const int count =
        recvfrom(SocketOf(handle_), reinterpret_cast<char*>(buffer_), static_cast<int>(kReceiveBufferSize), 0,
                 reinterpret_cast<sockaddr*>(&address), &length);
    Received received;
    // A count of 0 is an empty datagram and is handed on like any other.
    if (count >= 0) {
      if (address.sin_family != AF_INET) continue;
      received.kind = ReceiveKind::Datagram;
      received.from = EndpointOf(address);
      received.data = buffer_;
      received.size = static_cast<size_t>(count);
      return received;
    }
    const int error = WSAGetLastError();
    // Nothing is waiting, so the result keeps its default kind, Nothing.
    if (error == WSAEWOULDBLOCK) return received;
    if (error == WSAECONNRESET) {
      // A port unreachable. Whether the source address is filled in with
      // the closed port's server is not promised, so it counts only when
      // it is there.
      received.kind = ReceiveKind::Unreachable;
      received.fromKnown = address.sin_family == AF_INET && address.sin_addr.s_addr != 0;
      if (received.fromKnown) received.from = EndpointOf(address);
      return received;
    }
  }
  // Errors other than the two above are retried, and after 64 rounds the caller is told that
  // nothing was there.
  return Received{};
}
