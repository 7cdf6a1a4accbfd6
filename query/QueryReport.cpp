/*
 * Turns finished exchanges, unusable list entries and plain sends into output, each as terminal
 * text or as a JSON object. The status and player reports decode the stored answer again and fall
 * back to a failure message when there is none. Text and JSON share the helpers that word failures
 * and name status fields, so both forms agree. Controls in server strings are replaced in the
 * status text but kept in JSON, where JsonLine escapes them at the end.
 */
#include "QueryReport.h"

#include <cmath>
#include <cstdio>
#include <cstring>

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
  return CodePage437ToUtf8(FieldString(reply.status.data() + field.offset, kStatusTextSize), controls);
}

std::string RosterName(const RosterEntry& entry, Controls controls) {
  return CodePage437ToUtf8(FieldString(reinterpret_cast<const uint8_t*>(entry.name), kNameFieldSize),
                           controls);
}

// The field's stable name: its kind and its offset in the record.
std::string StatusFieldName(const StatusField& field) {
  // Indexed by the enum's value, so the order must match StatusFieldKind. A U16 field at offset 12
  // is named "u16_12"; moving a field changes its name for scripts.
  static const char* const kKinds[] = {"text", "u8", "u16", "u32"};
  return std::string(kKinds[static_cast<int>(field.kind)]) + "_" + std::to_string(field.offset);
}

// The server's address, and the name it was given by, if any.
std::string ServerLabel(const Endpoint& server, const std::string& entry) {
  const std::string address = EndpointText(server);
  return entry.empty() ? address : address + " (" + EscapeForTerminal(entry) + ")";
}

std::string Tries(int attempts) { return std::to_string(attempts) + (attempts == 1 ? " try" : " tries"); }

// The short result that scripts can switch on.
const char* ResultOf(const Exchange& exchange, const char* goodResult) {
  // The order decides: a closed port outranks refused datagrams, and those outrank silence. An
  // exchange that refused some datagrams but then got its answer counts as good.
  if (exchange.answered) return goodResult;
  if (exchange.unreachable) return "unreachable";
  if (exchange.badDatagrams > 0) return "bad answer";
  return "no answer";
}

// Checks causes in the same order as ResultOf, so that the message and the short result name the
// same one.
std::string Failure(const Exchange& exchange) {
  if (exchange.unreachable) return "port unreachable";
  if (exchange.badDatagrams > 0) {
    return "bad answer: " + exchange.badReason +
           (exchange.badDatagrams > 1 ? " (" + std::to_string(exchange.badDatagrams) + " datagrams refused)"
                                      : "");
  }
  // Zero attempts means the run's deadline came while the exchange was still waiting to start.
  if (exchange.attempts == 0) return "no answer: not asked before the deadline";
  return "no answer after " + Tries(exchange.attempts);
}

// A server without the player stays silent: silence may mean either.
std::string PlayerFoundFailure(const Exchange& exchange) {
  // The hint is added only for silence; a closed port or a refused datagram already says what
  // happened.
  const bool silent = !exchange.unreachable && exchange.badDatagrams == 0;
  return Failure(exchange) + (silent ? ": no player of that name, or the server does not answer" : "");
}

std::string Answered(const Exchange& exchange, const char* verb) {
  std::string text = std::string(verb) + " in " + Format("%.1f ms", exchange.roundTripMs);
  // The first time counts from the latest try, the second from the first one. With a timeout of
  // 1000 ms and an answer 40 ms after the second try, this reads about "answered in 40.0 ms on try
  // 2, 1040.0 ms after the first".
  if (exchange.attempts > 1) {
    text += " on try " + std::to_string(exchange.attempts) + ", " + Format("%.1f ms", exchange.elapsedMs) +
            " after the first";
  }
  return text;
}

// Holds the keys common to every exchange. entry, rtt_ms and bad_datagrams are left out when they
// do not apply, so readers must test for them; elapsed_ms is always there and is 0 for an exchange
// that never started.
nlohmann::json Base(const Exchange& exchange, const char* goodResult) {
  nlohmann::json object;
  object["server"] = EndpointText(exchange.server);
  if (!exchange.entry.empty()) object["entry"] = exchange.entry;
  object["answered"] = exchange.answered;
  object["result"] = ResultOf(exchange, goodResult);
  object["attempts"] = exchange.attempts;
  if (exchange.answered) object["rtt_ms"] = Milliseconds(exchange.roundTripMs);
  object["elapsed_ms"] = Milliseconds(exchange.elapsedMs);
  if (exchange.badDatagrams > 0) object["bad_datagrams"] = exchange.badDatagrams;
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

// Lists the options in table order after the raw word, which also shows bits that have no name in
// the table.
std::string OptionsText(uint32_t word) {
  std::string text = Hex32(word) + ":";
  for (const OptionName& option : kOptionNames) {
    text += std::string(" ") + option.key + ((word & option.bit) != 0 ? " on" : " off");
  }
  return text;
}

// Builds one block of several lines, or a single line when there is no usable answer.
std::string StatusText(const Exchange& exchange) {
  const std::string server = ServerLabel(exchange.server, exchange.entry);
  StatusReply reply;
  std::string error;
  if (!exchange.answered || !DecodeStatusReply(exchange.answer, &reply, &error)) {
    return server + "  " + Failure(exchange) + "\n";
  }
  std::string text = server + "  " + Answered(exchange, "answered") + "\n";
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
    // Only the two numbers pass through the fixed buffer; the name is appended afterwards, so its
    // length cannot cut the line short.
    std::snprintf(line, sizeof line, "    %4u  %6u  ", entry.side, entry.objectByte);
    text += line + RosterName(entry, Controls::Replace) + "\n";
  }
  return text;
}

std::string PlayerFoundText(const Exchange& exchange) {
  const std::string server = ServerLabel(exchange.server, exchange.entry);
  PlayerFoundReply reply;
  std::string error;
  if (!exchange.answered || !DecodePlayerFound(exchange.answer, &reply, &error)) {
    return server + "  " + PlayerFoundFailure(exchange) + "\n";
  }
  return server + "  " + Answered(exchange, "found") + ": side " + std::to_string(reply.side) + ", object " +
         std::to_string(reply.objectByte) + ", text \"" + CodePage437ToUtf8(reply.text) + "\"\n";
}

nlohmann::json StatusJson(const Exchange& exchange) {
  nlohmann::json object = Base(exchange, "answered");
  StatusReply reply;
  std::string error;
  if (!exchange.answered || !DecodeStatusReply(exchange.answer, &reply, &error)) {
    object["error"] = Failure(exchange);
    return object;
  }
  nlohmann::json options;
  options["word"] = reply.optionWord;
  for (const OptionName& option : kOptionNames) options[option.key] = (reply.optionWord & option.bit) != 0;
  object["options"] = options;
  // Made an object explicitly, because a default json value is null and would be written so if no
  // field were added.
  nlohmann::json status = nlohmann::json::object();
  for (const StatusField& field : kStatusFields) {
    if (field.kind == StatusFieldKind::Text) {
      status[StatusFieldName(field)] = StatusString(reply, field, Controls::Keep);
    } else {
      status[StatusFieldName(field)] = StatusNumber(reply, field);
    }
  }
  object["status"] = status;
  // For the same reason an empty server gives [] and not null.
  nlohmann::json roster = nlohmann::json::array();
  for (const RosterEntry& entry : reply.roster) {
    roster.push_back({{"side", entry.side},
                      {"object_byte", entry.objectByte},
                      {"name", RosterName(entry, Controls::Keep)}});
  }
  object["roster"] = roster;
  return object;
}

nlohmann::json PlayerFoundJson(const Exchange& exchange) {
  nlohmann::json object = Base(exchange, "found");
  PlayerFoundReply reply;
  std::string error;
  if (!exchange.answered || !DecodePlayerFound(exchange.answer, &reply, &error)) {
    object["error"] = PlayerFoundFailure(exchange);
  } else {
    object["found"] = {{"side", reply.side},
                       {"object_byte", reply.objectByte},
                       {"text", CodePage437ToUtf8(reply.text, Controls::Keep)}};
  }
  return object;
}

// The entry, its origin and the error can all carry bytes from the user's list, so each is escaped
// before it reaches the terminal.
std::string BadEntryText(const ListEntry& entry, const std::string& error) {
  return EscapeForTerminal(entry.text) + "  bad entry" +
         (entry.origin.empty() ? "" : " (" + EscapeForTerminal(entry.origin) + ")") + ": " +
         EscapeForTerminal(error) + "\n";
}

// Uses the same server, answered, result and error keys as a failed exchange, so one reader
// handles both. Here server holds the text as written, since no address came of it.
nlohmann::json BadEntryJson(const ListEntry& entry, const std::string& error) {
  nlohmann::json object;
  object["server"] = entry.text;
  if (!entry.origin.empty()) object["origin"] = entry.origin;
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

// An indent of -1 keeps the object on one line. The replace handler matters for list entries that
// are not valid UTF-8: the default handler would throw, while this one writes a replacement
// character. Escaping comes after the dump, since before it the backslashes would be escaped
// again.
std::string JsonLine(const nlohmann::json& object) {
  return EscapeRemainingControls(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) +
         "\n";
}
