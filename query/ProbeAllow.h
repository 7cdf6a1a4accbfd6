// Which servers /probe may ask: by default only the servers of the
// exporter's list (as they are written there, or at the addresses they
// were last found at) and those in the networks given to it; or, when it
// is opened to any, every server. An exporter that reaches networks its
// clients cannot would otherwise let anyone who reaches its port map them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "QueryList.h"
#include "QueryNet.h"

struct Network {
  uint32_t address = 0;  // host byte order, the bits past the prefix zero
  int prefix = 32;
};

// "A.B.C.D/N" (N from 0 to 32) or "A.B.C.D" (one address); false, with
// the reason, for anything else, a network with bits set past its prefix
// included.
bool ParseNetwork(const std::string& text, Network* network, std::string* error);
bool InNetwork(const Network& network, uint32_t address);

enum class ProbeAdmission {
  Listed,   // a server of the list: asked at once
  Allowed,  // an address in an allowed network (or any allowed)
  Resolve,  // a name: allowed when its address is
  Refused,
};

class ProbeAllowList {
 public:
  // defaultPort: the one list entries without a port take.
  ProbeAllowList(const std::vector<ListEntry>& entries, uint16_t defaultPort, std::vector<Network> networks,
                 bool any);

  // For a target that ValidProbeTarget takes.
  ProbeAdmission Admit(const std::string& target) const;
  bool AllowsAddress(const Endpoint& server) const;
  // The addresses the list's names were found at by its last survey
  // (ServerState::server); those of the survey before are forgotten.
  void LearnListed(const std::vector<std::string>& servers);

  bool Any() const { return any_; }
  bool Listed(const std::string& target) const;

 private:
  std::vector<Network> networks_;
  bool any_ = false;
  std::unordered_set<std::string> names_;  // HOST:PORT of the list's names, in lower case
  std::unordered_set<uint64_t> addresses_;  // the list's servers written as addresses, by EndpointKey
  mutable std::mutex lock_;
  std::unordered_set<uint64_t> found_;  // where the list's names were found last, by EndpointKey
};
