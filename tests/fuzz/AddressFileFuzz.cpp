// The address file fed any bytes. The input is "game_ip.txt" as
// ProbeFileAddresses reads it, in a private directory (so corpus paths must
// be absolute).
//
// Checked on every input: the host is asked to probe exactly the addresses
// that the file's grammar gives, in file order, each with the search's
// three values. The grammar is written out here from its definition:
// comma, space and line feed separate; the bytes 0x2A to 0x3F but the comma
// make up tokens; every other byte is dropped; a token longer than 20
// characters ends the file unprobed.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "hostsim/HostSim.h"
#include "servers/AddressFile.h"

using hostsim::HostFn;
using hostsim::HostSimulator;

namespace {

inline constexpr ServerQueryArgs kArgs = {0xBEEF, 0x12345678u, 0x9ABCDEF0u};

void Check(bool condition, const char* what) { fuzz::Check("address file", condition, what); }

std::vector<uint32_t> AddressesOf(const uint8_t* data, size_t size) {
  std::vector<uint32_t> addresses;
  std::string token;
  for (size_t at = 0; at <= size; ++at) {
    const int byte = at == size ? -1 : data[at];
    if (byte == -1 || byte == ',' || byte == ' ' || byte == '\n') {
      if (!token.empty()) addresses.push_back(static_cast<uint32_t>(::inet_addr(token.c_str())));
      token.clear();
    } else if (byte >= 0x2A && byte <= 0x3F) {
      if (token.size() == 20) break;
      token.push_back(static_cast<char>(byte));
    }
  }
  return addresses;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  HostSimulator::Start();
  // Every input is a file written anew.
  fuzz::EnterPrivateDirectory("address file", "addresses", {"game_ip.txt"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HostSimulator& sim = HostSimulator::Get();
  FILE* file = std::fopen("game_ip.txt", "wb");
  Check(file != nullptr && std::fwrite(data, 1, size, file) == size, "cannot write the file");
  std::fclose(file);

  sim.ClearCalls();
  ProbeFileAddresses(kArgs);
  const std::vector<hostsim::HostCall> probes = sim.CallsTo(HostFn::QueryServer);
  const std::vector<uint32_t> expected = AddressesOf(data, size);
  Check(probes.size() == expected.size(), "not the file's number of addresses");
  for (size_t i = 0; i < probes.size(); ++i) {
    Check(probes[i].Arg(0) == expected[i], "not the file's address");
    Check(probes[i].Arg(1) == kArgs.first && probes[i].Arg(2) == kArgs.second &&
              probes[i].Arg(3) == kArgs.third,
          "not the search's values");
  }
  Check(sim.Calls().size() == probes.size(), "another host call");
  return 0;
}
