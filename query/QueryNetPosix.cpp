/*
 * Implements the query socket for Linux with one unconnected UDP socket and a heap buffer that
 * each read reuses. Open must succeed before the other calls; after it, a caller typically waits,
 * then reads until nothing is left. Datagrams come from the normal receive queue and closed ports
 * from the socket's error queue, and ReceiveNow merges both into one kind of result. Addresses are
 * in host byte order outside and converted at the system calls.
 */
#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "QueryNet.h"

namespace {

constexpr uint8_t kIcmpDestinationUnreachable = 3;
constexpr uint8_t kIcmpPortUnreachable = 3;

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

// One report of the socket's error queue: with IP_RECVERR the kernel keeps
// each ICMP error there, with the destination of the datagram that caused
// it as the message's address.
Received ReadErrorQueue(int handle) {
  sockaddr_in destination{};
  uint8_t control[512];
  // Receives the start of the datagram that caused the error. Nothing reads it, so cutting it at
  // 64 bytes does no harm.
  uint8_t ignored[64];
  iovec part{ignored, sizeof ignored};
  msghdr message{};
  message.msg_name = &destination;
  message.msg_namelen = sizeof destination;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  Received received;
  // An empty queue fails here at once and gives Nothing.
  if (recvmsg(handle, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return received;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != IPPROTO_IP || header->cmsg_type != IP_RECVERR ||
        header->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) {
      continue;
    }
    sock_extended_err report;
    // Copied out, since the byte array behind the control data promises no alignment for the
    // struct.
    std::memcpy(&report, CMSG_DATA(header), sizeof report);
    // Other reports, such as host unreachable, are taken off the queue but come back as Nothing;
    // the exchange then runs on to its timeouts.
    if (report.ee_origin == SO_EE_ORIGIN_ICMP && report.ee_type == kIcmpDestinationUnreachable &&
        report.ee_code == kIcmpPortUnreachable && destination.sin_family == AF_INET) {
      received.kind = ReceiveKind::Unreachable;
      received.from = EndpointOf(destination);
      received.fromKnown = true;
    }
  }
  return received;
}

}  // namespace

bool StartSocketLibrary() { return true; }

QuerySocket::~QuerySocket() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
  std::free(buffer_);
}

bool QuerySocket::Open(std::string* error, int receiveBufferBytes) {
  buffer_ = static_cast<uint8_t*>(std::malloc(kReceiveBufferSize));
  handle_ = socket(AF_INET, SOCK_DGRAM, 0);
  if (handle_ < 0 || buffer_ == nullptr) {
    *error = std::string("no UDP socket: ") + std::strerror(errno);
    return false;
  }
  const int handle = static_cast<int>(handle_);
  setsockopt(handle, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
  const int on = 1;
  // Without this option Linux does not report ICMP errors on an unconnected UDP socket, and a
  // closed port would look like a silent one.
  setsockopt(handle, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  return true;
}

bool QuerySocket::Send(const Endpoint& to, const Bytes& datagram) {
  const sockaddr_in address = SocketAddressOf(to);
  for (;;) {
    const ssize_t sent = sendto(static_cast<int>(handle_), datagram.data(), datagram.size(), 0,
                                reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (sent == static_cast<ssize_t>(datagram.size())) return true;
    // A pending ICMP report fails one call without the datagram going out.
    if (sent < 0 && (errno == ECONNREFUSED || errno == EINTR)) continue;
    return false;
  }
}

bool QuerySocket::Wait(int timeoutMs) {
  // poll also returns for POLLERR, which need not be asked for, so a waiting error report ends the
  // wait as a datagram does. A timeout or an interrupted call gives false.
  pollfd readable{static_cast<int>(handle_), POLLIN, 0};
  return poll(&readable, 1, timeoutMs < 0 ? 0 : timeoutMs) == 1;
}

Received QuerySocket::ReceiveNow() {
  const int handle = static_cast<int>(handle_);
  // Bounded, so that an error that stays cannot hold the caller here.
  for (int round = 0; round < 64; ++round) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const ssize_t count = recvfrom(handle, buffer_, kReceiveBufferSize, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&address), &length);
    // A count of 0 is an empty datagram, not an end of stream.
    if (count >= 0) {
      Received received;
      if (address.sin_family != AF_INET) continue;
      received.kind = ReceiveKind::Datagram;
      received.from = EndpointOf(address);
      received.data = buffer_;
      received.size = static_cast<size_t>(count);
      return received;
    }
    if (errno == EINTR) continue;
    // The error queue is read even with no datagram waiting: Send may already have used up the
    // pending error while its report is still queued.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadErrorQueue(handle);
    // Any other error stands for a report in the error queue.
    const Received report = ReadErrorQueue(handle);
    // A report of another kind does not end the loop, so datagrams behind it are still read.
    if (report.kind != ReceiveKind::Nothing) return report;
  }
  return Received{};
}
