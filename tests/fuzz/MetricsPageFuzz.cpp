// The exporter's two faces of a list of servers in any state: the metrics
// in both dialects and the status page. The servers' states are made as a
// survey makes them, from results with any outcome, error, entry, option
// word, status record and roster; a few addresses are shared, so that a
// server may be listed twice. Input: as FuzzedDataProvider hands it out.
//
// Checked on every input: every line of the metrics parses by the text
// format's grammar (HELP and TYPE before their family's samples, each
// family once, names and label names as the format allows them, label
// values of valid UTF-8 with only the format's three escapes, numbers that
// are numbers, "# EOF" exactly as the last line of OpenMetrics and nowhere
// in the other dialect), no series appears twice, and each server listed has
// its up sample, its player count and its texts as labels, read back
// exactly; the page's markup is the same whatever the servers' and the
// list's texts hold (its tags are those of the page made with every such
// text replaced by a plain word), its text has no '<' or '>' and no '&' that
// begins no entity, it is UTF-8 without a control character but its line
// ends, and it shows each server by its name.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "MetricsGrammar.h"
#include "Metrics.h"
#include "QueryReport.h"
#include "ServerState.h"
#include "StatusPage.h"
#include "Survey.h"
#include "TextCodec.h"

namespace {

void Check(bool condition, const char* what) { fuzz::Check("metrics and page", condition, what); }

using fuzz::Sample;

std::vector<Sample> ParseMetrics(const std::string& text, MetricsDialect dialect) {
  return fuzz::ParseMetrics("metrics and page", text, dialect == MetricsDialect::OpenMetrics);
}

void CheckMetrics(const std::vector<ServerState>& states, MetricsDialect dialect) {
  const std::vector<Sample> samples = ParseMetrics(MetricsText(states, {0.25, true, 3}, dialect), dialect);
  std::map<std::string, const ServerState*> first;  // by address, as listed first
  for (const ServerState& state : states) first.emplace(state.server, &state);
  std::map<std::string, std::map<std::string, const Sample*>> byServer;  // metric name to sample
  for (const Sample& sample : samples) {
    const auto server = sample.labels.find("server");
    if (server == sample.labels.end()) continue;
    Check(first.count(server->second) == 1, "a series of a server that is not listed");
    if (sample.name != "korvane_option_enabled") byServer[server->second][sample.name] = &sample;
  }
  for (const auto& listed : first) {
    const ServerState& state = *listed.second;
    auto& shown = byServer[listed.first];
    Check(shown.count("korvane_up") == 1 && shown["korvane_up"]->value == (state.up ? "1" : "0"),
          "a server without its up sample, or with the wrong one");
    Check(shown.count("korvane_players") == (state.up ? 1u : 0u), "a player count of a server that is down, or none");
    if (state.up) {
      Check(std::strtoul(shown["korvane_players"]->value.c_str(), nullptr, 10) == state.players.size(),
            "another player count than the roster's");
    }
    Check(shown.count("korvane_server_info") == 1, "a server without its info");
    const auto& labels = shown["korvane_server_info"]->labels;
    Check(labels.at("entry") == state.entry, "an entry label otherwise than listed");
    for (const char* field : {"text_0", "text_18"}) {
      const auto text = state.status.find(field);
      const std::string value = text != state.status.end() && text->is_string() ? text->get<std::string>() : "";
      Check(labels.at(field) == value, "a status text label otherwise than sent");
    }
  }
}

// The page ---------------------------------------------------------------

// The page's tags, and the text between them.
void SplitMarkup(const std::string& html, std::vector<std::string>* tags, std::vector<std::string>* texts) {
  size_t at = 0;
  while (at < html.size()) {
    const size_t open = html.find('<', at);
    texts->push_back(html.substr(at, open == std::string::npos ? std::string::npos : open - at));
    if (open == std::string::npos) break;
    const size_t close = html.find('>', open);
    Check(close != std::string::npos, "a tag without its end");
    tags->push_back(html.substr(open, close - open + 1));
    at = close + 1;
  }
}

// Text as a reader of the page sees it; false for a '&' that begins no
// entity.
bool Unescape(const std::string& text, std::string* out) {
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&amp;", "&"},   {"&lt;", "<"},           {"&gt;", ">"},
      {"&quot;", "\""}, {"&#39;", "'"},           {"&ndash;", "\xE2\x80\x93"},
      {"&middot;", "\xC2\xB7"}};
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      *out += text[i++];
      continue;
    }
    bool known = false;
    for (const auto& entity : kEntities) {
      const size_t length = std::char_traits<char>::length(entity.first);
      if (text.compare(i, length, entity.first) == 0) {
        *out += entity.second;
        i += length;
        known = true;
        break;
      }
    }
    if (known) continue;
    // Another entity of the page's own markup: a name or a number, ended
    // by ';'.
    size_t end = i + 1;
    if (end < text.size() && text[end] == '#') ++end;
    const size_t start = end;
    while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end]))) ++end;
    if (end == start || end >= text.size() || text[end] != ';') return false;
    *out += '\x01';  // a character of the page's, not a server's
    i = end + 1;
  }
  return true;
}

// A plain word for each text, the same for the same text, so that the
// page compares and tests the plain texts as it does the real ones.
std::string Plain(std::map<std::string, std::string>& words, const std::string& text) {
  if (text.empty()) return text;
  const auto found = words.emplace(text, "word" + std::to_string(words.size()));
  return found.first->second;
}

// What a person reads of a name: controls (C0, DEL, C1) shown as '?'.
std::string Readable(const std::string& utf8) {
  std::vector<char32_t> points;
  fuzz::DecodeUtf8(utf8, &points);
  std::string out;
  size_t i = 0;
  for (char32_t point : points) {
    const size_t length = point < 0x80 ? 1 : point < 0x800 ? 2 : point < 0x10000 ? 3 : 4;
    out += point < 0x20 || (point >= 0x7F && point < 0xA0) ? std::string("?") : utf8.substr(i, length);
    i += length;
  }
  return out;
}

void CheckPage(const std::vector<PageRow>& rows, WallClock::time_point now) {
  const std::string html = StatusPageHtml(rows, now);
  Check(!fuzz::HasControl(html, "\n"), "a page with a control character, or not UTF-8");
  std::vector<PageRow> plain = rows;
  std::map<std::string, std::string> words;
  for (PageRow& row : plain) {
    row.state.server = Plain(words, row.state.server);
    row.state.entry = Plain(words, row.state.entry);
    row.state.result = Plain(words, row.state.result);
    row.state.error = Plain(words, row.state.error);
    row.change = Plain(words, row.change);
    for (auto& field : row.state.status.items()) {
      if (field.value().is_string()) field.value() = Plain(words, field.value().get<std::string>());
    }
  }
  std::vector<std::string> tags;
  std::vector<std::string> texts;
  SplitMarkup(html, &tags, &texts);
  std::vector<std::string> plainTags;
  std::vector<std::string> plainTexts;
  SplitMarkup(StatusPageHtml(plain, now), &plainTags, &plainTexts);
  Check(tags == plainTags, "markup that a server's or the list's text made");
  std::string shown;
  for (const std::string& text : texts) {
    Check(text.find('>') == std::string::npos, "a '>' in the page's text");
    Check(Unescape(text, &shown), "a '&' in the page's text that begins no entity");
  }
  for (const PageRow& row : rows) {
    Check(shown.find(Readable(DisplayName(row.state))) != std::string::npos, "a server the page does not name");
  }
}

// The servers ----------------------------------------------------------------

std::string Bytes16(FuzzedDataProvider& input) { return input.ConsumeRandomLengthString(16); }

ServerState State(FuzzedDataProvider& input, ListEntry* entry) {
  ServerResult result;
  static const uint32_t kAddresses[] = {0x0A000001, 0x0A000002, 0xC0A80114, 0x7F000001};
  const uint8_t flags = input.ConsumeIntegral<uint8_t>();
  result.server = {kAddresses[flags & 3], static_cast<uint16_t>(7777 + ((flags >> 2) & 1))};
  static const ServerOutcome kOutcomes[] = {ServerOutcome::Answered, ServerOutcome::NoAnswer,
                                            ServerOutcome::Unreachable, ServerOutcome::BadAnswer,
                                            ServerOutcome::BadEntry, ServerOutcome::Answered,
                                            ServerOutcome::Answered, ServerOutcome::Unresolved};
  result.outcome = kOutcomes[(flags >> 3) & 7];
  const std::string written = input.ConsumeRandomLengthString(32);
  *entry = {written, "list.txt"};
  result.entry = entry;
  if ((flags & 0x40) != 0) result.name = written;
  result.error = input.ConsumeRandomLengthString(48);
  result.attempts = 1;
  result.rttMs = input.ConsumeIntegral<uint32_t>() / 1000.0;
  result.at = WallClock::time_point(std::chrono::milliseconds(1767225600000LL));
  if (result.outcome == ServerOutcome::Answered) {
    result.status.optionWord = input.ConsumeIntegral<uint32_t>();
    const std::string record = input.ConsumeBytesAsString(kStatusRecordSize);
    std::copy(record.begin(), record.end(), result.status.status.begin());
    for (int count = input.ConsumeIntegralInRange(0, 8); count > 0; --count) {
      RosterEntry player{};
      const std::string name = Bytes16(input);
      std::copy(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(name.size(), 15)), player.name);
      result.status.roster.push_back(player);
    }
  }
  return StateFromResult(result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const WallClock::time_point now = WallClock::time_point(std::chrono::milliseconds(1767225600000LL + 3600000));
  std::vector<ListEntry> entries(input.ConsumeIntegralInRange(0, 4));
  std::vector<ServerState> states;
  std::vector<PageRow> rows;
  for (ListEntry& entry : entries) {
    PageRow row;
    row.state = State(input, &entry);
    // The player counts of the hour before now, and a little more.
    for (int count = input.ConsumeIntegralInRange(0, 10); count > 0; --count) {
      PlayerSample sample;
      sample.at = now - std::chrono::milliseconds(input.ConsumeIntegralInRange<int64_t>(-5000, 4000000));
      sample.up = input.ConsumeBool();
      sample.players = input.ConsumeIntegralInRange(0, 4000);
      row.history.push_back(sample);
    }
    std::sort(row.history.begin(), row.history.end(),
              [](const PlayerSample& a, const PlayerSample& b) { return a.at < b.at; });
    row.hasChange = input.ConsumeBool();
    row.changedAt = now - std::chrono::seconds(input.ConsumeIntegral<uint16_t>());
    // A change names players, in the server's code page.
    row.change = CodePage437ToUtf8(input.ConsumeRandomLengthString(24), Controls::Keep) + " joined";
    states.push_back(row.state);
    rows.push_back(std::move(row));
  }
  CheckMetrics(states, MetricsDialect::Prometheus);
  CheckMetrics(states, MetricsDialect::OpenMetrics);
  CheckPage(rows, now);
  return 0;
}
