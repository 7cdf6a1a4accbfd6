#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "QueryNet.h"

namespace {

sockaddr_in SocketAddressOf(const Endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(endpoint.address);
  address.sin_port = htons(endpoint.port);
  return address;
}

}  // namespace

bool StartSocketLibrary() { return true; }

QuerySocket::~QuerySocket() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

bool QuerySocket::Open(std::string* error) {
  handle_ = socket(AF_INET, SOCK_DGRAM, 0);
  if (handle_ < 0) {
    *error = std::string("no UDP socket: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool QuerySocket::Send(const Endpoint& to, const Bytes& datagram) {
  const sockaddr_in address = SocketAddressOf(to);
  return sendto(static_cast<int>(handle_), datagram.data(), datagram.size(), 0,
                reinterpret_cast<const sockaddr*>(&address),
                sizeof address) == static_cast<ssize_t>(datagram.size());
}

bool QuerySocket::Receive(int timeoutMs, Bytes* datagram, Endpoint* from) {
  pollfd readable{static_cast<int>(handle_), POLLIN, 0};
  if (poll(&readable, 1, timeoutMs < 0 ? 0 : timeoutMs) != 1) return false;
  uint8_t buffer[2048];
  sockaddr_in address{};
  socklen_t length = sizeof address;
  const ssize_t count = recvfrom(static_cast<int>(handle_), buffer, sizeof buffer, 0,
                                 reinterpret_cast<sockaddr*>(&address), &length);
  // An error (such as a port reported unreachable) is no datagram.
  if (count < 0 || address.sin_family != AF_INET) return false;
  datagram->assign(buffer, buffer + count);
  from->address = ntohl(address.sin_addr.s_addr);
  from->port = ntohs(address.sin_port);
  return true;
}
