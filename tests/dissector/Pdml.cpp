/*
 * Reads the PDML text in a single pass, one line at a time and without an XML parser, so it counts
 * on each opening tag standing on a line of its own. ParsePdml trims a line, tells its kind by the
 * first characters and pulls out attributes, which are unescaped on the way. A flag carried from
 * line to line says whether the chosen protocol is open.
 */
#include "Pdml.h"

#include <sstream>

namespace {

// The XML entities tshark writes into attribute values.
std::string Unescape(const std::string& text) {
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&quot;", "\""}, {"&apos;", "'"}, {"&#x27;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  std::string out;
  // Text that came out of an entity is not read again, so "&amp;lt;" becomes "&lt;" and not "<".
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, character] : kEntities) {
        const std::string name = entity;
        if (text.compare(i, name.size(), name) == 0) {
          out += character;
          i += name.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// The value of attribute `name` in one element's line; `found` tells
// whether it is there.
std::string Attribute(const std::string& line, const std::string& name, bool* found) {
  // The leading space keeps name=" from matching inside showname=".
  const std::string key = " " + name + "=\"";
  const size_t begin = line.find(key);
  *found = begin != std::string::npos;
  if (!*found) return "";
  const size_t valueBegin = begin + key.size();
  const size_t end = line.find('"', valueBegin);
  return Unescape(line.substr(valueBegin, end == std::string::npos ? std::string::npos : end - valueBegin));
}

std::string Trimmed(const std::string& line) {
  const size_t begin = line.find_first_not_of(" \t");
  return begin == std::string::npos ? "" : line.substr(begin);
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

std::vector<ShownPacket> ParsePdml(const std::string& pdml, const std::string& protocol) {
  std::vector<ShownPacket> packets;
  std::istringstream lines(pdml);
  std::string raw;
  bool inside = false;
  while (std::getline(lines, raw)) {
    const std::string line = Trimmed(raw);
    bool found = false;
    if (StartsWith(line, "<packet>")) {
      packets.emplace_back();
      inside = false;
      continue;
    }
    // Lines before the first packet have no record to go to, and back() on an empty vector is
    // undefined.
    if (packets.empty()) continue;
    ShownPacket& packet = packets.back();
    if (line.find("Lua Error") != std::string::npos || line.find("\"_ws.lua.error\"") != std::string::npos)
      packet.luaError = true;
    if (StartsWith(line, "<proto ")) {
      inside = Attribute(line, "name", &found) == protocol;
    } else if (StartsWith(line, "</proto>")) {
      inside = false;
    } else if (StartsWith(line, "<field ")) {
      const std::string name = Attribute(line, "name", &found);
      const std::string show = Attribute(line, "show", &found);
      // Taken whatever protocol is open, because frame.protocols belongs to the frame and not to
      // the chosen protocol.
      if (name == "frame.protocols") packet.stack = show;
      if (inside) packet.fields.emplace_back(name, show);
    }
  }
  return packets;
}
