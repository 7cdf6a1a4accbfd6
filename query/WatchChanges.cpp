/*
 * Turns two successive states of one server into JSON events, and such an event into a short
 * phrase. DetectChanges reports a single up or down event when there is no earlier state or the
 * server's reachability flipped; between two up states it compares option word, status fields and
 * players, in that order. DescribeChange reads the same keys back from an event, so a key renamed
 * on one side must be renamed on the other.
 */
#include "WatchChanges.h"

#include <map>

#include "QueryReport.h"
#include "options/OptionNames.h"

namespace {

// Holds the fields common to all events. Time and server come from the newer state, so an event
// carries the time of the result that revealed the change.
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
  // The raw word is kept beside the named options, so bits that no name covers are not lost.
  options["word"] = word;
  for (const OptionName& option : kOptionNames) options[option.key] = (word & option.bit) != 0;
  return options;
}

// At most most of the names, in their order.
nlohmann::json Listed(const std::vector<std::string>& names, size_t most) {
  // Starting from an explicit array makes an empty list print as [] rather than null.
  nlohmann::json listed = nlohmann::json::array();
  for (size_t i = 0; i < names.size() && i < most; ++i) listed.push_back(names[i]);
  return listed;
}

nlohmann::json UpEvent(const ServerState& next, size_t maxNames) {
  nlohmann::json event = Event(next, "up");
  event["rtt_ms"] = next.rttMs;
  event["options"] = OptionsOf(next.optionWord);
  event["status"] = next.status;
  event["players"] = Listed(next.players, maxNames);
  // Counts everyone, while the list above is capped: 100 players with maxNames 20 give 20 names
  // and a count of 100.
  event["player_count"] = next.players.size();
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
    // XOR leaves the bits that differ. From 5 to 6 it gives 3: the option of bit 1 is listed as
    // false, that of bit 2 as true, and bit 4 is not listed.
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
    // A field with an equal value gives no event; each changed field gets one of its own.
    if (before != previous.status.end() && *before == field.value()) continue;
    nlohmann::json event = Event(next, "status_changed");
    event["field"] = field.key();
    // A field that the earlier state did not have reports null as its old value.
    event["from"] = before != previous.status.end() ? *before : nlohmann::json();
    event["to"] = field.value();
    events->push_back(std::move(event));
  }
}

// The names of from that to has not, in from's order. Names may repeat on
// a server: each copy counts, so two players of one name are two joins and
// one of them leaving is one leave.
std::vector<std::string> Missing(const std::vector<std::string>& from, const std::vector<std::string>& to) {
  std::map<std::string, size_t> left;  // copies of each name in to not yet matched
  for (const std::string& name : to) ++left[name];
  std::vector<std::string> missing;
  for (const std::string& name : from) {
    // A name that to lacks is inserted here with zero copies and so counts as missing. With from
    // Ivy, Ivy, Moss and to holding one Ivy, the first Ivy is matched, and the second Ivy and Moss
    // are returned.
    size_t& copies = left[name];
    if (copies > 0) {
      --copies;
    } else {
      missing.push_back(name);
    }
  }
  return missing;
}

void AddPlayerChanges(const ServerState& previous, const ServerState& next, size_t maxNames,
                      std::vector<nlohmann::json>* events) {
  // The same comparison run in both directions gives joins and leaves. A mere change of order
  // yields neither, and a player who changes name appears as one leave and one join.
  const std::vector<std::string> joined = Missing(next.players, previous.players);
  const std::vector<std::string> left = Missing(previous.players, next.players);
  if (joined.empty() && left.empty()) return;
  nlohmann::json event = Event(next, "players_changed");
  event["joined"] = Listed(joined, maxNames);
  event["joined_count"] = joined.size();
  event["left"] = Listed(left, maxNames);
  event["left_count"] = left.size();
  event["player_count"] = next.players.size();
  events->push_back(std::move(event));
}

// "Ivy", "Ivy and Moss", "Ivy, Moss and 3 more": at most two names.
std::string NamesInWords(const nlohmann::json& names, size_t count) {
  // The list may be capped, so count is the true total and decides the wording. One listed name
  // with a count of 3 reads "Ivy and 2 more"; an empty list with that count reads "3 players".
  std::vector<std::string> shown;
  for (const nlohmann::json& name : names) {
    if (shown.size() == 2) break;
    if (name.is_string()) shown.push_back(name.get<std::string>());
  }
  if (shown.empty()) return std::to_string(count) + (count == 1 ? " player" : " players");
  std::string text = shown[0];
  if (count > shown.size()) {
    if (shown.size() > 1) text += ", " + shown[1];
    return text + " and " + std::to_string(count - shown.size()) + " more";
  }
  return shown.size() > 1 ? text + " and " + shown[1] : text;
}

}  // namespace

std::vector<nlohmann::json> DetectChanges(const ServerState* previous, const ServerState& next,
                                          size_t maxNames) {
  std::vector<nlohmann::json> events;
  // The first result of a server is always reported, up or down, which gives a reader a starting
  // point for the later changes.
  if (previous == nullptr || previous->up != next.up) {
    if (next.up) {
      events.push_back(UpEvent(next, maxNames));
    } else {
      nlohmann::json event = Event(next, "down");
      event["result"] = next.result;
      if (!next.error.empty()) event["error"] = next.error;
      events.push_back(std::move(event));
    }
    return events;
  }
  // A server that stays down is reported once: a different error on a later try makes no new
  // event.
  if (!next.up) return events;
  AddOptionChange(*previous, next, &events);
  AddStatusChanges(*previous, next, &events);
  AddPlayerChanges(*previous, next, maxNames, &events);
  return events;
}

std::string DescribeChange(const nlohmann::json& event) {
  // The event must be a JSON object. A missing kind reads as empty text, which falls through to
  // the last return.
  const std::string kind = event.value("event", std::string());
  if (kind == "up") return "came up";
  if (kind == "down") return "went down (" + event.value("result", std::string("no answer")) + ")";
  if (kind == "players_changed") {
    const size_t joined = event.value("joined_count", size_t{0});
    const size_t left = event.value("left_count", size_t{0});
    std::string text;
    if (joined > 0) text = NamesInWords(event.value("joined", nlohmann::json::array()), joined) + " joined";
    if (left > 0) {
      // The comma is needed only when joins came first, as in "Ivy joined, Moss left".
      text += (text.empty() ? "" : ", ") + NamesInWords(event.value("left", nlohmann::json::array()), left) +
              " left";
    }
    return text;
  }
  if (kind == "options_changed") {
    std::string text = "options";
    // Unlike the fields read with a default, "changed" must be present here, as AddOptionChange
    // makes sure even when it is empty.
    for (const auto& option : event["changed"].items()) {
      text += std::string(" ") + option.key() + (option.value().get<bool>() ? " on" : " off");
    }
    return event["changed"].empty() ? text + " word changed" : text;
  }
  if (kind == "status_changed") return event.value("field", std::string()) + " changed";
  // A kind without wording of its own is shown by its bare name.
  return kind;
}
