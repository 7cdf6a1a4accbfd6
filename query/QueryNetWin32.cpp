#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come before windows.h.
#include <bcrypt.h>

#include <cstdlib>
#include <vector>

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

bool SendOn(SOCKET handle, const Endpoint& to, const uint8_t* data, size_t size) {
  const sockaddr_in address = SocketAddressOf(to);
  return sendto(handle, reinterpret_cast<const char*>(data), static_cast<int>(size), 0,
                reinterpret_cast<const sockaddr*>(&address), sizeof address) == static_cast<int>(size);
}

Received ReceiveOn(SOCKET handle, uint8_t* buffer) {
  // Bounded, so that an error that stays cannot hold the caller here.
  for (int round = 0; round < 64; ++round) {
    sockaddr_in address{};
    int length = sizeof address;
    const int count = recvfrom(handle, reinterpret_cast<char*>(buffer), static_cast<int>(kReceiveBufferSize), 0,
                               reinterpret_cast<sockaddr*>(&address), &length);
    Received received;
    if (count >= 0) {
      if (address.sin_family != AF_INET) continue;
      received.kind = ReceiveKind::Datagram;
      received.from = EndpointOf(address);
      received.data = buffer;
      received.size = static_cast<size_t>(count);
      return received;
    }
    const int error = WSAGetLastError();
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
  return Received{};
}

SOCKET OpenUdp(int receiveBufferBytes) {
  const SOCKET handle = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (handle == INVALID_SOCKET) return handle;
  if (receiveBufferBytes > 0) {
    setsockopt(handle, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBufferBytes),
               sizeof receiveBufferBytes);
  }
  // Port unreachable reports stay on (the platform's default): recvfrom
  // fails with WSAECONNRESET once for each, which ReceiveNow hands on.
  u_long nonBlocking = 1;
  ioctlsocket(handle, FIONBIO, &nonBlocking);
  return handle;
}

}  // namespace

struct SocketSet::Platform {
  std::vector<SOCKET> handles;  // by id, INVALID_SOCKET when free
  std::vector<int> freeIds;
  std::vector<WSAPOLLFD> polled;
  std::vector<int> polledIds;
  uint8_t* buffer = nullptr;
};

SocketSet::SocketSet() : platform_(new Platform) {
  platform_->buffer = static_cast<uint8_t*>(std::malloc(kReceiveBufferSize));
}

SocketSet::~SocketSet() {
  for (SOCKET handle : platform_->handles) {
    if (handle != INVALID_SOCKET) closesocket(handle);
  }
  std::free(platform_->buffer);
  delete platform_;
}

// WSAPoll looks at every socket on every call: a few thousand keep it cheap.
size_t SocketSet::Limit() { return 4096; }

int SocketSet::Open(std::string* error, int receiveBufferBytes) {
  if (!StartSocketLibrary() || platform_->buffer == nullptr) {
    *error = "the socket library does not start";
    return -1;
  }
  const SOCKET handle = OpenUdp(receiveBufferBytes);
  if (handle == INVALID_SOCKET) {
    *error = "no UDP socket: error " + std::to_string(WSAGetLastError());
    return -1;
  }
  int id;
  if (!platform_->freeIds.empty()) {
    id = platform_->freeIds.back();
    platform_->freeIds.pop_back();
  } else {
    id = static_cast<int>(platform_->handles.size());
    platform_->handles.push_back(INVALID_SOCKET);
  }
  platform_->handles[static_cast<size_t>(id)] = handle;
  ++open_;
  return id;
}

void SocketSet::Close(int id) {
  SOCKET& handle = platform_->handles[static_cast<size_t>(id)];
  if (handle == INVALID_SOCKET) return;
  closesocket(handle);
  handle = INVALID_SOCKET;
  platform_->freeIds.push_back(id);
  --open_;
}

void SocketSet::SetReceiveBuffer(int id, int bytes) {
  const SOCKET handle = platform_->handles[static_cast<size_t>(id)];
  if (handle != INVALID_SOCKET) {
    setsockopt(handle, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
  }
}

bool SocketSet::Send(int id, const Endpoint& to, const uint8_t* data, size_t size) {
  return SendOn(platform_->handles[static_cast<size_t>(id)], to, data, size);
}

void SocketSet::Wait(int timeoutMs, std::vector<int>* ready) {
  ready->clear();
  platform_->polled.clear();
  platform_->polledIds.clear();
  for (size_t id = 0; id < platform_->handles.size(); ++id) {
    if (platform_->handles[id] == INVALID_SOCKET) continue;
    WSAPOLLFD entry{};
    entry.fd = platform_->handles[id];
    entry.events = POLLRDNORM;
    platform_->polled.push_back(entry);
    platform_->polledIds.push_back(static_cast<int>(id));
  }
  if (platform_->polled.empty()) {
    Sleep(static_cast<DWORD>(timeoutMs < 0 ? 0 : timeoutMs));
    return;
  }
  const int count = WSAPoll(platform_->polled.data(), static_cast<ULONG>(platform_->polled.size()),
                            timeoutMs < 0 ? 0 : timeoutMs);
  if (count <= 0) return;
  for (size_t i = 0; i < platform_->polled.size(); ++i) {
    if (platform_->polled[i].revents != 0) ready->push_back(platform_->polledIds[i]);
  }
}

Received SocketSet::ReceiveNow(int id) {
  const SOCKET handle = platform_->handles[static_cast<size_t>(id)];
  if (handle == INVALID_SOCKET) return Received{};
  return ReceiveOn(handle, platform_->buffer);
}

void FillRandom(uint8_t* bytes, size_t size) {
  if (BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    std::abort();  // no source of randomness: nothing it sends could be trusted
  }
}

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
  const SOCKET handle = OpenUdp(receiveBufferBytes);
  if (handle == INVALID_SOCKET || buffer_ == nullptr) {
    *error = "no UDP socket: error " + std::to_string(WSAGetLastError());
    return false;
  }
  handle_ = static_cast<intptr_t>(handle);
  return true;
}

bool QuerySocket::Send(const Endpoint& to, const Bytes& datagram) {
  return SendOn(SocketOf(handle_), to, datagram.data(), datagram.size());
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

Received QuerySocket::ReceiveNow() { return ReceiveOn(SocketOf(handle_), buffer_); }
