#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "hostsim/HostSim.h"
#include "hostsim/Loopback.h"

namespace hostsim {

namespace {

bool OpenBound(uint32_t* socketOut, uint8_t (&addressOut)[16], uint32_t ip) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(ip);
  socklen_t length = sizeof address;
  timeval timeout{2, 0};
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    ::close(fd);
    return false;
  }
  static_assert(sizeof(sockaddr_in) == 16);
  std::memcpy(addressOut, &address, 16);
  *socketOut = static_cast<uint32_t>(fd);
  return true;
}

}  // namespace

bool OpenLoopback(Loopback* loopback, uint8_t senderOctet) {
  return OpenLoopbackFrom(loopback, 0x7F000000u | senderOctet);
}

bool OpenLoopbackFrom(Loopback* loopback, uint32_t senderAddress) {
  return OpenBound(&loopback->receiver, loopback->receiverAddress, 0x7F000001u) &&
         OpenBound(&loopback->sender, loopback->senderAddress, senderAddress);
}

void CloseLoopback(Loopback* loopback) {
  if (loopback->receiver != 0) ::close(static_cast<int>(loopback->receiver));
  if (loopback->sender != 0) ::close(static_cast<int>(loopback->sender));
  // Zero marks a socket as not open, so closing the same struct twice is harmless.
  loopback->receiver = loopback->sender = 0;
}

bool SendToReceiver(const Loopback& loopback, const void* data, size_t size) {
  return ::sendto(static_cast<int>(loopback.sender), data, size, 0,
                  reinterpret_cast<const sockaddr*>(loopback.receiverAddress),
                  16) == static_cast<ssize_t>(size);
}

int32_t ReceiveOnSender(const Loopback& loopback, void* buffer, size_t capacity) {
  return static_cast<int32_t>(::recv(static_cast<int>(loopback.sender), buffer, capacity, 0));
}

bool SendFromTo(uint32_t socket, const uint8_t (&to)[16], const void* data, size_t size) {
  return ::sendto(static_cast<int>(socket), data, size, 0, reinterpret_cast<const sockaddr*>(to), 16) ==
         static_cast<ssize_t>(size);
}

int32_t ReceiveQueued(uint32_t socket, void* buffer, size_t capacity) {
  // MSG_DONTWAIT overrides the socket's two-second timeout for this one call. An empty datagram
  // gives 0, which differs from the -1 for an empty queue.
  return static_cast<int32_t>(::recv(static_cast<int>(socket), buffer, capacity, MSG_DONTWAIT));
}

bool OpenForeignPair(Loopback* pair, ForeignSource kind) {
  *pair = Loopback{};
  int fds[2] = {-1, -1};
  if (kind == ForeignSource::Local) {
    // Neither end of a socketpair is bound to a name, so the receiver gets no usable source
    // address with the datagram.
    if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) != 0) return false;
  } else {
    fds[0] = ::socket(AF_INET6, SOCK_DGRAM, 0);
    fds[1] = ::socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    // The order matters: bind chooses the receiver's port, getsockname puts it into address, and
    // connect aims the sender at it. Both descriptors were requested before this check, so each is
    // closed only if it was really opened.
    if (fds[0] < 0 || fds[1] < 0 ||
        ::bind(fds[0], reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fds[0], reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::connect(fds[1], reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (fds[0] >= 0) ::close(fds[0]);
      if (fds[1] >= 0) ::close(fds[1]);
      return false;
    }
  }
  timeval timeout{2, 0};
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // The two address arrays stay zero, since a 28-byte IPv6 address would not fit in them. Sending
  // relies on the connection instead, so SendToReceiver is not for these pairs.
  pair->receiver = static_cast<uint32_t>(fds[0]);
  pair->sender = static_cast<uint32_t>(fds[1]);
  return true;
}

bool SendOnPair(const Loopback& pair, const void* data, size_t size) {
  return ::send(static_cast<int>(pair.sender), data, size, 0) == static_cast<ssize_t>(size);
}

int32_t ReceiveDirect(uint32_t socket, uint8_t* buffer, int32_t length, int32_t flags, void* from,
                      int32_t* fromLength) {
  return static_cast<int32_t>(::recvfrom(static_cast<int>(socket), buffer, static_cast<size_t>(length), flags,
                                         static_cast<sockaddr*>(from),
                                         reinterpret_cast<socklen_t*>(fromLength)));
}

int32_t ReceiveThroughSlot(uint32_t socket, uint8_t* buffer, int32_t length, int32_t flags, void* from,
                           int32_t* fromLength) {
  using Recvfrom = int32_t (*)(uint32_t, uint8_t*, int32_t, int32_t, void*, int32_t*);
  // The slot is read on every call, so a function written there takes effect with the next
  // receive. Right after Start() it holds the platform's own recvfrom.
  auto function = reinterpret_cast<Recvfrom>(
      static_cast<uintptr_t>(HostSimulator::Get().Read<uint32_t>(Var::RecvfromSlot)));
  return function(socket, buffer, length, flags, from, fromLength);
}

}  // namespace hostsim
