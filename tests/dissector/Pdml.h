// What tshark shows of a capture in its PDML output (-T pdml): per packet,
// its protocol stack and the fields of one protocol, in tree order.
#pragma once

#include <string>
#include <utility>
#include <vector>

// A field's filter name and the value tshark shows for it.
using ShownField = std::pair<std::string, std::string>;

struct ShownPacket {
  std::string stack;               // frame.protocols, "raw:ip:udp:data"
  std::vector<ShownField> fields;  // every field inside the chosen protocol, nested ones included
  bool luaError = false;           // a Lua script failed on the packet
};

// Parses tshark's PDML, keeping the fields inside the protocol `protocol`.
std::vector<ShownPacket> ParsePdml(const std::string& pdml, const std::string& protocol);
