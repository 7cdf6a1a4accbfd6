#include "WatchChanges.h"

#include <map>

#include "QueryReport.h"
#include "options/OptionNames.h"

namespace {

nlohmann::json Event(const ServerState& next, const char* kind) {
  nlohmann::json event;
  event["time"] = Rfc3339(next.at);
  event["server"] = next.server;
  if (!next.entry.empty()) event["entry"] = next.entry;
  event["event"] = kind;
  return event;
}

nlohmann::json OptionsOf(uint32_t word) {
  nlohmann::json options;
  options["word"] = word;
  for (const OptionName& option : kOptionNames) options[option.key] = (word & option.bit) != 0;
  return options;
}

nlohmann::json UpEvent(const ServerState& next) {
  nlohmann::json event = Event(next, "up");
  event["rtt_ms"] = next.rttMs;
  event["options"] = OptionsOf(next.optionWord);
  event["status"] = next.status;
  event["players"] = next.players;
  return event;
}

void AddOptionChange(const ServerState& previous, const ServerState& next,
                     std::vector<nlohmann::json>* events) {
  if (previous.optionWord == next.optionWord) return;
  nlohmann::json event = Event(next, "options_changed");
  event["from"] = previous.optionWord;
  event["to"] = next.optionWord;
  nlohmann::json changed = nlohmann::json::object();
  for (const OptionName& option : kOptionNames) {
    if (((previous.optionWord ^ next.optionWord) & option.bit) != 0) {
      changed[option.key] = (next.optionWord & option.bit) != 0;
    }
  }
  event["changed"] = changed;  // empty when only bits of no named option changed
  events->push_back(std::move(event));
}

void AddStatusChanges(const ServerState& previous, const ServerState& next,
                      std::vector<nlohmann::json>* events) {
  for (const auto& field : next.status.items()) {
    const auto before = previous.status.find(field.key());
    if (before != previous.status.end() && *before == field.value()) continue;
    nlohmann::json event = Event(next, "status_changed");
    event["field"] = field.key();
    event["from"] = before != previous.status.end() ? *before : nlohmann::json();
    event["to"] = field.value();
    events->push_back(std::move(event));
  }
}

// Names may repeat on a server: each copy counts, so two players of one
// name are two joins and one of them leaving is one leave.
void AddPlayerEvents(const std::vector<std::string>& from, const std::vector<std::string>& to,
                     const char* kind, const ServerState& next, std::vector<nlohmann::json>* events) {
  std::map<std::string, int> left;  // copies of each name in to not yet matched
  for (const std::string& name : to) ++left[name];
  for (const std::string& name : from) {
    if (left[name]-- > 0) continue;
    nlohmann::json event = Event(next, kind);
    event["player"] = name;
    events->push_back(std::move(event));
  }
}

void AddPlayerChanges(const ServerState& previous, const ServerState& next,
                      std::vector<nlohmann::json>* events) {
  AddPlayerEvents(previous.players, next.players, "player_left", next, events);
  AddPlayerEvents(next.players, previous.players, "player_joined", next, events);
}

}  // namespace

std::vector<nlohmann::json> DetectChanges(const ServerState* previous, const ServerState& next) {
  std::vector<nlohmann::json> events;
  if (previous == nullptr || previous->up != next.up) {
    if (next.up) {
      events.push_back(UpEvent(next));
    } else {
      nlohmann::json event = Event(next, "down");
      event["result"] = next.result;
      if (!next.error.empty()) event["error"] = next.error;
      events.push_back(std::move(event));
    }
    return events;
  }
  if (!next.up) return events;
  AddOptionChange(*previous, next, &events);
  AddStatusChanges(*previous, next, &events);
  AddPlayerChanges(*previous, next, &events);
  return events;
}

std::string DescribeChange(const nlohmann::json& event) {
  const std::string kind = event.value("event", std::string());
  if (kind == "up") return "came up";
  if (kind == "down") return "went down (" + event.value("result", std::string("no answer")) + ")";
  if (kind == "player_joined") return event.value("player", std::string()) + " joined";
  if (kind == "player_left") return event.value("player", std::string()) + " left";
  if (kind == "options_changed") {
    std::string text = "options";
    for (const auto& option : event["changed"].items()) {
      text += std::string(" ") + option.key() + (option.value().get<bool>() ? " on" : " off");
    }
    return event["changed"].empty() ? text + " word changed" : text;
  }
  if (kind == "status_changed") return event.value("field", std::string()) + " changed";
  return kind;
}
