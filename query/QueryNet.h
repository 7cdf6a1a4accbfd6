// UDP for korvane-query: one socket for all servers, with waits bounded by
// a timeout. One file per platform implements it.
#pragma once

#include <cstdint>
#include <string>

#include "QueryWire.h"

struct Endpoint {
  uint32_t address = 0;  // IPv4, host byte order
  uint16_t port = 0;

  bool operator==(const Endpoint& other) const { return address == other.address && port == other.port; }
};

std::string EndpointText(const Endpoint& endpoint);

// "HOST:PORT" with HOST an IPv4 address or a name that resolves to one.
bool ParseEndpoint(const std::string& text, Endpoint* endpoint, std::string* error);

// A name or dotted address as an IPv4 address.
bool ResolveIPv4(const std::string& host, uint32_t* address);

// Starts the platform's socket library once; false when it cannot start
// (platform file).
bool StartSocketLibrary();

class QuerySocket {
 public:
  QuerySocket() = default;
  ~QuerySocket();
  QuerySocket(const QuerySocket&) = delete;
  QuerySocket& operator=(const QuerySocket&) = delete;

  bool Open(std::string* error);
  bool Send(const Endpoint& to, const Bytes& datagram);
  // True when a datagram arrived within timeoutMs.
  bool Receive(int timeoutMs, Bytes* datagram, Endpoint* from);

 private:
  intptr_t handle_ = -1;
};
