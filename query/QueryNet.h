// UDP for korvane-query: one socket for all servers, with waits bounded by
// a timeout. One file per platform implements it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QueryWire.h"

struct Endpoint {
  uint32_t address = 0;  // IPv4, host byte order
  uint16_t port = 0;

  bool operator==(const Endpoint& other) const { return address == other.address && port == other.port; }
};

// The endpoint as one number, for lookups by source address and port.
inline uint64_t EndpointKey(const Endpoint& endpoint) {
  return (static_cast<uint64_t>(endpoint.address) << 16) | endpoint.port;
}

std::string EndpointText(const Endpoint& endpoint);

// "HOST:PORT" with HOST an IPv4 address or a name that resolves to one.
// Without a port, defaultPort is taken when it is not 0.
bool ParseEndpoint(const std::string& text, Endpoint* endpoint, std::string* error, uint16_t defaultPort = 0);

// "HOST:PORT" (or HOST, when defaultPort is not 0) taken apart; false,
// with the reason, when the port is missing or no port from 1 to 65535.
bool SplitEndpoint(const std::string& text, std::string* host, uint16_t* port, std::string* error,
                   uint16_t defaultPort = 0);

// A dotted IPv4 address of four decimal parts, in host byte order.
bool ParseIPv4(const std::string& host, uint32_t* address);

// Whether host can be a name in the DNS at all (labels of letters, digits,
// '-' and '_', 1 to 63 long, 253 in all): anything else is refused without
// asking a resolver.
bool IsHostName(const std::string& host);

// A name or dotted address as an IPv4 address, through the platform's
// resolver.
bool ResolveIPv4(const std::string& host, uint32_t* address);

// Bytes from the platform's cryptographic random source (platform file).
void FillRandom(uint8_t* bytes, size_t size);

// Starts the platform's socket library once; false when it cannot start
// (platform file).
bool StartSocketLibrary();

// The largest UDP payload over IPv4, and the socket's read buffer, in which
// a whole datagram always fits.
inline constexpr size_t kLargestDatagram = 65507;
inline constexpr size_t kReceiveBufferSize = 65536;
static_assert(kReceiveBufferSize > kLargestDatagram, "a datagram is read whole");

// What one read of the socket gave.
enum class ReceiveKind {
  Nothing,      // no datagram waiting
  Datagram,     // data and size hold it, from its source
  Unreachable,  // the platform reported a port unreachable
};

struct Received {
  ReceiveKind kind = ReceiveKind::Nothing;
  Endpoint from;
  // For Unreachable: whether from names the server whose port is closed
  // (a platform may report the error without saying which one).
  bool fromKnown = false;
  const uint8_t* data = nullptr;  // valid until the next read
  size_t size = 0;
};

class QuerySocket {
 public:
  QuerySocket() = default;
  ~QuerySocket();
  QuerySocket(const QuerySocket&) = delete;
  QuerySocket& operator=(const QuerySocket&) = delete;

  // receiveBufferBytes sizes the socket's receive buffer (the platform may
  // grant less).
  bool Open(std::string* error, int receiveBufferBytes = 1 << 20);
  bool Send(const Endpoint& to, const Bytes& datagram);
  // True when something can be read within timeoutMs.
  bool Wait(int timeoutMs);
  // Reads one datagram or report without waiting.
  Received ReceiveNow();

 private:
  intptr_t handle_ = -1;
  uint8_t* buffer_ = nullptr;  // kReceiveBufferSize bytes
};

// The sockets of a survey, each with a port of its own chosen by the
// platform, opened and closed as the survey needs them and waited on
// together. Ids are small numbers, reused after Close.
class SocketSet {
 public:
  SocketSet();
  ~SocketSet();
  SocketSet(const SocketSet&) = delete;
  SocketSet& operator=(const SocketSet&) = delete;

  // The id of a new socket, or -1 when none can be opened (error says why);
  // receiveBufferBytes sizes its receive buffer, 0 for the platform's.
  int Open(std::string* error, int receiveBufferBytes = 0);
  void Close(int id);
  // Sizes an open socket's receive buffer anew (the platform may grant less).
  void SetReceiveBuffer(int id, int bytes);
  size_t OpenCount() const { return open_; }
  // How many may be open at once: what the descriptor limit leaves (its
  // soft limit raised to the hard one, once) and what the platform's wait
  // handles well.
  static size_t Limit();

  // False when the datagram did not go out whole. A pending report of an
  // earlier datagram that fails the call is read and the send made again.
  bool Send(int id, const Endpoint& to, const uint8_t* data, size_t size);
  // Waits at most timeoutMs for something to read on any socket; the ids
  // of those that have it (all of them when the platform cannot tell).
  void Wait(int timeoutMs, std::vector<int>* ready);
  // Reads one datagram or report of that socket without waiting.
  Received ReceiveNow(int id);

 private:
  struct Platform;
  Platform* platform_;
  size_t open_ = 0;
};
