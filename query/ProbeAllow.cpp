/*
 * Decides whether a server may be probed. The constructor sorts the list's entries into address
 * keys and lower-case names. Admit tries these through Listed, then judges a numeric target with
 * AllowsAddress and answers Resolve for an unlisted name, which can be judged only once its
 * address is known. LearnListed replaces found_, the one member that changes after construction,
 * so lock_ guards it alone.
 */
#include "ProbeAllow.h"

#include <algorithm>
#include <cctype>

namespace {

// The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
// char can hold.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Prefix 0 stands apart because shifting 32 bits by 32 is undefined. A prefix of 24 gives ~0u <<
// 8, or 0xFFFFFF00.
uint32_t MaskOf(int prefix) { return prefix == 0 ? 0u : ~0u << (32 - prefix); }

}  // namespace

// The network may be partly filled on failure, so use it only after true. The error pointer must
// not be null.
bool ParseNetwork(const std::string& text, Network* network, std::string* error) {
  const size_t slash = text.find('/');
  const std::string address = text.substr(0, slash);
  if (!ParseIPv4(address, &network->address)) {
    *error = "\"" + text + "\" is not an IPv4 network (A.B.C.D/N), an address or any";
    return false;
  }
  network->prefix = 32;
  if (slash != std::string::npos) {
    const std::string bits = text.substr(slash + 1);
    // Length and digits are tested before std::stoi, which therefore sees one or two digits and
    // cannot throw.
    if (bits.empty() || bits.size() > 2 || !std::all_of(bits.begin(), bits.end(), [](char c) {
          return c >= '0' && c <= '9';
        }) || std::stoi(bits) > 32) {
      *error = "\"" + text + "\" has no prefix length from 0 to 32 after its '/'";
      return false;
    }
    network->prefix = std::stoi(bits);
  }
  if ((network->address & ~MaskOf(network->prefix)) != 0) {
    *error = "\"" + text + "\" has bits set past its prefix: write the network's first address";
    return false;
  }
  return true;
}

bool InNetwork(const Network& network, uint32_t address) {
  return (address & MaskOf(network.prefix)) == network.address;
}

ProbeAllowList::ProbeAllowList(const std::vector<ListEntry>& entries, uint16_t defaultPort,
                               std::vector<Network> networks, bool any)
    : networks_(std::move(networks)), any_(any) {
  for (const ListEntry& entry : entries) {
    std::string host;
    uint16_t port = 0;
    std::string ignored;
    // An entry that cannot be split is skipped and admits nothing.
    if (!SplitEndpoint(entry.text, &host, &port, &ignored, defaultPort)) continue;
    Endpoint server;
    server.port = port;
    if (ParseIPv4(host, &server.address)) {
      addresses_.insert(EndpointKey(server));
    } else {
      names_.insert(Lower(host) + ":" + std::to_string(port));
    }
  }
}

bool ProbeAllowList::Listed(const std::string& target) const {
  Endpoint server;
  std::string ignored;
  std::string host;
  if (!SplitEndpoint(target, &host, &server.port, &ignored)) return false;
  // Names match as whole text in the constructor's HOST:PORT form: with default port 7000, the
  // entry "Alpha" is stored as "alpha:7000".
  if (!ParseIPv4(host, &server.address)) return names_.count(Lower(target)) > 0;
  if (addresses_.count(EndpointKey(server)) > 0) return true;
  std::lock_guard<std::mutex> guard(lock_);
  return found_.count(EndpointKey(server)) > 0;
}

ProbeAdmission ProbeAllowList::Admit(const std::string& target) const {
  if (Listed(target)) return ProbeAdmission::Listed;
  Endpoint server;
  std::string ignored;
  std::string host;
  if (!SplitEndpoint(target, &host, &server.port, &ignored)) return ProbeAdmission::Refused;
  if (!ParseIPv4(host, &server.address)) return ProbeAdmission::Resolve;
  return AllowsAddress(server) ? ProbeAdmission::Allowed : ProbeAdmission::Refused;
}

// Networks admit an address on whatever port, while the two address sets need the port to match as
// well.
bool ProbeAllowList::AllowsAddress(const Endpoint& server) const {
  if (any_) return true;
  for (const Network& network : networks_) {
    if (InNetwork(network, server.address)) return true;
  }
  if (addresses_.count(EndpointKey(server)) > 0) return true;
  std::lock_guard<std::mutex> guard(lock_);
  return found_.count(EndpointKey(server)) > 0;
}

void ProbeAllowList::LearnListed(const std::vector<std::string>& servers) {
  std::unordered_set<uint64_t> found;
  for (const std::string& text : servers) {
    Endpoint server;
    std::string host;
    std::string ignored;
    if (SplitEndpoint(text, &host, &server.port, &ignored) && ParseIPv4(host, &server.address)) {
      found.insert(EndpointKey(server));
    }
  }
  // The new set is built before locking, so readers wait only for the swap. The guard is released
  // before the old set is destroyed, as it was declared later.
  std::lock_guard<std::mutex> guard(lock_);
  found_.swap(found);
}
