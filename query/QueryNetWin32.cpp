#include <winsock2.h>
#include <ws2tcpip.h>

#include "QueryNet.h"

namespace {

sockaddr_in SocketAddressOf(const Endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(endpoint.address);
  address.sin_port = htons(endpoint.port);
  return address;
}

SOCKET SocketOf(intptr_t handle) { return static_cast<SOCKET>(handle); }

}  // namespace

bool StartSocketLibrary() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

QuerySocket::~QuerySocket() {
  if (handle_ != -1) closesocket(SocketOf(handle_));
}

bool QuerySocket::Open(std::string* error) {
  if (!StartSocketLibrary()) {
    *error = "the socket library does not start";
    return false;
  }
  const SOCKET handle = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (handle == INVALID_SOCKET) {
    *error = "no UDP socket: error " + std::to_string(WSAGetLastError());
    return false;
  }
  handle_ = static_cast<intptr_t>(handle);
  // A port reported unreachable must not end every later receive.
  DWORD off = 0;
  DWORD returned = 0;
  constexpr DWORD kReportConnectionReset = 0x9800000C;  // SIO_UDP_CONNRESET
  WSAIoctl(handle, kReportConnectionReset, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
  return true;
}

bool QuerySocket::Send(const Endpoint& to, const Bytes& datagram) {
  const sockaddr_in address = SocketAddressOf(to);
  return sendto(SocketOf(handle_), reinterpret_cast<const char*>(datagram.data()),
                static_cast<int>(datagram.size()), 0, reinterpret_cast<const sockaddr*>(&address),
                sizeof address) == static_cast<int>(datagram.size());
}

bool QuerySocket::Receive(int timeoutMs, Bytes* datagram, Endpoint* from) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(SocketOf(handle_), &readable);
  const int wait = timeoutMs < 0 ? 0 : timeoutMs;
  timeval timeout{wait / 1000, (wait % 1000) * 1000};
  if (select(0, &readable, nullptr, nullptr, &timeout) != 1) return false;
  char buffer[2048];
  sockaddr_in address{};
  int length = sizeof address;
  const int count =
      recvfrom(SocketOf(handle_), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&address), &length);
  if (count < 0 || address.sin_family != AF_INET) return false;
  datagram->assign(buffer, buffer + count);
  from->address = ntohl(address.sin_addr.s_addr);
  from->port = ntohs(address.sin_port);
  return true;
}
