#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>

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

bool SendOn(int handle, const Endpoint& to, const uint8_t* data, size_t size) {
  const sockaddr_in address = SocketAddressOf(to);
  for (int round = 0; round < 4; ++round) {
    const ssize_t sent =
        sendto(handle, data, size, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (sent == static_cast<ssize_t>(size)) return true;
    // A pending ICMP report fails one call without the datagram going out.
    if (sent < 0 && (errno == ECONNREFUSED || errno == EINTR)) continue;
    return false;
  }
  return false;
}

Received ReceiveOn(int handle, uint8_t* buffer) {
  // Bounded, so that an error that stays cannot hold the caller here.
  for (int round = 0; round < 64; ++round) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const ssize_t count = recvfrom(handle, buffer, kReceiveBufferSize, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&address), &length);
    if (count >= 0) {
      Received received;
      if (address.sin_family != AF_INET) continue;
      received.kind = ReceiveKind::Datagram;
      received.from = EndpointOf(address);
      received.data = buffer;
      received.size = static_cast<size_t>(count);
      return received;
    }
    if (errno == EINTR) continue;
    // A report makes the read fail with its error before it is read.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Received{};
    // Any other error stands for a report in the error queue.
    const Received report = ReadErrorQueue(handle);
    if (report.kind != ReceiveKind::Nothing) return report;
  }
  return Received{};
}

int OpenUdp(int receiveBufferBytes) {
  const int handle = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (handle < 0) return -1;
  if (receiveBufferBytes > 0)
    setsockopt(handle, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
  const int on = 1;
  setsockopt(handle, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  return handle;
}

}  // namespace

bool StartSocketLibrary() { return true; }

void FillRandom(uint8_t* bytes, size_t size) {
  while (size > 0) {
    const ssize_t count = getrandom(bytes, size, 0);
    if (count < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no source of randomness: nothing it sends could be trusted
    }
    bytes += count;
    size -= static_cast<size_t>(count);
  }
}

struct SocketSet::Platform {
  int poller = -1;
  std::vector<int> handles;  // by id, -1 when free
  std::vector<int> freeIds;
  std::vector<epoll_event> events;
  uint8_t* buffer = nullptr;
};

SocketSet::SocketSet() : platform_(new Platform) {
  platform_->poller = epoll_create1(EPOLL_CLOEXEC);
  platform_->buffer = static_cast<uint8_t*>(std::malloc(kReceiveBufferSize));
  platform_->events.resize(1024);
}

SocketSet::~SocketSet() {
  for (int handle : platform_->handles) {
    if (handle >= 0) close(handle);
  }
  if (platform_->poller >= 0) close(platform_->poller);
  std::free(platform_->buffer);
  delete platform_;
}

size_t SocketSet::Limit() {
  static const size_t limit = [] {
    rlimit descriptors{};
    if (getrlimit(RLIMIT_NOFILE, &descriptors) != 0) return static_cast<size_t>(512);
    if (descriptors.rlim_cur < descriptors.rlim_max) {
      rlimit raised = descriptors;
      raised.rlim_cur = descriptors.rlim_max == RLIM_INFINITY ? 1 << 20 : descriptors.rlim_max;
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0) descriptors = raised;
    }
    // Room for the standard streams, the resolver's threads and the list.
    const rlim_t reserve = 64;
    const rlim_t usable = descriptors.rlim_cur > reserve + 16 ? descriptors.rlim_cur - reserve : 16;
    return static_cast<size_t>(std::min<rlim_t>(usable, 1 << 18));
  }();
  return limit;
}

int SocketSet::Open(std::string* error, int receiveBufferBytes) {
  if (platform_->poller < 0 || platform_->buffer == nullptr) {
    *error = std::string("no poller: ") + std::strerror(errno);
    return -1;
  }
  const int handle = OpenUdp(receiveBufferBytes);
  if (handle < 0) {
    *error = std::string("no UDP socket: ") + std::strerror(errno);
    return -1;
  }
  int id;
  if (!platform_->freeIds.empty()) {
    id = platform_->freeIds.back();
    platform_->freeIds.pop_back();
  } else {
    id = static_cast<int>(platform_->handles.size());
    platform_->handles.push_back(-1);
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u32 = static_cast<uint32_t>(id);
  if (epoll_ctl(platform_->poller, EPOLL_CTL_ADD, handle, &event) != 0) {
    *error = std::string("cannot wait on a socket: ") + std::strerror(errno);
    close(handle);
    platform_->freeIds.push_back(id);
    return -1;
  }
  platform_->handles[static_cast<size_t>(id)] = handle;
  ++open_;
  return id;
}

void SocketSet::Close(int id) {
  int& handle = platform_->handles[static_cast<size_t>(id)];
  if (handle < 0) return;
  close(handle);  // leaves the poller with it
  handle = -1;
  platform_->freeIds.push_back(id);
  --open_;
}

void SocketSet::SetReceiveBuffer(int id, int bytes) {
  const int handle = platform_->handles[static_cast<size_t>(id)];
  if (handle >= 0) setsockopt(handle, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

bool SocketSet::Send(int id, const Endpoint& to, const uint8_t* data, size_t size) {
  return SendOn(platform_->handles[static_cast<size_t>(id)], to, data, size);
}

void SocketSet::Wait(int timeoutMs, std::vector<int>* ready) {
  ready->clear();
  const int count = epoll_wait(platform_->poller, platform_->events.data(),
                               static_cast<int>(platform_->events.size()), timeoutMs < 0 ? 0 : timeoutMs);
  for (int i = 0; i < count; ++i) {
    const int id = static_cast<int>(platform_->events[static_cast<size_t>(i)].data.u32);
    if (platform_->handles[static_cast<size_t>(id)] >= 0) ready->push_back(id);
  }
}

Received SocketSet::ReceiveNow(int id) {
  const int handle = platform_->handles[static_cast<size_t>(id)];
  if (handle < 0) return Received{};
  return ReceiveOn(handle, platform_->buffer);
}

QuerySocket::~QuerySocket() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
  std::free(buffer_);
}

bool QuerySocket::Open(std::string* error, int receiveBufferBytes) {
  buffer_ = static_cast<uint8_t*>(std::malloc(kReceiveBufferSize));
  handle_ = OpenUdp(receiveBufferBytes);
  if (handle_ < 0 || buffer_ == nullptr) {
    *error = std::string("no UDP socket: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool QuerySocket::Send(const Endpoint& to, const Bytes& datagram) {
  return SendOn(static_cast<int>(handle_), to, datagram.data(), datagram.size());
}

bool QuerySocket::Wait(int timeoutMs) {
  // poll also returns for POLLERR, which need not be asked for, so a waiting error report ends the
  // wait as a datagram does. A timeout or an interrupted call gives false.
  pollfd readable{static_cast<int>(handle_), POLLIN, 0};
  return poll(&readable, 1, timeoutMs < 0 ? 0 : timeoutMs) == 1;
}

Received QuerySocket::ReceiveNow() { return ReceiveOn(static_cast<int>(handle_), buffer_); }
