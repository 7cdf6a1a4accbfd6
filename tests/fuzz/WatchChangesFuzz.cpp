// Watch mode's change detection between two answers of one server, each
// up or down, with any option word, status record and roster, made into
// states as a survey's results are, under any cap on the names an event
// lists. Input: the cap, then per answer a byte of flags (its outcome, and
// which parts repeat the previous answer's or edit its roster), then its
// parts, as FuzzedDataProvider hands them out.
//
// Checked on every input: a server seen first, or that came up or went
// down, has exactly one event, "up" with the whole answer or "down" with
// its result; a server that stays down has none; between two answers the
// events come in their order (options, status fields, players who left,
// players who joined); the option event is there exactly when the word
// changed, naming exactly the options that changed; a status event is there
// for exactly each field that changed, from its old value to its new; one
// players event is there exactly when the rosters differ, counting exactly
// the players who left and joined (copies of a name counted) and listing
// as many of them as the cap lets, in roster order; no event lists more
// names than the cap; an answer compared with itself has no events; every
// event names the time, the server and its entry, prints as one line of
// valid JSON and is described in a few words of valid UTF-8.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "QueryReport.h"
#include "ServerState.h"
#include "Survey.h"
#include "WatchChanges.h"
#include "options/OptionNames.h"

namespace {

void Check(bool condition, const char* what) { fuzz::Check("watch changes", condition, what); }

RosterEntry Player(FuzzedDataProvider& input) {
  RosterEntry entry{};
  entry.side = input.ConsumeIntegral<uint8_t>();
  entry.objectByte = input.ConsumeIntegral<uint8_t>();
  const std::string name = input.ConsumeRandomLengthString(15);
  for (size_t i = 0; i < name.size() && name[i] != '\0'; ++i) entry.name[i] = name[i];
  return entry;
}

// One answer; its parts may repeat those of the one before, so that
// answers that differ in a little are as common as those that differ in all.
ServerResult Answer(FuzzedDataProvider& input, const ServerResult* before) {
  ServerResult result;
  result.server = {0x0A000001, 7777};
  const uint8_t flags = input.ConsumeIntegral<uint8_t>();
  static const ServerOutcome kOutcomes[] = {ServerOutcome::Answered, ServerOutcome::Answered,
                                            ServerOutcome::NoAnswer, ServerOutcome::Unreachable};
  result.outcome = kOutcomes[flags & 3];
  if (result.outcome != ServerOutcome::Answered) {
    result.error = input.ConsumeRandomLengthString(40);
    return result;
  }
  result.attempts = 1;
  result.rttMs = input.ConsumeIntegral<uint16_t>() / 10.0;
  const bool sameWord = before != nullptr && (flags & 4) != 0;
  const bool sameStatus = before != nullptr && (flags & 8) != 0;
  const bool editRoster = before != nullptr && (flags & 16) != 0;
  result.status.optionWord = sameWord ? before->status.optionWord : input.ConsumeIntegral<uint32_t>();
  if (sameStatus) {
    result.status.status = before->status.status;
    // One byte changed, or none.
    const uint8_t at = input.ConsumeIntegral<uint8_t>();
    if (at < kStatusRecordSize) result.status.status[at] = input.ConsumeIntegral<uint8_t>();
  } else {
    const std::vector<uint8_t> record = input.ConsumeBytes<uint8_t>(kStatusRecordSize);
    std::copy(record.begin(), record.end(), result.status.status.begin());
  }
  if (editRoster) {
    result.status.roster = before->status.roster;
    for (int edits = input.ConsumeIntegralInRange(0, 4); edits > 0; --edits) {
      std::vector<RosterEntry>& roster = result.status.roster;
      const size_t at = input.ConsumeIntegralInRange<size_t>(0, roster.size());
      if (input.ConsumeBool() && at < roster.size()) {
        roster.erase(roster.begin() + static_cast<std::ptrdiff_t>(at));
      } else {
        roster.insert(roster.begin() + static_cast<std::ptrdiff_t>(at), Player(input));
      }
    }
  } else {
    for (int count = input.ConsumeIntegralInRange(0, 24); count > 0; --count) {
      result.status.roster.push_back(Player(input));
    }
  }
  return result;
}

std::map<std::string, int> Counts(const std::vector<std::string>& names) {
  std::map<std::string, int> counts;
  for (const std::string& name : names) ++counts[name];
  return counts;
}

// The names listed: at most the cap, each one of those counted, in the
// order of the roster they come from.
void CheckListed(const nlohmann::json& listed, size_t count, size_t cap, const std::vector<std::string>& roster,
                 const std::map<std::string, int>& counted) {
  Check(listed.is_array() && listed.size() == std::min(count, cap), "names listed past the cap, or too few");
  std::map<std::string, int> left = counted;
  size_t at = 0;
  for (const nlohmann::json& name : listed) {
    Check(--left[name.get<std::string>()] >= 0, "a name listed that is not among those counted");
    while (at < roster.size() && roster[at] != name.get<std::string>()) ++at;
    Check(at < roster.size(), "names listed out of their roster's order");
    ++at;
  }
}

int Rank(const std::string& kind) {
  if (kind == "options_changed") return 0;
  if (kind == "status_changed") return 1;
  if (kind == "players_changed") return 2;
  return -1;
}

void CheckEvent(const nlohmann::json& event, const ServerState& next) {
  Check(event.at("time") == Rfc3339(next.at), "an event without the answer's time");
  Check(event.at("server") == next.server, "an event of another server");
  Check(next.entry.empty() ? !event.contains("entry") : event.at("entry") == next.entry,
        "an event without its entry, or with one where there is none");
  const std::string line = JsonLine(event);
  Check(line.find('\n') == line.size() - 1 && !fuzz::HasControl(line.substr(0, line.size() - 1)),
        "an event that does not print as one clean line");
  Check(!nlohmann::json::parse(line, nullptr, false).is_discarded(), "an event that prints as no JSON");
  const std::string described = DescribeChange(event);
  Check(!described.empty() && fuzz::IsUtf8(described), "an event described in no words, or not in UTF-8");
}

void CheckUpOrDown(const std::vector<nlohmann::json>& events, const ServerState& next, size_t cap) {
  Check(events.size() == 1, "a server that came up or went down with other than one event");
  const nlohmann::json& event = events[0];
  if (next.up) {
    Check(event.at("event") == "up", "a server that came up without \"up\"");
    Check(event.at("options").at("word") == next.optionWord, "an \"up\" without the option word");
    Check(event.at("status") == next.status, "an \"up\" without the status record");
    Check(event.at("player_count") == next.players.size(), "an \"up\" without the roster's size");
    const std::vector<std::string> listed = event.at("players").get<std::vector<std::string>>();
    Check(listed.size() == std::min(cap, next.players.size()) &&
              std::equal(listed.begin(), listed.end(), next.players.begin()),
          "an \"up\" without the roster's first names up to the cap");
  } else {
    Check(event.at("event") == "down", "a server that went down without \"down\"");
    Check(event.at("result") == next.result, "a \"down\" without its result");
  }
}

void CheckDifference(const std::vector<nlohmann::json>& events, const ServerState& previous,
                     const ServerState& next, size_t cap) {
  int rank = 0;
  bool options = false;
  std::map<std::string, nlohmann::json> fields;
  const nlohmann::json* players = nullptr;
  for (const nlohmann::json& event : events) {
    const std::string kind = event.at("event").get<std::string>();
    const int now = Rank(kind);
    Check(now >= rank, "events out of their order");
    rank = now;
    if (kind == "options_changed") {
      Check(!options, "two option events");
      options = true;
      Check(event.at("from") == previous.optionWord && event.at("to") == next.optionWord,
            "an option event with other words");
      nlohmann::json changed = nlohmann::json::object();
      for (const OptionName& option : kOptionNames) {
        if (((previous.optionWord ^ next.optionWord) & option.bit) != 0)
          changed[option.key] = (next.optionWord & option.bit) != 0;
      }
      Check(event.at("changed") == changed, "an option event that names other options");
    } else if (kind == "status_changed") {
      const std::string field = event.at("field").get<std::string>();
      Check(fields.count(field) == 0, "a field changed twice");
      fields[field] = event.at("to");
      const auto before = previous.status.find(field);
      Check(event.at("from") == (before == previous.status.end() ? nlohmann::json() : *before),
            "a status event from another value");
    } else {
      Check(now == 2, "an event of no known kind");
      Check(players == nullptr, "two players events");
      players = &event;
    }
  }
  Check(options == (previous.optionWord != next.optionWord), "options changed without their event, or not");
  for (const auto& field : next.status.items()) {
    const auto before = previous.status.find(field.key());
    const bool changed = before == previous.status.end() || *before != field.value();
    Check(changed == (fields.count(field.key()) == 1), "a field changed without its event, or not");
    if (changed) Check(fields[field.key()] == field.value(), "a status event to another value");
  }
  std::map<std::string, int> was = Counts(previous.players);
  std::map<std::string, int> is = Counts(next.players);
  std::map<std::string, int> joined;
  std::map<std::string, int> left;
  size_t joinedCount = 0;
  size_t leftCount = 0;
  for (const auto& name : is) {
    const int copies = std::max(0, name.second - (was.count(name.first) ? was[name.first] : 0));
    if (copies > 0) joined[name.first] = copies, joinedCount += static_cast<size_t>(copies);
  }
  for (const auto& name : was) {
    const int copies = std::max(0, name.second - (is.count(name.first) ? is[name.first] : 0));
    if (copies > 0) left[name.first] = copies, leftCount += static_cast<size_t>(copies);
  }
  Check((players != nullptr) == (joinedCount + leftCount > 0), "rosters that differ without a players event, or not");
  if (players == nullptr) return;
  Check(players->at("joined_count") == joinedCount, "players who joined counted otherwise than the rosters differ");
  Check(players->at("left_count") == leftCount, "players who left counted otherwise than the rosters differ");
  Check(players->at("player_count") == next.players.size(), "a players event without the roster's size");
  CheckListed(players->at("joined"), joinedCount, cap, next.players, joined);
  CheckListed(players->at("left"), leftCount, cap, previous.players, left);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const uint8_t caps[] = {0, 1, 2, 5, 32};
  const uint8_t capChoice = input.ConsumeIntegral<uint8_t>();
  const size_t cap = capChoice < 5 ? caps[capChoice] : capChoice;
  const bool seenBefore = input.ConsumeBool();
  const bool named = input.ConsumeBool();
  const ServerResult first = Answer(input, nullptr);
  ServerResult second = Answer(input, &first);
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600000LL));
  ListEntry entry{"arena.example:7777", "list.txt"};
  ServerState previous = StateFromResult(first);
  ServerResult named1 = first;
  if (named) {
    named1.name = entry.text;
    second.name = entry.text;
    previous = StateFromResult(named1);
  }
  previous.at = at;
  ServerState next = StateFromResult(second);
  next.at = at + std::chrono::milliseconds(input.ConsumeIntegral<uint32_t>());

  const std::vector<nlohmann::json> events = DetectChanges(seenBefore ? &previous : nullptr, next, cap);
  for (const nlohmann::json& event : events) CheckEvent(event, next);
  if (!seenBefore || previous.up != next.up) {
    CheckUpOrDown(events, next, cap);
  } else if (!next.up) {
    Check(events.empty(), "events of a server that stays down");
  } else {
    CheckDifference(events, previous, next, cap);
  }
  Check(DetectChanges(&next, next, cap).empty(), "an answer that differs from itself");
  return 0;
}
