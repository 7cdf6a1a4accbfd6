/*
 * Turns endpoints into text and back, leaving name resolution to the platform's ResolveIPv4.
 */
#include "QueryNet.h"

#include <cctype>

std::string EndpointText(const Endpoint& endpoint) {
  return std::to_string(endpoint.address >> 24) + "." + std::to_string((endpoint.address >> 16) & 0xFF) +
         "." + std::to_string((endpoint.address >> 8) & 0xFF) + "." +
         std::to_string(endpoint.address & 0xFF) + ":" + std::to_string(endpoint.port);
}

// Splits at the last colon. A written port wins over defaultPort, and "host:" is refused even with
// a default, because its port is empty. On failure endpoint->port keeps its old value.
bool ParseEndpoint(const std::string& text, Endpoint* endpoint, std::string* error, uint16_t defaultPort) {
  const size_t colon = text.rfind(':');
  if (colon == 0 || (colon == std::string::npos && defaultPort == 0) || text.empty()) {
    *error = "\"" + text + "\" is not HOST:PORT" + (defaultPort == 0 ? " (or HOST with --port)" : "");
    return false;
  }
  const std::string host = colon == std::string::npos ? text : text.substr(0, colon);
  unsigned long value = defaultPort;
  if (colon != std::string::npos) {
    const std::string port = text.substr(colon + 1);
    // Five digits at most keep stoul from overflowing; 99999 still gets through here and fails the
    // range check below.
    bool digits = !port.empty() && port.size() <= 5;
    for (char c : port) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (digits) value = std::stoul(port);
    if (!digits || value == 0 || value > 65535) {
      *error = "\"" + port + "\" in \"" + text + "\" is not a port from 1 to 65535";
      return false;
    }
  }
  if (!ResolveIPv4(host, &endpoint->address)) {
    *error = "\"" + host + "\" in \"" + text + "\" is no IPv4 address and no name that resolves to one";
    return false;
  }
  endpoint->port = static_cast<uint16_t>(value);
  return true;
}
