// korvane-query's monitoring faces: the changes that watch mode reports,
// the metrics in the Prometheus text format (checked by promtool), and the
// exporter's page.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "Metrics.h"
#include "ServerState.h"
#include "StatusPage.h"
#include "WatchChanges.h"

namespace {

WallClock::time_point At(long long milliseconds) {
  return WallClock::time_point(std::chrono::milliseconds(milliseconds));
}

// 2026-12-25T09:00:00Z
constexpr long long kNine = 1798189200000LL;

ServerState Up(std::vector<std::string> players, uint32_t optionWord = 0x28, int u8_34 = 5) {
  ServerState state;
  state.server = "127.0.0.1:27015";
  state.up = true;
  state.result = "answered";
  state.rttMs = 1.5;
  state.optionWord = optionWord;
  state.status = {{"text_0", "arena"}, {"u8_34", u8_34}};
  state.players = std::move(players);
  state.at = At(kNine + 30000);
  return state;
}

ServerState Down(const char* result = "no answer") {
  ServerState state;
  state.server = "127.0.0.1:27015";
  state.result = result;
  state.error = "no answer after 3 tries";
  state.at = At(kNine + 30000);
  return state;
}

// The events in a few comparable words: kind and detail.
std::vector<std::string> Summaries(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> out;
  for (const nlohmann::json& event : events) {
    EXPECT_EQ(event["time"], "2026-12-25T09:00:30.000Z");
    EXPECT_EQ(event["server"], "127.0.0.1:27015");
    std::string text = event["event"].get<std::string>();
    if (event.contains("player")) text += " " + event["player"].get<std::string>();
    if (event.contains("field")) text += " " + event["field"].get<std::string>() + " " + event["from"].dump() + ">" + event["to"].dump();
    if (event.contains("changed")) text += " " + event["changed"].dump();
    out.push_back(text);
  }
  return out;
}

TEST(WatchChanges, EachChangeIsOneEvent) {
  const ServerState four = Up({"Rook", "Ivy", "Warden", "Ivy"});
  struct Case {
    const char* what;
    std::optional<ServerState> previous;
    ServerState next;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"first seen, up", std::nullopt, four, {"up"}},
      {"first seen, down", std::nullopt, Down(), {"down"}},
      {"unchanged", four, four, {}},
      {"went down", four, Down("unreachable"), {"down"}},
      {"stays down, for another reason", Down(), Down("unreachable"), {}},
      {"came back, with the whole answer", Down(), four, {"up"}},
      {"one left, one joined", Up({"Rook", "Ivy"}), Up({"Ivy", "Moss"}), {"player_left Rook", "player_joined Moss"}},
      {"one of two of a name left", four, Up({"Rook", "Warden", "Ivy"}), {"player_left Ivy"}},
      {"a second of a name joined", Up({"Ivy"}), Up({"Ivy", "Ivy"}), {"player_joined Ivy"}},
      {"the roster's order alone", Up({"Rook", "Ivy"}), Up({"Ivy", "Rook"}), {}},
      {"everyone left", four, Up({}), {"player_left Rook", "player_left Ivy", "player_left Warden", "player_left Ivy"}},
      {"an option went on", Up({}, 0x28), Up({}, 0x2A), {"options_changed {\"AUTO_SHIELD\":true}"}},
      {"two options changed",
       Up({}, 0x28),
       Up({}, 0x30),
       {"options_changed {\"BERSERKER_SHIED_BLOCK\":true,\"MOUSE_KEYBOARD_ROLL\":false}"}},
      {"a bit of no option", Up({}, 0x28), Up({}, 0x10000028), {"options_changed {}"}},
      {"a status field", Up({}, 0x28, 5), Up({}, 0x28, 6), {"status_changed u8_34 5>6"}},
      {"all at once, in order",
       Up({"Rook"}, 0x28, 5),
       Up({"Ivy"}, 0x20, 6),
       {"options_changed {\"MOUSE_KEYBOARD_ROLL\":false}", "status_changed u8_34 5>6", "player_left Rook",
        "player_joined Ivy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<nlohmann::json> events = DetectChanges(c.previous ? &*c.previous : nullptr, c.next);
    EXPECT_EQ(Summaries(events), c.events);
  }
}

TEST(WatchChanges, UpAndDownCarryWhatAPersonNeeds) {
  ServerState named = Up({"Rook"});
  named.entry = "play.example.net:27015";
  const std::vector<nlohmann::json> up = DetectChanges(nullptr, named);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0]["entry"], "play.example.net:27015");
  EXPECT_EQ(up[0]["players"], nlohmann::json::array({"Rook"}));
  EXPECT_EQ(up[0]["options"]["word"], 0x28);
  EXPECT_EQ(up[0]["options"]["EXTENSION_MESSAGES"], true);
  EXPECT_EQ(up[0]["status"]["text_0"], "arena");
  EXPECT_EQ(up[0]["rtt_ms"], 1.5);
  EXPECT_EQ(DescribeChange(up[0]), "came up");
  const std::vector<nlohmann::json> down = DetectChanges(&named, Down("unreachable"));
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0]["result"], "unreachable");
  EXPECT_EQ(down[0]["error"], "no answer after 3 tries");
  EXPECT_EQ(DescribeChange(down[0]), "went down (unreachable)");
  EXPECT_EQ(DescribeChange(DetectChanges(&named, Up({}))[0]), "Rook left");
  EXPECT_EQ(DescribeChange(DetectChanges(&named, Up({"Rook"}, 0x2A))[0]), "options AUTO_SHIELD on");
}

TEST(ServerState, ReadFromAStatusResultLine) {
  const nlohmann::json line = nlohmann::json::parse(R"({
    "server": "127.0.0.1:5", "entry": "localhost:5", "answered": true, "result": "answered",
    "attempts": 1, "rtt_ms": 2.25, "elapsed_ms": 2.3,
    "options": {"word": 40, "AUTO_SHIELD": false},
    "status": {"text_0": "arena", "u16_16": 4660},
    "roster": [{"side": 1, "object_byte": 9, "name": "Rook"}, {"side": 0, "object_byte": 2, "name": "Ivy"}]})");
  const ServerState state = StateFromStatusJson(line, At(kNine));
  EXPECT_TRUE(state.up);
  EXPECT_EQ(state.server, "127.0.0.1:5");
  EXPECT_EQ(DisplayName(state), "localhost:5");
  EXPECT_EQ(state.rttMs, 2.25);
  EXPECT_EQ(state.optionWord, 40u);
  EXPECT_EQ(state.status["u16_16"], 4660);
  EXPECT_EQ(state.players, (std::vector<std::string>{"Rook", "Ivy"}));

  const ServerState bad = StateFromStatusJson(
      {{"server", "bad\xFF:x"}, {"answered", false}, {"result", "bad entry"}, {"error", "not HOST:PORT"}}, At(0));
  EXPECT_FALSE(bad.up);
  EXPECT_EQ(bad.server, "bad\xEF\xBF\xBD:x") << "bytes that are no UTF-8 become U+FFFD";
  EXPECT_EQ(bad.result, "bad entry");
  EXPECT_EQ(DisplayName(bad), "bad\xEF\xBF\xBD:x");
}

// promtool's verdict on a metrics text, or why there is none.
struct PromtoolVerdict {
  bool ran = false;
  int exitCode = -1;
  std::string output;
};

PromtoolVerdict CheckWithPromtool(const std::string& text) {
  PromtoolVerdict verdict;
  if (access("/usr/bin/promtool", X_OK) != 0) return verdict;
  char path[] = "/tmp/korvane-metrics-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  const std::string command = std::string("/usr/bin/promtool check metrics <") + path + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  for (size_t count; (count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) verdict.output.append(buffer, count);
  const int status = pclose(pipe);
  unlink(path);
  verdict.ran = true;
  verdict.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return verdict;
}

#define EXPECT_PROMTOOL_PASSES(text)                                                            \
  do {                                                                                          \
    const PromtoolVerdict verdict = CheckWithPromtool(text);                                    \
    if (!verdict.ran) GTEST_SKIP() << "promtool is missing: tools/setup.sh installs prometheus"; \
    EXPECT_EQ(verdict.exitCode, 0) << verdict.output << "\n" << (text);                         \
    EXPECT_EQ(verdict.output, "") << "promtool lints nothing";                                  \
  } while (0)

// The samples of a metrics text: the series (name and labels) to its value.
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> samples;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    EXPECT_TRUE(samples.emplace(line.substr(0, space), line.substr(space + 1)).second) << "twice: " << line;
  }
  return samples;
}

TEST(Metrics, ASurveyInTheTextFormat) {
  ServerState named = Up({"Rook", "Ivy"}, 0x2A);
  named.entry = "play.example.net:27015";
  ServerState down = Down();
  down.server = "127.0.0.1:27016";
  ServerState bad = Down("bad entry");
  bad.server = "bad:entry";
  const std::vector<ServerState> servers = {named, down, bad, bad};
  const std::string text = MetricsText(servers, {0.25, true, 3}, MetricsDialect::Prometheus);
  EXPECT_PROMTOOL_PASSES(text);
  const std::map<std::string, std::string> samples = Samples(text);
  const std::map<std::string, std::string> expected = {
      {"korvane_up{server=\"127.0.0.1:27015\"}", "1"},
      {"korvane_up{server=\"127.0.0.1:27016\"}", "0"},
      {"korvane_up{server=\"bad:entry\"}", "0"},
      {"korvane_rtt_seconds{server=\"127.0.0.1:27015\"}", "0.0015"},
      {"korvane_players{server=\"127.0.0.1:27015\"}", "2"},
      {"korvane_option_enabled{server=\"127.0.0.1:27015\",option=\"AUTO_SHIELD\"}", "1"},
      {"korvane_option_enabled{server=\"127.0.0.1:27015\",option=\"GREAT_SWORD_BLOKING_WALK\"}", "0"},
      {"korvane_option_enabled{server=\"127.0.0.1:27015\",option=\"MOUSE_KEYBOARD_ROLL\"}", "1"},
      {"korvane_option_enabled{server=\"127.0.0.1:27015\",option=\"BERSERKER_SHIED_BLOCK\"}", "0"},
      {"korvane_option_enabled{server=\"127.0.0.1:27015\",option=\"EXTENSION_MESSAGES\"}", "1"},
      {"korvane_status_value{server=\"127.0.0.1:27015\",field=\"u8_34\"}", "5"},
      {"korvane_server_info{server=\"127.0.0.1:27015\",entry=\"play.example.net:27015\",text_0=\"arena\",text_18=\"\"}",
       "1"},
      {"korvane_server_info{server=\"127.0.0.1:27016\",entry=\"\",text_0=\"\",text_18=\"\"}", "1"},
      {"korvane_server_info{server=\"bad:entry\",entry=\"\",text_0=\"\",text_18=\"\"}", "1"},
      {"korvane_scrape_duration_seconds", "0.25"},
      {"korvane_scrape_errors_total", "3"},
  };
  EXPECT_EQ(samples, expected);
  EXPECT_NE(text.find("# TYPE korvane_scrape_errors_total counter\n"), std::string::npos);
  EXPECT_EQ(text.find("# EOF"), std::string::npos);
}

TEST(Metrics, TheOpenMetricsFormEndsWithEofAndNamesCountersWithoutTotal) {
  const std::string text = MetricsText({Up({"Rook"})}, {0.5, true, 0}, MetricsDialect::OpenMetrics);
  EXPECT_EQ(text.substr(text.size() - 6), "# EOF\n");
  EXPECT_NE(text.find("# TYPE korvane_scrape_errors counter\nkorvane_scrape_errors_total 0\n"), std::string::npos);
  // A text-file collector gets no counter: it cannot keep one between runs.
  const std::string collected = MetricsText({Up({"Rook"}), Down()}, {0.5, false, 0}, MetricsDialect::OpenMetrics);
  EXPECT_EQ(collected.find("korvane_scrape_errors"), std::string::npos);
  EXPECT_PROMTOOL_PASSES(collected);
}

TEST(Metrics, LabelValuesFromServersAreEscaped) {
  EXPECT_EQ(EscapeLabelValue("a\\b\"c\nd}e,f"), "a\\\\b\\\"c\\nd}e,f");
  ServerState hostile = Up({"x"});
  hostile.entry = "evil\"} 1\nkorvane_up{server=\"forged";
  hostile.status["text_0"] = "line\nbreak\\ \"quoted\" \x01";
  const std::string text = MetricsText({hostile}, {0, false, 0}, MetricsDialect::Prometheus);
  EXPECT_PROMTOOL_PASSES(text);
  const std::map<std::string, std::string> samples = Samples(text);
  EXPECT_EQ(samples.count("korvane_up{server=\"forged\"}"), 0u);
  int up = 0;
  for (const auto& sample : samples) up += sample.first.rfind("korvane_up{", 0) == 0 ? 1 : 0;
  EXPECT_EQ(up, 1) << "no series forged by a line feed\n" << text;
}

int Count(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(StatusPage, SparklineFollowsThePlayerCountAndBreaksWhereTheServerWasDown) {
  const WallClock::time_point now = At(kNine + 3600000);
  struct Case {
    const char* what;
    std::vector<PlayerSample> history;
    int polylines;
    int circles;
    const char* label;
  };
  const Case cases[] = {
      {"nothing yet", {}, 0, 0, "no answers in the last hour"},
      {"one answer", {{At(kNine + 1800000), true, 3}}, 0, 1, "players over the last hour: 3 to 3, last 3"},
      {"a line", {{At(kNine), true, 0}, {At(kNine + 1800000), true, 4}, {now, true, 2}}, 1, 0,
       "players over the last hour: 0 to 4, last 2"},
      {"down between",
       {{At(kNine + 60000), true, 1}, {At(kNine + 120000), true, 2}, {At(kNine + 180000), false, 0},
        {At(kNine + 240000), true, 2}, {At(kNine + 300000), true, 1}},
       2, 0, "players over the last hour: 1 to 2, last 1"},
      {"older than an hour is left out", {{At(kNine - 1000), true, 50}, {now, true, 1}}, 0, 1,
       "players over the last hour: 1 to 1, last 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string svg = SparklineSvg(c.history, now);
    EXPECT_EQ(Count(svg, "<polyline"), c.polylines) << svg;
    EXPECT_EQ(Count(svg, "<circle"), c.circles) << svg;
    EXPECT_NE(svg.find(std::string("<title>") + c.label + "</title>"), std::string::npos) << svg;
  }
  // Time runs left to right over 120 units, players bottom to top over 24.
  const std::string line = SparklineSvg({{At(kNine), true, 0}, {now, true, 4}}, now);
  EXPECT_NE(line.find("points=\"0.0,23.0 120.0,1.0\""), std::string::npos) << line;
}

TEST(StatusPage, EveryServerIsARowWithEverythingEscaped) {
  ServerState hostile = Up({"<b>Rook</b>"});
  hostile.entry = "<script>alert(1)</script>:27015";
  PageRow up{hostile, {{At(kNine), true, 1}}, true, At(kNine + 30000), "<img src=x onerror=alert(1)> joined"};
  PageRow down{Down("unreachable"), {}, false, {}, ""};
  down.state.server = "127.0.0.1:27016";
  const std::string html = StatusPageHtml({up, down}, At(kNine + 60000));
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;:27015"), std::string::npos);
  EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt; joined"), std::string::npos);
  EXPECT_NE(html.find("1 of 2 up"), std::string::npos);
  EXPECT_NE(html.find("<time datetime=\"2026-12-25T09:00:30.000Z\">2026-12-25 09:00:30 UTC</time>"),
            std::string::npos);
  EXPECT_EQ(Count(html, "<tr class=\"up\">"), 1);
  EXPECT_EQ(Count(html, "<tr class=\"down\">"), 1);
  EXPECT_NE(html.find("none seen"), std::string::npos);
  EXPECT_EQ(EscapeHtml("a&b<c>d\"e'f\x1B"), "a&amp;b&lt;c&gt;d&quot;e&#39;f?");
}

}  // namespace
