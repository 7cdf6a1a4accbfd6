#include "QueryNet.h"

#include <cctype>

std::string EndpointText(const Endpoint& endpoint) {
  return std::to_string(endpoint.address >> 24) + "." + std::to_string((endpoint.address >> 16) & 0xFF) +
         "." + std::to_string((endpoint.address >> 8) & 0xFF) + "." +
         std::to_string(endpoint.address & 0xFF) + ":" + std::to_string(endpoint.port);
}

bool SplitEndpoint(const std::string& text, std::string* host, uint16_t* port, std::string* error,
                   uint16_t defaultPort) {
  const size_t colon = text.rfind(':');
  if (colon == 0 || (colon == std::string::npos && defaultPort == 0) || text.empty()) {
    *error = "\"" + text + "\" is not HOST:PORT" + (defaultPort == 0 ? " (or HOST with --port)" : "");
    return false;
  }
  *host = colon == std::string::npos ? text : text.substr(0, colon);
  unsigned long value = defaultPort;
  if (colon != std::string::npos) {
    const std::string digits = text.substr(colon + 1);
    bool ok = !digits.empty() && digits.size() <= 5;
    for (char c : digits) ok = ok && std::isdigit(static_cast<unsigned char>(c));
    if (ok) value = std::stoul(digits);
    if (!ok || value == 0 || value > 65535) {
      *error = "\"" + digits + "\" in \"" + text + "\" is not a port from 1 to 65535";
      return false;
    }
  }
  *port = static_cast<uint16_t>(value);
  return true;
}

bool ParseIPv4(const std::string& host, uint32_t* address) {
  // Four decimal parts of at most three digits, each at most 255.
  uint32_t value = 0;
  int parts = 0;
  for (size_t i = 0; i <= host.size(); ++parts) {
    size_t end = i;
    while (end < host.size() && std::isdigit(static_cast<unsigned char>(host[end]))) ++end;
    if (end == i || end - i > 3 || parts == 4) return false;
    const unsigned long part = std::stoul(host.substr(i, end - i));
    if (part > 255) return false;
    value = (value << 8) | static_cast<uint32_t>(part);
    if (end == host.size()) {
      i = end + 1;
    } else if (host[end] == '.') {
      i = end + 1;
      if (i == host.size()) return false;
    } else {
      return false;
    }
  }
  if (parts != 4) return false;
  *address = value;
  return true;
}

bool IsHostName(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i < host.size(); ++i) {
    const auto c = static_cast<unsigned char>(host[i]);
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
    if (++label > 63) return false;
  }
  // A last label of digits makes a malformed address, never a name.
  std::string last = host.back() == '.' ? host.substr(0, host.size() - 1) : host;
  last = last.substr(last.rfind('.') == std::string::npos ? 0 : last.rfind('.') + 1);
  bool digits = true;
  for (char c : last) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  return !digits;
}

bool ParseEndpoint(const std::string& text, Endpoint* endpoint, std::string* error, uint16_t defaultPort) {
  std::string host;
  uint16_t port = 0;
  if (!SplitEndpoint(text, &host, &port, error, defaultPort)) return false;
  if (!ParseIPv4(host, &endpoint->address) && (!IsHostName(host) || !ResolveIPv4(host, &endpoint->address))) {
    *error = "\"" + host + "\" in \"" + text + "\" is no IPv4 address and no name that resolves to one";
    return false;
  }
  endpoint->port = port;
  return true;
}
