#include "QueryReport.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "TextCodec.h"
#include "options/OptionNames.h"

namespace {

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// Rounds to whole microseconds, so 12.34567 becomes 12.346 in JSON.
double Milliseconds(double value) { return std::round(value * 1000) / 1000; }


// The server's address, and the name it was given by, if any.
std::string ServerLabel(const Endpoint& server, const std::string& entry) {
  const std::string address = EndpointText(server);
  return entry.empty() ? address : address + " (" + EscapeForTerminal(entry) + ")";
}

// A server without the player stays silent: silence may mean either.
std::string FailureOf(const ServerResult& result, AnswerKind kind) {
  if (kind == AnswerKind::PlayerFound && result.outcome == ServerOutcome::NoAnswer) {
    return result.error + ": no player of that name, or the server does not answer";
  }
  return result.error;
}

std::string Answered(const ServerResult& result, const char* verb) {
  std::string text = std::string(verb) + " in " + Format("%.1f ms", result.rttMs);
  if (result.attempts > 1) {
    text += " on try " + std::to_string(result.attempts) + ", " + Format("%.1f ms", result.elapsedMs) +
            " after the first";
  }
  // An echoed answer came from a server that saw this tool's own nonce;
  // one without the echo, from a server that predates the proof.
  if (result.echoed) text += result.challenged ? ", address proved through a challenge" : ", address proved";
  return text;
}

nlohmann::json Base(const ServerResult& result, AnswerKind kind) {
  nlohmann::json object;
  object["server"] = EndpointText(result.server);
  if (!result.name.empty()) object["entry"] = result.name;
  object["answered"] = result.outcome == ServerOutcome::Answered;
  object["result"] = ResultWord(result, kind);
  object["attempts"] = result.attempts;
  if (result.outcome == ServerOutcome::Answered) {
    object["rtt_ms"] = Milliseconds(result.rttMs);
    object["echoed"] = result.echoed;
  }
  object["elapsed_ms"] = Milliseconds(result.elapsedMs);
  if (result.badDatagrams > 0) object["bad_datagrams"] = result.badDatagrams;
  return object;
}

std::string StatusText(const ServerResult& result) {
  const std::string server = ServerLabel(result.server, result.name);
  if (result.outcome != ServerOutcome::Answered) return server + "  " + result.error + "\n";
  const StatusReply& reply = result.status;
  std::string text = server + "  " + Answered(result, "answered") + "\n";
  text += "  options " + OptionsText(reply.optionWord) + "\n";
  text += "  status ";
  for (const StatusField& field : kStatusFields) {
    text += " " + StatusFieldName(field) + "=";
    text += field.kind == StatusFieldKind::Text ? "\"" + StatusString(reply, field, Controls::Replace) + "\""
                                                : std::to_string(StatusNumber(reply, field));
  }
  text += "\n  " + std::to_string(reply.roster.size()) + (reply.roster.size() == 1 ? " player" : " players") +
          "\n    side  object  name\n";
  for (const RosterEntry& entry : reply.roster) {
    char line[96];
    std::snprintf(line, sizeof line, "    %4u  %6u  ", entry.side, entry.objectByte);
    text += line + RosterName(entry, Controls::Replace) + "\n";
  }
  return text;
}

std::string PlayerFoundText(const ServerResult& result) {
  const std::string server = ServerLabel(result.server, result.name);
  if (result.outcome != ServerOutcome::Answered) {
    return server + "  " + FailureOf(result, AnswerKind::PlayerFound) + "\n";
  }
  const PlayerFoundReply& reply = result.player;
  return server + "  " + Answered(result, "found") + ": side " + std::to_string(reply.side) + ", object " +
         std::to_string(reply.objectByte) + ", text \"" + NameCodePage().ToUtf8(reply.text) + "\"\n";
}

// A JSON string as JsonLine writes it, for text that is valid UTF-8.
void AppendJsonString(std::string& out, const std::string& text) {
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<uint8_t>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<uint8_t>(text[i + 1]) : 0;
    char escape[8];
    switch (byte) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
      std::snprintf(escape, sizeof escape, "\\u%04x", next);
      out += escape;
      ++i;
    } else {
      out += static_cast<char>(byte);
    }
  }
  out += '"';
}

std::string RosterJsonText(const StatusReply& reply) {
  std::string out = "[";
  out.reserve(reply.roster.size() * 48 + 2);
  for (size_t k = 0; k < reply.roster.size(); ++k) {
    const RosterEntry& entry = reply.roster[k];
    if (k > 0) out += ',';
    out += "{\"name\":";
    AppendJsonString(out, RosterName(entry, Controls::Keep));
    out += ",\"object_byte\":" + std::to_string(entry.objectByte) + ",\"side\":" + std::to_string(entry.side) + "}";
  }
  return out + "]";
}

nlohmann::json StatusJson(const ServerResult& result, bool withRoster = true) {
  nlohmann::json object = Base(result, AnswerKind::Status);
  if (result.outcome != ServerOutcome::Answered) {
    object["error"] = result.error;
    return object;
  }
  const StatusReply& reply = result.status;
  nlohmann::json options;
  options["word"] = reply.optionWord;
  for (const OptionName& option : kOptionNames) options[option.key] = (reply.optionWord & option.bit) != 0;
  object["options"] = options;
  nlohmann::json status = nlohmann::json::object();
  for (const StatusField& field : kStatusFields) {
    if (field.kind == StatusFieldKind::Text) {
      status[StatusFieldName(field)] = StatusString(reply, field, Controls::Keep);
    } else {
      status[StatusFieldName(field)] = StatusNumber(reply, field);
    }
  }
  object["status"] = status;
  nlohmann::json roster = nlohmann::json::array();
  for (const RosterEntry& entry : withRoster ? reply.roster : std::vector<RosterEntry>()) {
    roster.push_back({{"side", entry.side},
                      {"object_byte", entry.objectByte},
                      {"name", RosterName(entry, Controls::Keep)}});
  }
  object["roster"] = roster;
  return object;
}

nlohmann::json PlayerFoundJson(const ServerResult& result) {
  nlohmann::json object = Base(result, AnswerKind::PlayerFound);
  if (result.outcome != ServerOutcome::Answered) {
    object["error"] = FailureOf(result, AnswerKind::PlayerFound);
  } else {
    object["found"] = {{"side", result.player.side},
                       {"object_byte", result.player.objectByte},
                       {"text", NameCodePage().ToUtf8(result.player.text, Controls::Keep)}};
  }
  return object;
}

// JSON leaves DEL and the C1 controls as they are; escaped, the line is
// just as exact and safe on a terminal. They can only stand in strings.
std::string EscapeRemainingControls(const std::string& dumped) {
  std::string out;
  out.reserve(dumped.size());
  for (size_t i = 0; i < dumped.size(); ++i) {
    const auto byte = static_cast<uint8_t>(dumped[i]);
    // The 0 after the last byte lies outside the C1 range, so a final 0xC2 is copied as it is.
    const auto next = i + 1 < dumped.size() ? static_cast<uint8_t>(dumped[i + 1]) : 0;
    if (byte == 0x7F) {
      out += "\\u007f";
    } else if (byte == 0xC2 && next >= 0x80 && next < 0xA0) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", next);
      out += escape;
      // Skips the second byte, which the escape already covers.
      ++i;
    } else {
      out += dumped[i];
    }
  }
  return out;
}

}  // namespace

// Reads the field byte by byte as little-endian, whatever the host's order: bytes 34 12 (hex) give
// 0x1234, or 4660. The offset is not checked against the record, so the field table must stay
// within it.
uint32_t StatusNumber(const StatusReply& reply, const StatusField& field) {
  const uint8_t* at = reply.status.data() + field.offset;
  switch (field.kind) {
    case StatusFieldKind::U8:
      return at[0];
    case StatusFieldKind::U16:
      return static_cast<uint32_t>(at[0] | (at[1] << 8));
    default:
      // The top byte is widened to unsigned before its shift; as a promoted int, a value of 0x80
      // or more would move into the sign bit.
      return static_cast<uint32_t>(at[0] | (at[1] << 8) | (at[2] << 16)) |
             (static_cast<uint32_t>(at[3]) << 24);
  }
}

std::string StatusString(const StatusReply& reply, const StatusField& field, Controls controls) {
  return NameCodePage().ToUtf8(FieldString(reply.status.data() + field.offset, kStatusTextSize), controls);
}

std::string RosterName(const RosterEntry& entry, Controls controls) {
  return NameCodePage().ToUtf8(FieldString(reinterpret_cast<const uint8_t*>(entry.name), kNameFieldSize),
                               controls);
}

// The field's stable name: its kind and its offset in the record.
std::string StatusFieldName(const StatusField& field) {
  // Indexed by the enum's value, so the order must match StatusFieldKind. A U16 field at offset 12
  // is named "u16_12"; moving a field changes its name for scripts.
  static const char* const kKinds[] = {"text", "u8", "u16", "u32"};
  return std::string(kKinds[static_cast<int>(field.kind)]) + "_" + std::to_string(field.offset);
}

const char* ResultWord(const ServerResult& result, AnswerKind kind) {
  switch (result.outcome) {
    case ServerOutcome::Answered:
      return kind == AnswerKind::Status ? "answered" : "found";
    case ServerOutcome::Unreachable:
      return "unreachable";
    case ServerOutcome::BadAnswer:
      return "bad answer";
    case ServerOutcome::BadEntry:
    case ServerOutcome::Unresolved:
      return "bad entry";
    default:
      return "no answer";
  }
}

std::string ResultText(const ServerResult& result, AnswerKind kind) {
  if (result.outcome == ServerOutcome::BadEntry || result.outcome == ServerOutcome::Unresolved) {
    return BadEntryText(*result.entry, result.error);
  }
  return kind == AnswerKind::Status ? StatusText(result) : PlayerFoundText(result);
}

nlohmann::json ResultJson(const ServerResult& result, AnswerKind kind) {
  if (result.outcome == ServerOutcome::BadEntry || result.outcome == ServerOutcome::Unresolved) {
    return BadEntryJson(*result.entry, result.error);
  }
  return kind == AnswerKind::Status ? StatusJson(result) : PlayerFoundJson(result);
}

std::string Rfc3339(std::chrono::system_clock::time_point at) {
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
  std::tm utc{};
#if defined(_WIN32)
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(milliseconds % 1000));
  return text;
}

// Lists the options in table order after the raw word, which also shows bits that have no name in
// the table.
std::string OptionsText(uint32_t word) {
  std::string text = Hex32(word) + ":";
  for (const OptionName& option : kOptionNames) {
    text += std::string(" ") + option.key + ((word & option.bit) != 0 ? " on" : " off");
  }
  return text;
}

std::string BadEntryText(const ListEntry& entry, const std::string& error) {
  return EscapeForTerminal(entry.text) + "  bad entry" +
         (entry.origin.empty() ? "" : " (" + EscapeForTerminal(entry.origin.text()) + ")") + ": " +
         EscapeForTerminal(error) + "\n";
}

nlohmann::json BadEntryJson(const ListEntry& entry, const std::string& error) {
  nlohmann::json object;
  object["server"] = entry.text;
  if (!entry.origin.empty()) object["origin"] = entry.origin.text();
  object["answered"] = false;
  object["result"] = "bad entry";
  object["error"] = error;
  return object;
}

// Reports only whether the socket took the datagram; no answer is awaited. The byte count is given
// for failed sends too.
std::string SentText(const Endpoint& server, const std::string& entry, bool sent, size_t bytes,
                     const char* what) {
  return ServerLabel(server, entry) + "  " + (sent ? "sent " : "could not send ") + what + " (" +
         std::to_string(bytes) + " bytes)\n";
}

nlohmann::json SentJson(const Endpoint& server, const std::string& entry, bool sent, size_t bytes) {
  nlohmann::json object{{"server", EndpointText(server)},
                        {"sent", sent},
                        {"result", sent ? "sent" : "not sent"},
                        {"bytes", bytes}};
  if (!entry.empty()) object["entry"] = entry;
  return object;
}

std::string ResultJsonLine(const ServerResult& result, AnswerKind kind, const nlohmann::json& extra) {
  const bool roster = kind == AnswerKind::Status && result.outcome == ServerOutcome::Answered &&
                      result.status.roster.size() > 8;
  nlohmann::json object = roster ? StatusJson(result, false) : ResultJson(result, kind);
  for (auto member = extra.begin(); member != extra.end(); ++member) object[member.key()] = member.value();
  if (!roster) return JsonLine(object);
  // The roster is written on its own, in the place the dump keeps for it.
  static const char kPlace[] = "\x01roster\x01";
  object["roster"] = kPlace;
  std::string line = JsonLine(object);
  const std::string placed = "\"\\u0001roster\\u0001\"";
  const size_t at = line.find(placed);
  if (at == std::string::npos) return JsonLine(ResultJson(result, kind));
  return line.replace(at, placed.size(), RosterJsonText(result.status));
}

// An indent of -1 keeps the object on one line. The replace handler matters for list entries that
// are not valid UTF-8: the default handler would throw, while this one writes a replacement
// character. Escaping comes after the dump, since before it the backslashes would be escaped
// again.
std::string JsonLine(const nlohmann::json& object) {
  return EscapeRemainingControls(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) +
         "\n";
}
