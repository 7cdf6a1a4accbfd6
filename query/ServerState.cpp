/*
 * Builds a ServerState from the JSON object of a status result. StateFromResult makes that object
 * with ResultJson and hands it to StateFromStatusJson, so both ways in share one reading of the
 * fields.
 */
#include "ServerState.h"

#include "QueryReport.h"

namespace {

// What the list or a server sent need not be UTF-8; JSON's dump puts
// U+FFFD where it is not.
std::string ValidUtf8(const std::string& text) {
  return nlohmann::json::parse(
             nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
      .get<std::string>();
}

std::string StringOf(const nlohmann::json& line, const char* key) {
  const auto found = line.find(key);
  return found != line.end() && found->is_string() ? ValidUtf8(found->get<std::string>()) : std::string();
}

}  // namespace

ServerState StateFromStatusJson(const nlohmann::json& line, WallClock::time_point at) {
  ServerState state;
  state.at = at;
  state.server = StringOf(line, "server");
  state.entry = StringOf(line, "entry");
  state.result = StringOf(line, "result");
  state.error = StringOf(line, "error");
  // Both are needed, since the option word is read from "options" below without another check. A
  // server that is not up keeps the defaults: no round trip, status or players.
  state.up = line.value("answered", false) && line.contains("options");
  if (!state.up) return state;
  state.rttMs = line.value("rtt_ms", 0.0);
  state.optionWord = line["options"].value("word", 0u);
  if (line.contains("status") && line["status"].is_object()) {
    for (const auto& field : line["status"].items()) {
      // Only strings directly under "status" are repaired; other values are copied as they are.
      state.status[field.key()] = field.value().is_string()
                                      ? nlohmann::json(ValidUtf8(field.value().get<std::string>()))
                                      : field.value();
    }
  }
  if (line.contains("roster") && line["roster"].is_array()) {
    for (const nlohmann::json& player : line["roster"]) {
      // A player without a name still adds an empty string, so the size of players stays the
      // player count.
      state.players.push_back(ValidUtf8(player.value("name", std::string())));
    }
  }
  return state;
}

ServerState StateFromResult(const ServerResult& result) {
  return StateFromStatusJson(ResultJson(result, AnswerKind::Status), result.at);
}

std::string DisplayName(const ServerState& state) { return state.entry.empty() ? state.server : state.entry; }
