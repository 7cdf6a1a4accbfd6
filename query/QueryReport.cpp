#include "QueryReport.h"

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

uint32_t StatusNumber(const StatusReply& reply, const StatusField& field) {
  const uint8_t* at = reply.status.data() + field.offset;
  switch (field.kind) {
    case StatusFieldKind::U8:
      return at[0];
    case StatusFieldKind::U16:
      return static_cast<uint32_t>(at[0] | (at[1] << 8));
    default:
      return static_cast<uint32_t>(at[0] | (at[1] << 8) | (at[2] << 16)) |
             (static_cast<uint32_t>(at[3]) << 24);
  }
}

std::string StatusText(const StatusReply& reply, const StatusField& field) {
  return CodePage437ToUtf8(FieldString(reply.status.data() + field.offset, kStatusTextSize));
}

// The field's stable name: its kind and its offset in the record.
std::string StatusFieldName(const StatusField& field) {
  static const char* const kKinds[] = {"text", "u8", "u16", "u32"};
  return std::string(kKinds[static_cast<int>(field.kind)]) + "_" + std::to_string(field.offset);
}

std::string Failure(const Exchange& exchange, const std::string& error) {
  if (!exchange.answered) return "no answer after " + std::to_string(exchange.attempts) + " tries";
  return "bad answer: " + error;
}

std::string RoundTrip(const Exchange& exchange) { return Format("%.1f ms", exchange.roundTripMs); }

nlohmann::json Base(const Exchange& exchange) {
  nlohmann::json object;
  object["server"] = EndpointText(exchange.server);
  object["answered"] = exchange.answered;
  object["attempts"] = exchange.attempts;
  if (exchange.answered) object["rtt_ms"] = exchange.roundTripMs;
  return object;
}

}  // namespace

std::string OptionsText(uint32_t word) {
  std::string text = Hex32(word) + ":";
  for (const OptionName& option : kOptionNames) {
    text += std::string(" ") + option.key + ((word & option.bit) != 0 ? " on" : " off");
  }
  return text;
}

bool IsGoodStatus(const Exchange& exchange) {
  StatusReply reply;
  std::string error;
  return exchange.answered && DecodeStatusReply(exchange.answer, &reply, &error);
}

bool IsGoodPlayerFound(const Exchange& exchange) {
  PlayerFoundReply reply;
  std::string error;
  return exchange.answered && DecodePlayerFound(exchange.answer, &reply, &error);
}

std::string StatusText(const Exchange& exchange) {
  const std::string server = EndpointText(exchange.server);
  StatusReply reply;
  std::string error;
  if (!exchange.answered || !DecodeStatusReply(exchange.answer, &reply, &error)) {
    return server + "  " + Failure(exchange, error) + "\n";
  }
  std::string text = server + "  answered in " + RoundTrip(exchange) + "\n";
  text += "  options " + OptionsText(reply.optionWord) + "\n";
  text += "  status ";
  for (const StatusField& field : kStatusFields) {
    text += " " + StatusFieldName(field) + "=";
    text += field.kind == StatusFieldKind::Text ? "\"" + StatusText(reply, field) + "\""
                                                : std::to_string(StatusNumber(reply, field));
  }
  text += "\n  " + std::to_string(reply.roster.size()) + (reply.roster.size() == 1 ? " player" : " players") +
          "\n    side  object  name\n";
  for (const RosterEntry& entry : reply.roster) {
    char line[96];
    std::snprintf(line, sizeof line, "    %4u  %6u  ", entry.side, entry.objectByte);
    text += line +
            CodePage437ToUtf8(FieldString(reinterpret_cast<const uint8_t*>(entry.name), kNameFieldSize)) +
            "\n";
  }
  return text;
}

std::string PlayerFoundText(const Exchange& exchange) {
  const std::string server = EndpointText(exchange.server);
  PlayerFoundReply reply;
  std::string error;
  if (!exchange.answered) {
    return server + "  no answer after " + std::to_string(exchange.attempts) +
           " tries: no player of that name, or the server does not answer\n";
  }
  if (!DecodePlayerFound(exchange.answer, &reply, &error)) return server + "  bad answer: " + error + "\n";
  return server + "  found in " + RoundTrip(exchange) + ": side " + std::to_string(reply.side) + ", object " +
         std::to_string(reply.objectByte) + ", text \"" + CodePage437ToUtf8(reply.text) + "\"\n";
}

nlohmann::json StatusJson(const Exchange& exchange) {
  nlohmann::json object = Base(exchange);
  StatusReply reply;
  std::string error;
  if (!exchange.answered || !DecodeStatusReply(exchange.answer, &reply, &error)) {
    object["error"] = Failure(exchange, error);
    return object;
  }
  nlohmann::json options;
  options["word"] = reply.optionWord;
  for (const OptionName& option : kOptionNames) options[option.key] = (reply.optionWord & option.bit) != 0;
  object["options"] = options;
  nlohmann::json status = nlohmann::json::object();
  for (const StatusField& field : kStatusFields) {
    if (field.kind == StatusFieldKind::Text) {
      status[StatusFieldName(field)] = StatusText(reply, field);
    } else {
      status[StatusFieldName(field)] = StatusNumber(reply, field);
    }
  }
  object["status"] = status;
  nlohmann::json roster = nlohmann::json::array();
  for (const RosterEntry& entry : reply.roster) {
    roster.push_back({{"side", entry.side},
                      {"object_byte", entry.objectByte},
                      {"name", CodePage437ToUtf8(FieldString(reinterpret_cast<const uint8_t*>(entry.name),
                                                             kNameFieldSize))}});
  }
  object["roster"] = roster;
  return object;
}

nlohmann::json PlayerFoundJson(const Exchange& exchange) {
  nlohmann::json object = Base(exchange);
  PlayerFoundReply reply;
  std::string error;
  if (!exchange.answered) {
    object["error"] = "no answer: no player of that name, or the server does not answer";
  } else if (!DecodePlayerFound(exchange.answer, &reply, &error)) {
    object["error"] = "bad answer: " + error;
  } else {
    object["found"] = {
        {"side", reply.side}, {"object_byte", reply.objectByte}, {"text", CodePage437ToUtf8(reply.text)}};
  }
  return object;
}
