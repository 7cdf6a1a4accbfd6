// korvane-query's monitoring faces: the changes that watch mode reports,
// the metrics in the Prometheus text format (checked by promtool), the
// exporter's page, and the program itself: watch mode against servers that
// change, the exporter scraped by a real Prometheus, its page rendered by
// headless Chromium. Everything runs on the loopback address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <zlib.h>
#include <regex>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Exporter.h"
#include "ExporterLog.h"
#include "ExporterState.h"
#include "HttpCompression.h"
#include "ProbeAllow.h"
#include "HttpServer.h"
#include "Metrics.h"
#include "ServerState.h"
#include "StatusPage.h"
#include "WatchChanges.h"

namespace {

// Builds a wall clock time from milliseconds since the clock's epoch. The tests pass sums such as
// kNine + 30000, so each expected timestamp can be read off as an offset from nine o'clock: 30000
// is 09:00:30.
WallClock::time_point At(long long milliseconds) {
  return WallClock::time_point(std::chrono::milliseconds(milliseconds));
}

// 2026-12-25T09:00:00Z
constexpr long long kNine = 1798189200000LL;

// Makes the state of a server that answered, with its time fixed at kNine + 30 s, the
// 09:00:30.000Z that Summaries expects in each event. The default option word 0x28 has the bits
// 0x08 and 0x20 set, which read as MOUSE_KEYBOARD_ROLL and EXTENSION_MESSAGES; the cases below
// flip single bits of it.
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

// Makes the state of a server that gave no answer, leaving up at its default. The result varies
// with the argument but the error text stays the same, so even Down("bad entry") carries "no
// answer after 3 tries".
ServerState Down(const char* result = "no answer") {
  ServerState state;
  state.server = "127.0.0.1:27015";
  state.result = result;
  state.error = "no answer after 3 tries";
  state.at = At(kNine + 30000);
  return state;
}

// Who joined and who left in a players_changed event: " +A,B -C".
std::string PlayersChanged(const nlohmann::json& event) {
  // Joined names come before left ones whatever the order of keys in the event, so an expected
  // string has one possible form.
  std::string text;
  for (const char* side : {"joined", "left"}) {
    // The contains check has to come first: operator[] on a const JSON object needs the key to
    // exist. An empty side is skipped as well, so a lone sign with no names after it cannot
    // appear.
    if (!event.contains(side) || event[side].empty()) continue;
    text += std::string(" ") + (side[0] == 'j' ? "+" : "-");
    for (size_t i = 0; i < event[side].size(); ++i)
      text += (i > 0 ? "," : "") + event[side][i].get<std::string>();
  }
  return text;
}

// The events in a few comparable words: kind and detail.
std::vector<std::string> Summaries(const std::vector<nlohmann::json>& events) {
  // The order of events is kept, so comparing the result with a list also checks the order in
  // which the changes are reported.
  std::vector<std::string> out;
  for (const nlohmann::json& event : events) {
    // Both values come from Up and Down, which use one server and one time. A state with another
    // server or time would fail here, so such states are checked in tests that read the events
    // directly.
    EXPECT_EQ(event["time"], "2026-12-25T09:00:30.000Z");
    EXPECT_EQ(event["server"], "127.0.0.1:27015");
    std::string text = event["event"].get<std::string>();
    if (event["event"] == "players_changed") text += PlayersChanged(event);
    // A changed field is written as old>new in JSON form: u8_34 going from 5 to 6 gives " u8_34
    // 5>6", and a string would keep its quotes.
    if (event.contains("field"))
      text += " " + event["field"].get<std::string>() + " " + event["from"].dump() + ">" + event["to"].dump();
    if (event.contains("changed")) text += " " + event["changed"].dump();
    out.push_back(text);
  }
  return out;
}

// Runs DetectChanges on pairs of states and compares the whole list of events, so an extra event
// fails as surely as a lost one. Players are compared as a collection that counts repeats: of
// Rook, Ivy, Warden, Ivy against Rook, Warden, Ivy exactly one Ivy has left, while a new order
// alone gives no event.
TEST(WatchChanges, EachChangeIsOneEvent) {
  const ServerState four = Up({"Rook", "Ivy", "Warden", "Ivy"});
  struct Case {
    const char* what;
    // Empty means the server has not been seen before, which reaches DetectChanges as a null
    // pointer.
    std::optional<ServerState> previous;
    ServerState next;
    std::vector<std::string> events;
  };
  // The option cases follow from single bits: 0x28 to 0x2A sets 0x02, AUTO_SHIELD; 0x28 to 0x30
  // clears 0x08, MOUSE_KEYBOARD_ROLL, and sets 0x10, BERSERKER_SHIED_BLOCK. A bit without a name
  // still gives an event, with an empty object. Going up or down gives one event in place of
  // separate ones for options, fields and players.
  const Case cases[] = {
      {"first seen, up", std::nullopt, four, {"up"}},
      {"first seen, down", std::nullopt, Down(), {"down"}},
      {"unchanged", four, four, {}},
      {"went down", four, Down("unreachable"), {"down"}},
      {"stays down, for another reason", Down(), Down("unreachable"), {}},
      {"came back, with the whole answer", Down(), four, {"up"}},
      {"one left, one joined", Up({"Rook", "Ivy"}), Up({"Ivy", "Moss"}), {"players_changed +Moss -Rook"}},
      {"one of two of a name left", four, Up({"Rook", "Warden", "Ivy"}), {"players_changed -Ivy"}},
      {"a second of a name joined", Up({"Ivy"}), Up({"Ivy", "Ivy"}), {"players_changed +Ivy"}},
      {"the roster's order alone", Up({"Rook", "Ivy"}), Up({"Ivy", "Rook"}), {}},
      {"everyone left", four, Up({}), {"players_changed -Rook,Ivy,Warden,Ivy"}},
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
       {"options_changed {\"MOUSE_KEYBOARD_ROLL\":false}", "status_changed u8_34 5>6",
        "players_changed +Ivy -Rook"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<nlohmann::json> events = DetectChanges(c.previous ? &*c.previous : nullptr, c.next);
    EXPECT_EQ(Summaries(events), c.events);
  }
}

// Checks the payload that Summaries leaves out, and the sentence DescribeChange makes from each
// kind of event. An up event holds the whole answer, a down event the result and the error.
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
  // The earlier state was up, so this is a real transition and not a first sighting; both take the
  // form of a down event.
  const std::vector<nlohmann::json> down = DetectChanges(&named, Down("unreachable"));
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0]["result"], "unreachable");
  EXPECT_EQ(down[0]["error"], "no answer after 3 tries");
  EXPECT_EQ(DescribeChange(down[0]), "went down (unreachable)");
  // The next state differs from named in its roster alone as far as events go. Its entry is empty
  // where named has one, and the first event is still the player's leaving.
  EXPECT_EQ(DescribeChange(DetectChanges(&named, Up({}))[0]), "Rook left");
  EXPECT_EQ(DescribeChange(DetectChanges(&named, Up({"Rook"}, 0x2A))[0]), "options AUTO_SHIELD on");
}

// Feeds StateFromStatusJson one line as a status run prints it, then a line with hardly any
// fields. The word 40 is 0x28, players are the roster's names in roster order, and the time is the
// caller's, since the line has none.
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

  // Neither rtt, options, status nor roster is present here, so the conversion has to cope with
  // their absence. The server text holds the byte FF, which cannot stand in UTF-8 and would
  // otherwise end up in JSON or metrics output.
  const ServerState bad = StateFromStatusJson(
      {{"server", "bad\xFF:x"}, {"answered", false}, {"result", "bad entry"}, {"error", "not HOST:PORT"}},
      At(0));
  EXPECT_FALSE(bad.up);
  EXPECT_EQ(bad.server, "bad\xEF\xBF\xBD:x") << "bytes that are no UTF-8 become U+FFFD";
  EXPECT_EQ(bad.result, "bad entry");
  EXPECT_EQ(DisplayName(bad), "bad\xEF\xBF\xBD:x");
}

// promtool's verdict on a metrics text, or why there is none.
struct PromtoolVerdict {
  // Stays false when promtool is not installed, which lets a caller tell a skipped check from a
  // failed one; the exit code alone could not, as -1 also stands for a run that did not exit
  // normally.
  bool ran = false;
  int exitCode = -1;
  std::string output;
};

// Puts the text in a temporary file and lets a shell feed it to promtool, because popen gives a
// pipe in one direction and that one is needed for the output.
PromtoolVerdict CheckWithPromtool(const std::string& text) {
  PromtoolVerdict verdict;
  if (access("/usr/bin/promtool", X_OK) != 0) return verdict;
  // A writable array and not a string literal, since mkstemp puts the chosen name in place of the
  // six X's.
  char path[] = "/tmp/korvane-metrics-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  // With stderr joined to stdout, complaints and lint hints arrive in the one string that the
  // macro below expects to be empty.
  const std::string command = std::string("/usr/bin/promtool check metrics <") + path + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  for (size_t count; (count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    verdict.output.append(buffer, count);
  // pclose waits for the command to end, so the file may be removed after it. A run killed by a
  // signal has no exit code and is reported as -1.
  const int status = pclose(pipe);
  unlink(path);
  verdict.ran = true;
  verdict.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return verdict;
}

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would end
// the helper alone. It therefore fits only functions returning void, such as test bodies, and what
// a test checks after it runs only where promtool is installed.
#define EXPECT_PROMTOOL_PASSES(text)                                                             \
  do {                                                                                           \
    const PromtoolVerdict verdict = CheckWithPromtool(text);                                     \
    if (!verdict.ran) GTEST_SKIP() << "promtool is missing: tools/setup.sh installs prometheus"; \
    EXPECT_EQ(verdict.exitCode, 0) << verdict.output << "\n" << (text);                          \
    EXPECT_EQ(verdict.output, "") << "promtool lints nothing";                                   \
  } while (0)

// The samples of a metrics text: the series (name and labels) to its value.
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> samples;
  size_t start = 0;
  // A line counts once its line feed has been found, so text after the last line feed is not taken
  // as a sample.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    // Leaves out the HELP and TYPE lines, and with them the "# EOF" that ends the OpenMetrics
    // form.
    if (line.empty() || line[0] == '#') continue;
    // The last space divides series from value, because label values may hold spaces themselves.
    // This works as long as a sample has no timestamp after its value.
    const size_t space = line.rfind(' ');
    // A map would swallow a repeated series silently; the result of emplace makes it a failure, as
    // Prometheus does not accept the same series twice in one scrape.
    EXPECT_TRUE(samples.emplace(line.substr(0, space), line.substr(space + 1)).second) << "twice: " << line;
  }
  return samples;
}

// Compares the complete set of series, so one too many fails too. A server that is down has
// korvane_up and korvane_server_info but no round trip, players or options. The bad entry stands
// twice in the list and yet gives one set of series.
TEST(Metrics, ASurveyInTheTextFormat) {
  ServerState named = Up({"Rook", "Ivy"}, 0x2A);
  named.entry = "play.example.net:27015";
  ServerState down = Down();
  down.server = "127.0.0.1:27016";
  ServerState bad = Down("bad entry");
  bad.server = "bad:entry";
  const std::vector<ServerState> servers = {named, down, bad, bad};
  // The braces hold the survey's duration in seconds, whether the error counter is written, and
  // its value: here korvane_scrape_duration_seconds is 0.25 and korvane_scrape_errors_total is 3.
  // The round trip of 1.5 ms is written in seconds as 0.0015.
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
      {"korvane_server_info{server=\"127.0.0.1:27015\",entry=\"play.example.net:27015\",text_0=\"arena\","
       "text_18=\"\"}",
       "1"},
      {"korvane_server_info{server=\"127.0.0.1:27016\",entry=\"\",text_0=\"\",text_18=\"\"}", "1"},
      {"korvane_server_info{server=\"bad:entry\",entry=\"\",text_0=\"\",text_18=\"\"}", "1"},
      {"korvane_scrape_duration_seconds", "0.25"},
      {"korvane_scrape_errors_total", "3"},
  };
  EXPECT_EQ(samples, expected);
  EXPECT_NE(text.find("# TYPE korvane_scrape_errors_total counter\n"), std::string::npos);
  // The end marker belongs to OpenMetrics; the Prometheus dialect must come without it.
  EXPECT_EQ(text.find("# EOF"), std::string::npos);
}

TEST(Metrics, TheOpenMetricsFormEndsWithEofAndNamesCountersWithoutTotal) {
  const std::string text = MetricsText({Up({"Rook"})}, {0.5, true, 0}, MetricsDialect::OpenMetrics);
  // The marker is six characters with its line feed, and nothing may follow it.
  EXPECT_EQ(text.substr(text.size() - 6), "# EOF\n");
  // In this dialect the TYPE line names the counter's family without the suffix, while its sample
  // keeps _total. The Prometheus dialect above has the suffix in both places.
  EXPECT_NE(text.find("# TYPE korvane_scrape_errors counter\nkorvane_scrape_errors_total 0\n"),
            std::string::npos);
  // A text-file collector gets no counter: it cannot keep one between runs.
  const std::string collected =
      MetricsText({Up({"Rook"}), Down()}, {0.5, false, 0}, MetricsDialect::OpenMetrics);
  // The second value in the braces is false here, and that drops the whole family, its TYPE line
  // included.
  EXPECT_EQ(collected.find("korvane_scrape_errors"), std::string::npos);
  EXPECT_PROMTOOL_PASSES(collected);
}

// Label values come from lists and game servers, so a quote or line feed in them could end the
// value and begin a sample of its own. The test sends both through MetricsText and reads the
// result back line by line with Samples.
TEST(Metrics, LabelValuesFromServersAreEscaped) {
  // Backslash, double quote and line feed are escaped. The brace and the comma stay as they are,
  // since inside quotes they have no meaning in the format.
  EXPECT_EQ(EscapeLabelValue("a\\b\"c\nd}e,f"), "a\\\\b\\\"c\\nd}e,f");
  ServerState hostile = Up({"x"});
  // Written out raw, this would close the label and the braces, end the line and start a
  // korvane_up series for a server named forged.
  hostile.entry = "evil\"} 1\nkorvane_up{server=\"forged";
  hostile.status["text_0"] = "line\nbreak\\ \"quoted\" \x01";
  const std::string text = MetricsText({hostile}, {0, false, 0}, MetricsDialect::Prometheus);
  EXPECT_PROMTOOL_PASSES(text);
  const std::map<std::string, std::string> samples = Samples(text);
  EXPECT_EQ(samples.count("korvane_up{server=\"forged\"}"), 0u);
  int up = 0;
  // rfind with position 0 can match only at the start, so it is a prefix test that does not search
  // the rest of the string. Each series whose name is korvane_up adds one.
  for (const auto& sample : samples) up += sample.first.rfind("korvane_up{", 0) == 0 ? 1 : 0;
  EXPECT_EQ(up, 1) << "no series forged by a line feed\n" << text;
}

// Counts how often part occurs. The search goes on one character after each hit, so overlapping
// hits count: "aa" is in "aaa" twice.
int Count(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Looks at the shape of the drawing by counting elements. A run of two or more answers is a
// polyline, and a circle marks the last answer if the server is still up at the end. A silent
// sample splits the line, so the case "down between" has two polylines and one circle.
TEST(StatusPage, SparklineFollowsThePlayerCountAndBreaksWhereTheServerWasDown) {
  // One hour after kNine, so a sample at kNine lies exactly on the left edge and one a second
  // earlier falls outside.
  const WallClock::time_point now = At(kNine + 3600000);
  struct Case {
    const char* what;
    std::vector<PlayerSample> history;
    int polylines;
    int circles;
    // The label gives the lowest, highest and last count among the answers within the hour.
    // Samples of a server that was down do not count: the case ending in silence still says "last
    // 2".
    const char* label;
  };
  const Case cases[] = {
      {"nothing yet", {}, 0, 0, "no answers in the last hour"},
      {"one answer", {{At(kNine + 1800000), true, 3}}, 0, 1, "players over the last hour: 3 to 3, last 3"},
      {"a line, its end marked",
       {{At(kNine), true, 0}, {At(kNine + 1800000), true, 4}, {now, true, 2}},
       1,
       1,
       "players over the last hour: 0 to 4, last 2"},
      {"down between",
       {{At(kNine + 60000), true, 1},
        {At(kNine + 120000), true, 2},
        {At(kNine + 180000), false, 0},
        {At(kNine + 240000), true, 2},
        {At(kNine + 300000), true, 1}},
       2,
       1,
       "players over the last hour: 1 to 2, last 1"},
      {"down at the end: no dot",
       {{At(kNine + 60000), true, 1}, {At(kNine + 120000), true, 2}, {At(kNine + 180000), false, 0}},
       1,
       0,
       "players over the last hour: 1 to 2, last 2"},
      {"older than an hour is left out",
       {{At(kNine - 1000), true, 50}, {now, true, 1}},
       0,
       1,
       "players over the last hour: 1 to 1, last 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string svg = SparklineSvg(c.history, now);
    EXPECT_EQ(Count(svg, "<polyline"), c.polylines) << svg;
    EXPECT_EQ(Count(svg, "<circle"), c.circles) << svg;
    EXPECT_NE(svg.find(std::string("<title>") + c.label + "</title>"), std::string::npos) << svg;
  }
  // Time runs left to right over 120 units, players bottom to top over
  // 24, inside a margin of 2.
  const std::string line =
      SparklineSvg({{At(kNine), true, 0}, {At(kNine + 900000), true, 1}, {now, true, 4}}, now);
  // 24, inside a margin of 2, from a baseline of zero up to a round top a
  // quarter or more above the highest count (4 players: a top of 5).
  EXPECT_NE(line.find("points=\"2.0,22.0 31.0,18.0 118.0,6.0\""), std::string::npos) << line;
  // The baseline lies at the count zero. Its coordinates are the drawing's edges less the margin:
  // x from 2 to 120 - 2 = 118, y at 24 - 2 = 22. In the same area 900 of 3600 s is x = 2 + 116 / 4
  // = 31, and 4 players of 5 is y = 22 - 20 * 4 / 5 = 6.
  EXPECT_NE(line.find("<line class=\"baseline\" x1=\"2.0\" y1=\"22.0\" x2=\"118.0\" y2=\"22.0\""),
            std::string::npos)
      << line;
  // The range is given as text beside the drawing, because the scale's top changes with the counts
  // and the line alone does not tell it.
  EXPECT_NE(line.find("<span class=\"range\">0&ndash;5</span>"), std::string::npos) << line;
  // A steady count is drawn below the top edge, not along it.
  const std::string steady = SparklineSvg({{At(kNine), true, 7}, {now, true, 7}}, now);
  // Seven players have a scale up to 10, so the line lies at y = 22 - 20 * 7 / 10 = 8, clear of
  // the top edge at 2.
  EXPECT_NE(steady.find("points=\"2.0,8.0 118.0,8.0\""), std::string::npos) << steady;
  EXPECT_NE(steady.find("0&ndash;10"), std::string::npos) << steady;
}

// The top is the smallest of 1, 2, 5, 10, 20, 50 and so on that is at least 1.25 times the highest
// count. 8 needs 10 and gets it, 9 needs 11.25 and goes on to 20, 40 fits 50 exactly, 41 needs
// 51.25 and goes to 100. Zero and negative counts give 1, so the scale cannot be empty.
TEST(StatusPage, TheScaleTopsAtARoundNumberAQuarterAboveTheHighestCount) {
  const std::pair<int, int> cases[] = {{0, 1}, {1, 2}, {2, 5}, {4, 5}, {5, 10}, {7, 10}, {8, 10},
                                       {9, 20}, {40, 50}, {41, 100}, {3635, 5000}, {-1, 1}};
  for (const auto& c : cases) EXPECT_EQ(SparklineTop(c.first), c.second) << "highest " << c.first;
}

// Puts markup in the three places where foreign text reaches the page, the player's name, the
// entry and the text of the last change, and looks for it in escaped form. The second row has no
// history and no change, for which the page writes "none seen".
TEST(StatusPage, EveryServerIsARowWithEverythingEscaped) {
  ServerState hostile = Up({"<b>Rook</b>"});
  hostile.entry = "<script>alert(1)</script>:27015";
  PageRow up{hostile, {{At(kNine), true, 1}}, true, At(kNine + 30000), "<img src=x onerror=alert(1)> joined"};
  PageRow down{Down("unreachable"), {}, false, {}, ""};
  // The two rows need different servers, as Down and Up both use port 27015.
  down.state.server = "127.0.0.1:27016";
  const std::string html = StatusPageHtml({up, down}, At(kNine + 60000));
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;:27015"), std::string::npos);
  EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt; joined"), std::string::npos);
  EXPECT_NE(html.find("1 of 2 up"), std::string::npos);
  // One time in two forms: RFC 3339 with milliseconds for programs in the attribute, and whole
  // seconds for people. It is the row's change time, kNine + 30 s, not the page's own.
  EXPECT_NE(html.find("<time datetime=\"2026-12-25T09:00:30.000Z\">2026-12-25 09:00:30 UTC</time>"),
            std::string::npos);
  EXPECT_EQ(Count(html, "<tr class=\"up\">"), 1);
  EXPECT_EQ(Count(html, "<tr class=\"down\">"), 1);
  EXPECT_NE(html.find("none seen"), std::string::npos);
  // The ampersand of the input becomes &amp; and those brought in by other replacements are left
  // alone, so nothing is escaped twice. A control character such as ESC becomes a question mark.
  EXPECT_EQ(EscapeHtml("a&b<c>d\"e'f\x1B"), "a&amp;b&lt;c&gt;d&quot;e&#39;f?");
  // C1 controls too (a list's entry may hold them), and nothing else of
  // the characters after U+007F.
  EXPECT_EQ(EscapeHtml("c1\xC2\x85\xC2\x9B[31m del\x7F \xC2\xA0\xC3\xA9\xE2\x80\x93"),
            "c1??[31m del? \xC2\xA0\xC3\xA9\xE2\x80\x93");
}

// The row of one server as the page writes it, from its <tr> to its </tr>.
std::string RowOf(const std::string& html, const std::string& part) {
  // Finds the first mention of part, then goes back to the start of the row around it. The text
  // must therefore occur first inside the row meant, and a text found nowhere gives an empty
  // string.
  const size_t at = html.find(part);
  if (at == std::string::npos) return "";
  const size_t start = html.rfind("<tr", at);
  // The 5 is the length of "</tr>", so the closing tag belongs to the result.
  return html.substr(start, html.find("</tr>", at) + 5 - start);
}

// Builds five servers in a mixed list order and checks the order, heading and cells they get on
// the page. Servers that are down come first, those not asked yet next and those that are up last,
// and within each group the list's order holds: 2, 4, 5, 1, 3.
TEST(StatusPage, ServersAreShownByTheirOwnNameAndMapAndTheDownOnesComeFirst) {
  ServerState named = Up({"Rook"});
  named.server = "127.0.0.1:1";
  named.status = {{"text_0", "Dune <Arena>"}, {"text_18", "dunes&co"}};
  ServerState silent = Down();
  silent.server = "127.0.0.1:2";
  ServerState unnamed = Up({});
  unnamed.server = "127.0.0.1:3";
  unnamed.entry = "play.example.net:27015";
  // An empty status, not the one Up fills in, since text_0 would otherwise serve as this server's
  // name.
  unnamed.status = nlohmann::json::object();
  ServerState closed = Down("unreachable");
  closed.server = "127.0.0.1:4";
  closed.error = "the port is closed (ICMP port unreachable)";
  PageRow waiting{};
  waiting.state.server = "127.0.0.1:5";
  // Has to be set explicitly: the other rows leave this field alone and are shown as asked.
  waiting.asked = false;
  // A server that went down keeps the name and map it last gave.
  PageRow wentDown{silent, {}, false, {}, ""};
  wentDown.serverName = "Old Keep";
  wentDown.mapName = "keep";
  const std::vector<PageRow> rows = {PageRow{named, {}, false, {}, ""}, wentDown, PageRow{unnamed, {}, false, {}, ""},
                                     PageRow{closed, {}, false, {}, ""}, waiting};
  const std::string html = StatusPageHtml(rows, At(kNine + 60000));

  // Collects where each server is first mentioned, in the order expected. If the page has that
  // order, the positions rise and is_sorted holds.
  std::vector<size_t> order;
  for (const char* server : {"127.0.0.1:2", "127.0.0.1:4", "127.0.0.1:5", "127.0.0.1:1", "127.0.0.1:3"}) {
    order.push_back(html.find(server));
    ASSERT_NE(order.back(), std::string::npos) << server;
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "down, then not asked yet, then up, each in list order\n"
                                                          << html;
  // A server that has not been asked is neither up nor silently counted as down, so the headline
  // names it apart.
  EXPECT_NE(html.find("2 of 5 up, 1 not asked yet"), std::string::npos) << html;

  const std::string namedRow = RowOf(html, "127.0.0.1:1");
  EXPECT_NE(namedRow.find("<b>Dune &lt;Arena&gt;</b><br><small>map dunes&amp;co &middot; 127.0.0.1:1</small>"),
            std::string::npos)
      << namedRow;
  EXPECT_NE(RowOf(html, "127.0.0.1:2").find("<b>Old Keep</b><br><small>map keep &middot; 127.0.0.1:2"),
            std::string::npos)
      << RowOf(html, "127.0.0.1:2");
  EXPECT_NE(RowOf(html, "127.0.0.1:2").find("down<br><small>no answer: no answer after 3 tries</small>"),
            std::string::npos);
  // The state cell joins the short result and the longer error, so the reader sees both what
  // happened and why.
  EXPECT_NE(RowOf(html, "127.0.0.1:4")
                .find("down<br><small>unreachable: the port is closed (ICMP port unreachable)</small>"),
            std::string::npos)
      << RowOf(html, "127.0.0.1:4");
  // Without a name of its own a server is shown by the list's name for it.
  EXPECT_NE(RowOf(html, "127.0.0.1:3").find("<b>play.example.net:27015</b><br><small>127.0.0.1:3</small>"),
            std::string::npos)
      << RowOf(html, "127.0.0.1:3");
  const std::string waitingRow = RowOf(html, "127.0.0.1:5");
  EXPECT_NE(waitingRow.find("<tr class=\"waiting\">"), std::string::npos) << waitingRow;
  EXPECT_NE(waitingRow.find(">not asked yet<"), std::string::npos) << waitingRow;
  // Every cell carries its column's name for the narrow layout.
  EXPECT_EQ(Count(namedRow, "data-label=\""), 6) << namedRow;
}

// Covers how an Accept-Encoding value decides. A weight of zero refuses, however many zeros it is
// written with; the star stands for gzip unless gzip is named itself, so "gzip;q=0, *" is a
// refusal; names match in any case, and x-gzip is the old name of the same coding.
TEST(HttpCompression, GzipIsUsedWhereTheClientTakesIt) {
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {"gzip", true},
      {"gzip, deflate, br", true},
      {"deflate, GZIP;q=0.8", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"br, *", true},
      {"*;q=0", false},
      {"gzip;q=0, *", false},
      {"identity", false},
      {"x-gzip", true},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.first), c.second) << "'" << c.first << "'";
}

// Compresses a repetitive page and unpacks it with zlib itself, so the check does not depend on
// the project's own code for reading it back.
TEST(HttpCompression, AGzipBodyInflatesToThePage) {
  std::string page;
  for (int i = 0; i < 2000; ++i) page += "<tr class=\"up\"><td>server " + std::to_string(i) + "</td></tr>\n";
  std::string compressed;
  ASSERT_TRUE(GzipBody(page, &compressed));
  // A gzip member has a header of at least 10 bytes and a trailer of 8, so anything shorter is not
  // one. This also guards the two bytes read next.
  ASSERT_GE(compressed.size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>(compressed[0]), 0x1F);
  EXPECT_EQ(static_cast<unsigned char>(compressed[1]), 0x8B);
  EXPECT_LT(compressed.size(), page.size() / 5);
  z_stream stream{};
  // 15 is the largest window, and adding 16 tells zlib to expect a gzip wrapper and no other. A
  // bare deflate or zlib stream would fail here.
  ASSERT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  // The 16 spare bytes let inflate reach the end of the stream in a single call, and output longer
  // than the page would show up in the comparison.
  std::string inflated(page.size() + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(&compressed[0]);
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = reinterpret_cast<Bytef*>(&inflated[0]);
  stream.avail_out = static_cast<uInt>(inflated.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer to what was really written, before the stream and its counter are given up.
  inflated.resize(stream.total_out);
  inflateEnd(&stream);
  EXPECT_EQ(inflated, page);
}

// An answer dated now rather than in 2026, as ExporterState works with the running clock. The
// players are all called P, so tests look at their number, and the status is the one from Up, with
// text_0 "arena".
ServerState Listed(const std::string& server, int players) {
  ServerState state = Up(std::vector<std::string>(static_cast<size_t>(players), "P"));
  state.server = server;
  state.at = WallClock::now();
  return state;
}

// Fills the probe function of tests that ask about the list alone.
ProbeAsked NoProbes(const std::string&, SteadyClock::time_point) { return ProbeAsked(); }

// Looks every 5 ms, for up to ten seconds, until done is true. The condition runs on the calling
// thread, so whatever it reads must be an atomic or be taken under a lock. The long limit costs
// nothing when things go well, because the wait ends at the first success.
bool WaitFor(const std::function<bool()>& done) {
  const SteadyClock::time_point end = SteadyClock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (SteadyClock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Eight threads read the list at the same time while one survey runs, then it is read again inside
// and after the interval of 400 ms. The survey counter shows which reads led to asking.
TEST(ExporterState, AsksTheListOncePerIntervalHoweverManyReadIt) {
  std::atomic<int> surveys{0};
  std::atomic<int> players{1};
  ExporterState state(
      [&](SteadyClock::time_point) {
        ++surveys;
        // The pause keeps the first survey running while the other readers arrive, which makes
        // them meet an unfinished survey and not a filled cache.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a survey takes its time
        return std::vector<ServerState>{Listed("127.0.0.1:1", players)};
      },
      NoProbes, ExporterOptions{std::chrono::milliseconds(400), 4});
  std::vector<std::thread> readers;
  std::atomic<int> sawOne{0};
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      const std::shared_ptr<const ListView> view = state.List();
      // Each thread adds one if it saw one server with one player. Counting and checking after the
      // join keeps the expectations on the test's own thread.
      sawOne += view->servers.size() == 1 && view->servers[0].players.size() == 1 ? 1 : 0;
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(surveys.load(), 1) << "readers that come while a survey runs wait for it";
  EXPECT_EQ(sawOne.load(), 8) << "and all get its answers";
  // Changes what a new survey would find. The next read still shows one player, which proves that
  // it came from the cache.
  players = 3;
  EXPECT_EQ(state.List()->servers[0].players.size(), 1u) << "cached within the interval";
  EXPECT_EQ(surveys.load(), 1);
  // 450 ms is just past the interval, so the next read has to start a second survey.
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  const std::shared_ptr<const ListView> later = state.List();
  EXPECT_EQ(surveys.load(), 2);
  ASSERT_EQ(later->rows.size(), 1u);
  EXPECT_EQ(later->rows[0].history.size(), 2u) << "one sample a survey";
  // The count went from one P to three, so two more of the same name joined.
  EXPECT_EQ(later->rows[0].change, "P and P joined") << "the players who joined are one change";
  // The survey sleeps for 100 ms; half of that leaves room for how the time is measured.
  EXPECT_GT(later->surveySeconds, 0.05);
  EXPECT_NE(later->metrics.find("korvane_players{server=\"127.0.0.1:1\"} 3\n"), std::string::npos)
      << later->metrics;
}

// Contrasts Latest with List: Latest hands out what there is at once and lets a survey run behind
// it. The first survey is held at a mutex, so the state before any answer can be looked at for as
// long as the test likes.
TEST(ExporterState, ThePageNeverWaitsForASurveyAndKeepsAServersLastName) {
  std::atomic<int> surveys{0};
  std::atomic<bool> up{true};
  std::mutex gate;
  gate.lock();  // the first survey waits until the test lets it end
  ExporterOptions options{std::chrono::milliseconds(200), 4};
  ServerState listed;
  listed.server = "127.0.0.1:1";
  options.listed = {listed};
  ExporterState state(
      [&](SteadyClock::time_point) {
        // The lock lives for this one statement alone: the first survey waits here until the gate
        // is opened, lets go of it again at once and carries on.
        if (++surveys == 1) std::lock_guard<std::mutex> wait(gate);
        ServerState server = up ? Listed("127.0.0.1:1", 2) : Down();
        // Set again because Down() names port 27015, and the answer must belong to the listed
        // server for its name to be kept.
        server.server = "127.0.0.1:1";
        if (up) server.status = {{"text_0", "Dune Arena"}, {"text_18", "dunes"}};
        return std::vector<ServerState>{server};
      },
      NoProbes, options);
  // Latest is timed while the survey cannot end, so an answer within 50 ms cannot have waited for
  // it.
  const SteadyClock::time_point start = SteadyClock::now();
  const std::shared_ptr<const ListView> first = state.Latest();
  EXPECT_LT(SteadyClock::now() - start, std::chrono::milliseconds(50));
  ASSERT_EQ(first->rows.size(), 1u);
  EXPECT_FALSE(first->rows[0].asked) << "the list's servers, not asked yet";
  EXPECT_EQ(first->rows[0].state.server, "127.0.0.1:1");
  EXPECT_TRUE(WaitFor([&] { return surveys.load() == 1; })) << "the first look starts the survey";
  EXPECT_FALSE(state.Latest()->rows[0].asked) << "still not asked while the survey runs";
  EXPECT_EQ(surveys.load(), 1) << "a look while it runs starts no other";
  // From here on the first survey can finish; its answers appear in some later call of Latest,
  // hence the polling.
  gate.unlock();
  EXPECT_TRUE(WaitFor([&] { return state.Latest()->rows[0].asked; }));
  const PageRow answered = state.Latest()->rows[0];
  EXPECT_TRUE(answered.state.up);
  EXPECT_EQ(answered.serverName, "Dune Arena");
  // Down, the server keeps the name and map it last gave.
  up = false;
  // Longer than the interval of 200 ms, so the answers are out of date by now. The next call still
  // shows the server as up and sets off the survey that finds it down.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_TRUE(state.Latest()->rows[0].state.up) << "stale answers are shown as they are";
  EXPECT_TRUE(WaitFor([&] { return !state.Latest()->rows[0].state.up; }));
  const PageRow down = state.Latest()->rows[0];
  // The second survey's state has no status at all, so this name can only come from the earlier
  // answer.
  EXPECT_EQ(down.serverName, "Dune Arena");
  EXPECT_EQ(down.mapName, "dunes");
}

// Plays three surveys in turn: one that works, one that throws and one with a bad entry in the
// list. The error count goes 0, 1, 2, and the exception reaches no reader.
TEST(ExporterState, AFailedSurveyCountsAnErrorAndKeepsTheLastAnswers) {
  std::atomic<int> calls{0};
  ExporterState state(
      [&](SteadyClock::time_point) -> std::vector<ServerState> {
        // The number is taken once and kept, so one survey's branches all refer to the same call.
        const int call = ++calls;
        if (call == 2) throw std::runtime_error("no socket");
        ServerState bad = Down("bad entry");
        bad.server = "bad:entry";
        return call == 1 ? std::vector<ServerState>{Listed("127.0.0.1:1", 2)}
                         : std::vector<ServerState>{Listed("127.0.0.1:1", 2), bad};
      },
      NoProbes, ExporterOptions{std::chrono::milliseconds(1), 4});
  EXPECT_EQ(state.List()->errors, 0u);
  // The interval is 1 ms, so after 5 ms the cached view has run out and the next List asks again.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::shared_ptr<const ListView> failed = state.List();
  EXPECT_EQ(failed->errors, 1u);
  ASSERT_EQ(failed->servers.size(), 1u) << "the last answers stay";
  EXPECT_NE(failed->metrics.find("korvane_scrape_errors_total 1\n"), std::string::npos) << failed->metrics;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(state.List()->errors, 2u) << "a list with a bad entry is a scrape error too";
}

// An empty list, for tests in which only probes matter.
std::vector<ServerState> NoList(SteadyClock::time_point) { return {}; }

// A probe that finds the target up with players (P, P, ...).
AskOneFunction ProbeUp(std::mutex* lock, std::vector<std::string>* asked, int players = 1) {
  // The closure copies the pointers, not what they point to, so the mutex and the vector must
  // outlive the ExporterState that holds this function. The lock is needed because probes may run
  // on threads other than the test's.
  return [=](const std::string& target, SteadyClock::time_point) {
    std::lock_guard<std::mutex> guard(*lock);
    asked->push_back(target);
    ProbeAsked answer;
    answer.state = Listed(target, players);
    return answer;
  };
}

// First measures what one cached probe costs, then gives a second state room for two and a half of
// them. The bound thus follows the real size of an entry, and the test needs no number that
// changes with the metrics text. The ports all have one digit, so the entries are alike in size.
TEST(ExporterState, ProbesAreCachedPerTargetAndTheCacheIsBoundedInBytes) {
  std::mutex lock;
  std::vector<std::string> asked;
  // One entry's cost, then a cache that holds two of them.
  size_t entry = 0;
  {
    // A state of its own, used for measuring and then dropped; with an interval of a minute
    // nothing in these caches expires during the test.
    ExporterState measure(NoList, ProbeUp(&lock, &asked), ExporterOptions{std::chrono::milliseconds(60000), 4});
    measure.Probe("127.0.0.1:1");
    entry = measure.ProbeCacheBytes();
  }
  ASSERT_GT(entry, 0u);
  EXPECT_LT(entry, 2048u) << "a probe keeps its metrics, not the server's answer";
  // Forgets the measuring probe, so that the list compared at the end holds the second state's
  // questions alone.
  asked.clear();
  ExporterState state(NoList, ProbeUp(&lock, &asked),
                      ExporterOptions{std::chrono::milliseconds(60000), 4, entry * 2 + entry / 2});
  const ProbeView first = state.Probe("127.0.0.1:1");
  EXPECT_EQ(first.verdict, ProbeVerdict::Answered);
  EXPECT_NE(first.metrics.find("korvane_up{server=\"127.0.0.1:1\"} 1\n"), std::string::npos) << first.metrics;
  state.Probe("127.0.0.1:1");
  EXPECT_EQ(asked.size(), 1u) << "asked once per interval";
  state.Probe("127.0.0.1:2");
  state.Probe("127.0.0.1:1");  // asked of late: 2 is now the least recent
  state.Probe("127.0.0.1:3");  // room for two: 2 goes
  EXPECT_LE(state.ProbeCacheBytes(), entry * 2 + entry / 2);
  state.Probe("127.0.0.1:1");
  state.Probe("127.0.0.1:2");
  // Of the seven probes four led to a question: 1, 2 and 3 when they were new, and 2 again after
  // it had been pushed out. The three others were all for port 1, which stayed in the cache
  // because it had been used more recently.
  EXPECT_EQ(asked, (std::vector<std::string>{"127.0.0.1:1", "127.0.0.1:2", "127.0.0.1:3", "127.0.0.1:2"}));
}

// Sends the same 20 targets to two states, one finding a single player and one finding 3634. If
// the roster were kept, the second cache would be far larger; with the metrics alone, each entry
// grows by the longer number, "3634" for "1", and 8 bytes apiece cover that.
TEST(ExporterState, AHugeRosterCostsTheCacheNoMoreThanOnePlayer) {
  std::mutex lock;
  std::vector<std::string> asked;
  ExporterState small(NoList, ProbeUp(&lock, &asked, 1), ExporterOptions{});
  ExporterState huge(NoList, ProbeUp(&lock, &asked, 3634), ExporterOptions{});
  for (int i = 1; i <= 20; ++i) {
    small.Probe("127.0.0.1:" + std::to_string(i));
    huge.Probe("127.0.0.1:" + std::to_string(i));
  }
  EXPECT_LE(huge.ProbeCacheBytes(), small.ProbeCacheBytes() + 20 * 8) << "only the count is longer";
  EXPECT_LT(huge.ProbeCacheBytes(), 20u * 2048);
}

// The metrics keep the info labels a server last gave, so its series goes on under the same labels
// while it is down. Both ways of asking are checked, the list with port 7 and the probe with port
// 8.
TEST(ExporterState, ASilentServerIsDownWithTheNamesItLastShowed) {
  std::atomic<bool> up{true};
  const AskOneFunction probe = [&](const std::string& target, SteadyClock::time_point) {
    ProbeAsked answer;
    answer.state = up ? Listed(target, 2) : Down();
    // Down() has its own fixed server, so the target is written over it; otherwise the answer
    // would belong to another series.
    answer.state.server = target;
    return answer;
  };
  std::atomic<int> surveys{0};
  const AskListFunction list = [&](SteadyClock::time_point) {
    ++surveys;
    ServerState state = up ? Listed("127.0.0.1:7", 2) : Down();
    state.server = "127.0.0.1:7";
    // The entry is set whether the server is up or down, since it comes from the list and not from
    // an answer.
    state.entry = "arena.example.net:7";
    return std::vector<ServerState>{state};
  };
  ExporterState state(list, probe, ExporterOptions{std::chrono::milliseconds(1), 4});
  // text_18 is empty because the status made by Up has no such field; the label is written all the
  // same.
  const std::string info = "korvane_server_info{server=\"127.0.0.1:7\",entry=\"arena.example.net:7\","
                           "text_0=\"arena\",text_18=\"\"} 1\n";
  const std::string probeInfo = "korvane_server_info{server=\"127.0.0.1:8\",entry=\"\",text_0=\"arena\",text_18=\"\"} 1\n";
  EXPECT_NE(state.List()->metrics.find(info), std::string::npos) << state.List()->metrics;
  EXPECT_NE(state.Probe("127.0.0.1:8").metrics.find(probeInfo), std::string::npos);
  up = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::shared_ptr<const ListView> down = state.List();
  EXPECT_NE(down->metrics.find("korvane_up{server=\"127.0.0.1:7\"} 0\n"), std::string::npos) << down->metrics;
  EXPECT_NE(down->metrics.find(info), std::string::npos) << "the same labels while down\n" << down->metrics;
  // The remembered names are used for the metrics text. The state itself still has an empty
  // status, so readers of servers see what the last survey really found.
  EXPECT_EQ(down->servers[0].status.size(), 0u) << "what the page shows stays what the server said";
  const ProbeView probed = state.Probe("127.0.0.1:8");
  EXPECT_NE(probed.metrics.find("korvane_up{server=\"127.0.0.1:8\"} 0\n"), std::string::npos);
  EXPECT_NE(probed.metrics.find(probeInfo), std::string::npos) << probed.metrics;
}

// A probe that waits until the test lets it go, counting those at once.
struct HeldProbes {
  // Guards running, most and released, and changed is signalled whenever running goes up or
  // released is set. The object must outlive the ExporterState, because the function it gives away
  // holds a pointer to it.
  std::mutex lock;
  std::condition_variable changed;
  int running = 0;
  int most = 0;
  bool released = false;

  AskOneFunction Function() {
    return [this](const std::string& target, SteadyClock::time_point) {
      std::unique_lock<std::mutex> guard(lock);
      // Counts this probe first and then keeps the highest number seen, so most is the peak of
      // probes running together.
      most = std::max(most, ++running);
      changed.notify_all();
      // Waiting gives up the lock, which is what lets further probes enter and be counted.
      changed.wait(guard, [&] { return released; });
      --running;
      ProbeAsked answer;
      answer.state = Down();
      answer.state.server = target;
      return answer;
    };
  }
  // Waits for exactly this many, and gives up after ten seconds, so a limit that lets too few
  // through ends in a failure and not in a hang.
  bool WaitForRunning(int count) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10), [&] { return running == count; });
  }
  // Opens for good: probes that come after it pass straight through.
  void Release() {
    std::lock_guard<std::mutex> guard(lock);
    released = true;
    changed.notify_all();
  }
};

// Fills the limit with held probes, then asks for two more targets and once more for one already
// running. The two are turned away with Busy, the repeat joins the running probe. The inner scope
// destroys the state before the totals are read, by which time the held probes have to have
// answered.
TEST(ExporterState, AtMostMaxProbesRunAndTheNextIsBusyAtOnce) {
  for (int most : {1, 3}) {
    SCOPED_TRACE(most);
    HeldProbes held;
    std::atomic<int> answered{0};
    std::vector<ProbeVerdict> verdicts;
    std::mutex lock;
    {
      ExporterState state(NoList, held.Function(), ExporterOptions{std::chrono::milliseconds(60000), most});
      // The callback may come from the caller's thread or from another one, hence the lock around
      // the list of verdicts.
      const auto record = [&](const ProbeView& view) {
        std::lock_guard<std::mutex> guard(lock);
        verdicts.push_back(view.verdict);
        ++answered;
      };
      for (int i = 1; i <= most; ++i) {
        state.Probe("127.0.0.1:" + std::to_string(i), false, SteadyClock::time_point::max(), record);
      }
      // The limit has to be reached before the next targets are asked, or they could still find a
      // free place.
      ASSERT_TRUE(held.WaitForRunning(most));
      const SteadyClock::time_point start = SteadyClock::now();
      for (int i = most + 1; i <= most + 2; ++i) {
        state.Probe("127.0.0.1:" + std::to_string(i), false, SteadyClock::time_point::max(), record);
      }
      EXPECT_LT(SteadyClock::now() - start, std::chrono::milliseconds(50)) << "refused at once";
      {
        std::lock_guard<std::mutex> guard(lock);
        // The held probes cannot have answered yet, so the two refusals are all there is.
        EXPECT_EQ(verdicts, (std::vector<ProbeVerdict>{ProbeVerdict::Busy, ProbeVerdict::Busy}));
      }
      // A probe of a target under way joins it rather than asking again.
      state.Probe("127.0.0.1:1", false, SteadyClock::time_point::max(), record);
      held.Release();
    }
    EXPECT_EQ(held.most, most) << "never more than --max-probes at once";
    // The held probes, the two refused and the one that joined: with a limit of 3 that is 3 + 2 +
    // 1 = 6, each answered once.
    EXPECT_EQ(answered.load(), most + 3);
  }
}

// A budget of three new targets, earned back at 0.001 a second, which is one in 1000 s, and so
// fixed for the length of the test. Two kinds of target do not draw on it: those known already and
// those marked as listed by the second argument.
TEST(ExporterState, NewTargetsAreRateLimitedAndListedOnesAreNot) {
  std::mutex lock;
  std::vector<std::string> asked;
  ExporterOptions options{std::chrono::milliseconds(1), 4};
  options.newTargetsPerSecond = 0.001;  // none earned back within the test
  options.newTargetBurst = 3;
  ExporterState state(NoList, ProbeUp(&lock, &asked), options);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(state.Probe("127.0.0.1:" + std::to_string(i)).verdict, ProbeVerdict::Answered);
  const ProbeView fourth = state.Probe("127.0.0.1:4");
  EXPECT_EQ(fourth.verdict, ProbeVerdict::TooManyNew);
  EXPECT_EQ(asked.size(), 3u) << "nothing asked for it";
  // Lets the answer for port 1 run out, as the interval is 1 ms. The next probe then really asks
  // again, and it is not merely the cache that answers.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(state.Probe("127.0.0.1:1").verdict, ProbeVerdict::Answered) << "a known target is no new one";
  EXPECT_EQ(state.Probe("127.0.0.1:5", true).verdict, ProbeVerdict::Answered) << "nor is one of the list";
  // Three first probes, the repeat of port 1 and the listed port 5; the refused port 4 is not
  // among them.
  EXPECT_EQ(asked.size(), 5u);
}

// The answer to one request of the list with a deadline, and how long it took.
struct TimedView {
  // Shared with the exporter's state, so the view stays valid after later surveys have replaced
  // it.
  std::shared_ptr<const ListView> view;
  double seconds = 0;
};
// Turns the List call with a callback into one that waits. The promise lives on this stack frame,
// and get returns once the callback has set it. A callback called twice would throw from
// set_value, so this also relies on one answer per request.
TimedView ListWithin(ExporterState& state, std::chrono::milliseconds within) {
  std::promise<std::shared_ptr<const ListView>> answer;
  const SteadyClock::time_point start = SteadyClock::now();
  state.List(start + within, [&](std::shared_ptr<const ListView> view) { answer.set_value(view); });
  TimedView timed;
  timed.view = answer.get_future().get();
  timed.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  return timed;
}

// Plays the three ways a deadline can fall: before there is any answer, before a slow second
// survey ends, and after the survey has ended. Each time a thread without a deadline starts the
// survey, and ListWithin then joins it while it runs.
TEST(ExporterState, ARequestDueBeforeTheRunningSurveyEndsTakesTheAnswersThereAreThen) {
  std::atomic<int> surveys{0};
  std::atomic<int> slowMs{600};
  // Written on the survey's thread and read by the test at the end, both under lock.
  std::vector<SteadyClock::time_point> deadlines;
  std::mutex lock;
  ExporterOptions options{std::chrono::milliseconds(1), 4};
  ServerState listed;
  listed.server = "127.0.0.1:1";
  options.listed = {listed};
  ExporterState state(
      [&](SteadyClock::time_point deadline) {
        {
          std::lock_guard<std::mutex> guard(lock);
          deadlines.push_back(deadline);
        }
        // The survey's number becomes the number of players, so the size of a roster tells which
        // survey an answer came from.
        const int survey = ++surveys;
        std::this_thread::sleep_for(std::chrono::milliseconds(slowMs.load()));
        return std::vector<ServerState>{Listed("127.0.0.1:1", survey)};
      },
      NoProbes, options);
  // Before the first survey has answered: the list, not asked yet, at the deadline.
  std::thread first([&] { EXPECT_EQ(state.List()->servers[0].players.size(), 1u); });
  // The request with the deadline must come second; if it came first, it would start the survey
  // itself and hand over its own deadline.
  ASSERT_TRUE(WaitFor([&] { return surveys.load() == 1; }));
  const TimedView early = ListWithin(state, std::chrono::milliseconds(100));
  // Bounds on both sides: not before the 100 ms are up, as the survey might still end in time, and
  // well before the 600 ms it takes.
  EXPECT_GE(early.seconds, 0.09);
  EXPECT_LT(early.seconds, 0.45) << "answered at its deadline, not at the survey's end";
  ASSERT_EQ(early.view->servers.size(), 1u);
  EXPECT_FALSE(early.view->servers[0].up);
  // The list's servers stand in for answers that do not exist yet, and the text says so, which
  // sets them apart from servers that were asked and kept silent.
  EXPECT_EQ(early.view->servers[0].error, "not asked yet");
  EXPECT_NE(early.view->metrics.find("korvane_up{server=\"127.0.0.1:1\"} 0\n"), std::string::npos)
      << "a series, never a missing one\n" << early.view->metrics;
  first.join();

  // A survey that would end too late: the last answers at the deadline.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread slow([&] { EXPECT_EQ(state.List()->servers[0].players.size(), 2u); });
  ASSERT_TRUE(WaitFor([&] { return surveys.load() == 2; }));
  const TimedView hurried = ListWithin(state, std::chrono::milliseconds(100));
  EXPECT_GE(hurried.seconds, 0.09);
  EXPECT_LT(hurried.seconds, 0.45);
  // One player, so these are the first survey's answers although the second one was already
  // running.
  EXPECT_EQ(hurried.view->servers[0].players.size(), 1u);
  slow.join();

  // One that ends within the deadline after all: its answers, as it ends.
  slowMs = 50;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread quick([&] { state.List(); });
  ASSERT_TRUE(WaitFor([&] { return surveys.load() == 3; }));
  const TimedView patient = ListWithin(state, std::chrono::milliseconds(2000));
  // The survey now takes 50 ms and the deadline is 2 s away; an answer under a second shows that
  // the end of the survey releases the request.
  EXPECT_LT(patient.seconds, 1.0);
  EXPECT_EQ(patient.view->servers[0].players.size(), 3u);
  quick.join();

  // The deadline a request brings is the survey's it starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Kept in a variable so that the very same time point can be compared with what the survey
  // function received.
  const SteadyClock::time_point due = SteadyClock::now() + std::chrono::seconds(2);
  std::promise<void> done;
  state.List(due, [&](std::shared_ptr<const ListView>) { done.set_value(); });
  done.get_future().get();
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(deadlines.back(), due);
}

// The good cases mark the edges of what is allowed: ports 1 and 65535, hyphens and dots inside a
// name, a name of one letter. The bad ones include ports just outside the range, signs, trailing
// letters, IPv6 brackets, and characters that have a meaning in URLs.
TEST(ExporterState, ProbeTargetsAreHostAndPortAndNothingElse) {
  for (const char* good : {"127.0.0.1:27015", "play.example.net:1", "a-b.c:65535", "A:5"}) {
    EXPECT_TRUE(ValidProbeTarget(good)) << good;
  }
  // These are std::string and not char pointers because one of them holds a NUL byte. With its
  // length of 5 given, the text after the NUL is kept, where a C string would end at the "a". The
  // name of 254 letters is one longer than DNS allows.
  for (const std::string& bad : std::vector<std::string>{
           "", "127.0.0.1", "127.0.0.1:", ":27015", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:123456",
           "h:-1", "h:1x", "[::1]:5", "a b:5", "a/b:5", "a%2Fb:5", "-a:5", ".a:5", "a\n:5", "user@host:5",
           std::string(254, 'a') + ":5", std::string("a\0b:5", 5)}) {
    EXPECT_FALSE(ValidProbeTarget(bad)) << bad;
  }
}

// A parameter counts when it is there exactly once and decodes properly. Two of the same name, a
// name without an equals sign, and a broken percent sequence are all reported as not found, while
// "target=" is found and empty. The name is decoded too: %74 is t.
TEST(HttpQuery, ParametersArePercentDecodedAndTakenOnce) {
  std::string value;
  struct Case {
    const char* query;
    bool found;
    const char* value;
  };
  const Case cases[] = {
      {"target=127.0.0.1:5", true, "127.0.0.1:5"},
      {"module=x&target=127.0.0.1%3A5", true, "127.0.0.1:5"},
      {"target=a+b", true, "a b"},
      {"target=", true, ""},
      {"", false, ""},
      {"targets=1", false, ""},
      {"target", false, ""},
      {"target=1&target=2", false, ""},
      {"target=%4", false, ""},
      {"target=%g0", false, ""},
      {"%74arget=1", true, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Reset for each case, so a value left over from the one before cannot pass as this one's.
    value = "unset";
    EXPECT_EQ(QueryParameter(c.query, "target", &value), c.found);
    if (c.found) EXPECT_EQ(value, c.value);
  }
}

TEST(ProbeAllow, NetworksAreWrittenAsTheirFirstAddressAndAPrefix) {
  struct Case {
    const char* text;
    bool parsed;
    const char* inside;
    const char* outside;
  };
  const Case cases[] = {
      {"10.0.0.0/8", true, "10.255.255.255", "11.0.0.0"},
      {"192.168.4.0/22", true, "192.168.7.1", "192.168.8.0"},
      {"203.0.113.5", true, "203.0.113.5", "203.0.113.6"},
      {"203.0.113.5/32", true, "203.0.113.5", "203.0.113.4"},
      {"0.0.0.0/0", true, "198.51.100.1", nullptr},
      {"10.0.0.1/8", false, nullptr, nullptr},
      {"10.0.0.0/33", false, nullptr, nullptr},
      {"10.0.0.0/", false, nullptr, nullptr},
      {"10.0.0.0/x", false, nullptr, nullptr},
      {"10.0.0/8", false, nullptr, nullptr},
      {"::1/128", false, nullptr, nullptr},
      {"", false, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Network network;
    std::string error;
    ASSERT_EQ(ParseNetwork(c.text, &network, &error), c.parsed) << error;
    if (!c.parsed) {
      // The message has to quote the text it refuses, so that a user with several networks can see
      // which one was wrong.
      EXPECT_NE(error.find(c.text), std::string::npos) << error;
      continue;
    }
    uint32_t address = 0;
    ASSERT_TRUE(ParseIPv4(c.inside, &address));
    EXPECT_TRUE(InNetwork(network, address));
    if (c.outside != nullptr) {
      ASSERT_TRUE(ParseIPv4(c.outside, &address));
      EXPECT_FALSE(InNetwork(network, address));
    }
  }
}

// Checks the four verdicts for a target: listed, inside an allowed network, refused, or a name
// that has to be resolved before its address can be judged. Listing is by host and port together,
// so another port on a listed address is refused.
TEST(ProbeAllow, TheListsServersAndTheAllowedNetworksAndNothingElse) {
  const std::vector<ListEntry> entries = {
      {"203.0.113.5:27015", {}}, {"Arena.Example.net:27016", {}}, {"203.0.113.9", {}}, {"not an entry", {}}};
  Network network;
  std::string error;
  ASSERT_TRUE(ParseNetwork("198.51.100.0/24", &network, &error));
  ProbeAllowList allow(entries, 27020, {network}, false);
  struct Case {
    const char* target;
    ProbeAdmission admission;
  };
  const Case cases[] = {
      {"203.0.113.5:27015", ProbeAdmission::Listed},
      {"203.0.113.5:27016", ProbeAdmission::Refused},  // the same address, another server
      {"203.0.113.9:27020", ProbeAdmission::Listed},   // listed with the default port
      {"arena.example.NET:27016", ProbeAdmission::Listed},
      {"arena.example.net:27015", ProbeAdmission::Resolve},
      {"198.51.100.77:5", ProbeAdmission::Allowed},
      {"198.51.101.1:5", ProbeAdmission::Refused},
      {"127.0.0.1:27015", ProbeAdmission::Refused},
      {"10.0.0.1:27015", ProbeAdmission::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Compared as int, so a failure prints readable numbers.
    EXPECT_EQ(static_cast<int>(allow.Admit(c.target)), static_cast<int>(c.admission));
  }
  // Where the list's names were found last is the list's too, and only the last.
  allow.LearnListed({"192.0.2.44:27016"});
  EXPECT_EQ(allow.Admit("192.0.2.44:27016"), ProbeAdmission::Listed);
  allow.LearnListed({"192.0.2.45:27016"});
  // Learning replaces the earlier set and does not add to it, so an address that a listed name has
  // moved away from loses its permission.
  EXPECT_EQ(allow.Admit("192.0.2.44:27016"), ProbeAdmission::Refused);
  EXPECT_TRUE(allow.AllowsAddress({0xC000022Du, 27016}));  // 192.0.2.45
  EXPECT_FALSE(allow.AllowsAddress({0xC0000250u, 27016}));

  ProbeAllowList open({}, 0, {}, true);
  EXPECT_EQ(open.Admit("10.0.0.1:5"), ProbeAdmission::Allowed);
  EXPECT_TRUE(open.AllowsAddress({0x0A000001u, 5}));
}

// A value is put in quotes when it is empty or holds a space, an equals sign, a quote, a backslash
// or a control character; otherwise it stands bare. Line feeds are escaped, so one event cannot
// become two lines. Letters beyond ASCII are kept as they are.
TEST(ExporterLog, OneLogfmtLinePerEventWithEveryValueEscaped) {
  const WallClock::time_point at = At(kNine + 30123);
  EXPECT_EQ(LogLine(at, LogLevel::Warn, "server down",
                    {{"server", "127.0.0.1:5"}, {"reason", "no answer after 3 tries"}}),
            "time=2026-12-25T09:00:30.123Z level=warn msg=\"server down\" server=127.0.0.1:5 "
            "reason=\"no answer after 3 tries\"");
  struct Case {
    std::string value;
    const char* written;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"two\nlines", "\"two\\nlines\""},
      {"\x1B[2J", "\"\\u001b[2J\""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(LogLine(at, LogLevel::Info, "m", {{"v", c.value}}),
              std::string("time=2026-12-25T09:00:30.123Z level=info msg=m v=") + c.written);
  }
  // Level names are matched exactly, in lower case; "warning" is no other way to write warn.
  LogLevel level = LogLevel::Error;
  for (const char* name : {"debug", "info", "warn", "error"}) EXPECT_TRUE(ParseLogLevel(name, &level)) << name;
  for (const char* name : {"", "INFO", "warning", "trace"}) EXPECT_FALSE(ParseLogLevel(name, &level)) << name;
}

// The deadline is now plus the larger of two times, the timeout less the offset and half the
// timeout. With an offset of 0.5, 10 gives 9.5; 0.6 would leave 0.1, so its half, 0.3, is used. A
// header that is no positive finite number gives no deadline, written as the greatest time point.
TEST(ScrapeDeadline, TheScrapeTimeoutLessTheOffsetAndHalfItAtLeast) {
  const SteadyClock::time_point now = SteadyClock::now();
  struct Case {
    const char* header;
    double seconds;  // < 0: no deadline
  };
  const Case cases[] = {
      {"10", 9.5}, {"1", 0.5}, {"2.5", 2.0}, {"0.6", 0.3}, {"", -1}, {"abc", -1}, {"-1", -1}, {"0", -1},
      {"1s", -1},  {"nan", -1}, {"inf", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const SteadyClock::time_point deadline = ScrapeDeadline(c.header, 0.5, now);
    if (c.seconds < 0) {
      EXPECT_EQ(deadline, SteadyClock::time_point::max());
    } else {
      // The time point has the clock's own resolution, so the seconds are compared with a margin
      // and not exactly.
      EXPECT_NEAR(std::chrono::duration<double>(deadline - now).count(), c.seconds, 1e-6);
    }
  }
}

// ---------------------------------------------------------------------
// The program, against servers of the test's own.

using Steady = std::chrono::steady_clock;

// A server on the loopback address whose answer the test changes as it
// runs: up or silent, its option word, its players and its first text.
class ChangingServer {
 public:
  // Binds to port 0, which lets the system choose a free one, and reads the choice back. The
  // thread starts last, when the socket and its timeout are ready.
  ChangingServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Without these 50 ms recvfrom would block until a packet came, and the destructor could wait
    // on the thread for ever.
    timeval timeout{0, 50000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: the thread must have ended before the descriptor is closed, since it still
  // receives on it.
  ~ChangingServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  std::string Text() const { return "127.0.0.1:" + std::to_string(port_); }
  // Counts queries that arrived, also those left unanswered while the server is silent. Tests use
  // this to prove that nobody was asked.
  int Requests() const { return requests_; }
  // Changes the whole answer under one lock, so no reply mixes old and new parts. The first text
  // goes back to "arena" when it is not given, so a test that renamed the server has to repeat the
  // name in later calls.
  void Set(bool up, uint32_t optionWord, std::vector<std::string> players, std::string text0 = "arena") {
    std::lock_guard<std::mutex> guard(lock_);
    up_ = up;
    optionWord_ = optionWord;
    players_ = std::move(players);
    text0_ = std::move(text0);
  }

 private:
  std::vector<uint8_t> Answer() {
    std::lock_guard<std::mutex> guard(lock_);
    // Empty stands for silence; Serve then sends nothing.
    if (!up_) return {};
    std::vector<uint8_t> answer = {0x3A, 0xF1, 0x03, 0x00};
    // The option word goes out with its lowest byte first: 0x28 becomes 28 00 00 00.
    for (int shift = 0; shift < 32; shift += 8) answer.push_back(static_cast<uint8_t>(optionWord_ >> shift));
    std::vector<uint8_t> status(64, 0);
    // At most 15 bytes are copied into a block of zeros, so a longer name is cut and still ends in
    // a zero.
    std::strncpy(reinterpret_cast<char*>(status.data()), text0_.c_str(), 15);
    // Six bytes for five letters: the terminating zero is copied along.
    std::memcpy(status.data() + 18, "dunes", 6);
    status[34] = 7;
    status[48] = 0x04;
    status[50] = 0x01;
    answer.insert(answer.end(), status.begin(), status.end());
    for (size_t k = 0; k < players_.size(); ++k) {
      // Each player takes 18 bytes: k modulo 2, then k + 1, then a name of up to 15 bytes with the
      // zeros that fill the rest. The second player, k = 1, starts with 1 and 2.
      uint8_t entry[18] = {static_cast<uint8_t>(k % 2), static_cast<uint8_t>(k + 1)};
      std::strncpy(reinterpret_cast<char*>(entry + 2), players_[k].c_str(), 15);
      answer.insert(answer.end(), entry, entry + 18);
    }
    return answer;
  }

  void Serve() {
    while (!stop_) {
      uint8_t buffer[2048];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      // Returns -1 when the 50 ms are over; the length check below then leads back to the loop's
      // condition, which is how a stop is noticed.
      const ssize_t count =
          recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      // A status query, with or without the bytes that follow its header.
      if (count < 4 || buffer[0] != 0x3A || buffer[1] != 0xF1 || buffer[2] != 3 || buffer[3] != 0) continue;
      // Counted before the answer is made, so once a client has its answer, its query is already
      // in the number.
      ++requests_;
      const std::vector<uint8_t> answer = Answer();
      if (!answer.empty())
        sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  // Guards the four fields that follow. The stop flag and the counter are atomics, so the serving
  // loop and Requests can use them without it.
  std::mutex lock_;
  bool up_ = true;
  uint32_t optionWord_ = 0x28;
  std::vector<std::string> players_;
  std::string text0_ = "arena";
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};


std::vector<nlohmann::json> JsonLinesOf(const std::string& out) {
  // Takes whole lines only. The program may be in the middle of writing the last one, and parsing
  // half an object would throw.
  std::vector<nlohmann::json> lines;
  size_t start = 0;
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(nlohmann::json::parse(out.substr(start, end - start)));
  }
  return lines;
}

// The events of one server so far, as "kind detail".
std::vector<std::string> EventsOf(const std::vector<nlohmann::json>& lines, const std::string& server) {
  // Like Summaries, but for a live program: it picks one server's lines out of a shared output,
  // does not fix the time, and leaves a field's old and new values out.
  std::vector<std::string> events;
  for (const nlohmann::json& line : lines) {
    if (line["server"] != server) continue;
    std::string text = line["event"].get<std::string>();
    if (line["event"] == "players_changed") text += PlayersChanged(line);
    if (line.contains("changed")) text += " " + line["changed"].dump();
    if (line.contains("field")) text += " " + line["field"].get<std::string>();
    events.push_back(text);
  }
  return events;
}

// Drives the watch program through a series of changes on two servers and waits for each to be
// reported before making the next, so no two steps fall into the same round. After that it checks
// how the program ends: on signals, on output that cannot be written, and in the middle of a
// round.
TEST(WatchProgram, PrintsEachChangeAsItHappensUntilStopped) {
  ChangingServer changing;
  changing.Set(true, 0x28, {"Rook"});
  ChangingServer silent;
  silent.Set(false, 0, {"Host"});
  Child watch({KORVANE_QUERY_PROGRAM, "--timeout", "0.2", "--retries", "0", "watch", "--interval", "1",
               changing.Text(), silent.Text()});
  ASSERT_TRUE(watch.Started());
  // Reads all of the output again on each call, so the same lambda serves for waiting and for the
  // final comparison.
  const auto events = [&](const std::string& server) { return EventsOf(JsonLinesOf(watch.Out()), server); };
  const auto waitFor = [&](const std::string& server, size_t count) {
    return WaitUntil([&] { return events(server).size() >= count; }, std::chrono::milliseconds(5000));
  };
  ASSERT_TRUE(waitFor(changing.Text(), 1)) << watch.Out() << watch.Err();
  ASSERT_TRUE(waitFor(silent.Text(), 1)) << watch.Out();
  // Taken after both first events, so the starting phase does not count in the rate checked below.
  const Steady::time_point start = Steady::now();
  const int requestsAtStart = changing.Requests();

  changing.Set(true, 0x28, {"Rook", "Ivy"});
  ASSERT_TRUE(waitFor(changing.Text(), 2)) << watch.Out();
  // Changes the option word, the first text and the roster in one go. The next round reports three
  // events, which takes the count from 2 to 5.
  changing.Set(true, 0x2A, {"Ivy"}, "arena 2");
  ASSERT_TRUE(waitFor(changing.Text(), 5)) << watch.Out();
  silent.Set(true, 0x28, {"Host"});
  ASSERT_TRUE(waitFor(silent.Text(), 2)) << watch.Out();
  changing.Set(false, 0, {});
  ASSERT_TRUE(waitFor(changing.Text(), 6)) << watch.Out();
  const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
  // Read before the program is stopped and before others start to query the same server.
  const int requests = changing.Requests() - requestsAtStart;

  EXPECT_EQ(watch.StopWith(SIGTERM, std::chrono::milliseconds(3000)), 0) << "ends cleanly on SIGTERM";
  EXPECT_EQ(events(changing.Text()),
            (std::vector<std::string>{"up", "players_changed +Ivy", "options_changed {\"AUTO_SHIELD\":true}",
                                      "status_changed text_0", "players_changed -Rook", "down"}));
  EXPECT_EQ(events(silent.Text()), (std::vector<std::string>{"down", "up"}));
  // With an interval of one second there can be about as many rounds as seconds; the 2 allows for
  // a round at either end.
  EXPECT_LE(requests, seconds + 2) << "one round a second at most, over " << seconds << " s";
  const std::regex rfc3339("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z");
  std::string previous;
  // value gives an empty string if the key is absent, so its lack shows as a failed expectation
  // and not as an exception.
  const std::string run = JsonLinesOf(watch.Out())[0].value("run", "");
  EXPECT_FALSE(run.empty());
  for (const nlohmann::json& line : JsonLinesOf(watch.Out())) {
    EXPECT_EQ(line["run"], run) << "every line names the run";
    const std::string time = line["time"].get<std::string>();
    EXPECT_TRUE(std::regex_match(time, rfc3339)) << time;
    // Comparing as text is enough, because all these times are in UTC and have the same width.
    EXPECT_GE(time, previous) << "lines come as the changes happen";
    previous = time;
  }
  const nlohmann::json up = JsonLinesOf(watch.Out())[0];
  EXPECT_EQ(up["players"], nlohmann::json::array({"Rook"})) << up;

  // Writing to /dev/full fails with a full disk's error. The server is silent by now, but being
  // seen for the first time as down is an event too, so there is something to write.
  Child full({KORVANE_QUERY_PROGRAM, "--timeout", "0.2", "watch", changing.Text()}, "/dev/null", "/dev/full");
  EXPECT_EQ(full.WaitForExit(std::chrono::milliseconds(3000)), 3) << "a change it cannot write ends it";
  EXPECT_NE(full.Err().find("cannot be written"), std::string::npos) << full.Err();
  // A pipe whose reader has gone: `watch | true`.
  Child closedPipe({"/bin/bash", "-c", "\"$0\" --timeout 0.2 watch \"$1\" | true; exit ${PIPESTATUS[0]}",
                    KORVANE_QUERY_PROGRAM, changing.Text()});
  // The shell passes on PIPESTATUS[0], the exit code of watch; without it the code would be that
  // of true. watch has to take the failed write as an error and end with 3, the same as for a full
  // disk.
  EXPECT_EQ(closedPipe.WaitForExit(std::chrono::milliseconds(5000)), 3);
  EXPECT_NE(closedPipe.Err().find("cannot be written"), std::string::npos) << closedPipe.Err();

  Child interrupted({KORVANE_QUERY_PROGRAM, "--timeout", "0.2", "watch", changing.Text()});
  // Waiting for the first output makes sure that the program is already watching when the signal
  // comes.
  ASSERT_TRUE(WaitUntil([&] { return !interrupted.Out().empty(); }, std::chrono::milliseconds(5000)));
  EXPECT_EQ(interrupted.StopWith(SIGINT, std::chrono::milliseconds(3000)), 0) << "ends cleanly on SIGINT";

  // In the middle of a round whose tries take 6 s, it ends at once.
  Child midRound({KORVANE_QUERY_PROGRAM, "--timeout", "2", "--retries", "2", "watch", changing.Text()});
  // After one second the first of the tries, 2 s each, is still waiting for its answer, so the
  // signal lands inside a round.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const Steady::time_point stopped = Steady::now();
  EXPECT_EQ(midRound.StopWith(SIGTERM, std::chrono::milliseconds(3000)), 0);
  EXPECT_LT(std::chrono::duration<double>(Steady::now() - stopped).count(), 1.0);
  // The server had not been reported yet, so even a "down" for it here would come from a round
  // that was cut short.
  EXPECT_EQ(midRound.Out(), "") << "nothing of the dropped round";
}

struct ProgramRun {
  // Stays -1 unless a program's exit code replaces it.
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs korvane-query to its end, with up to 20 s to finish, and then collects both outputs; they
// are read after the wait so that they are whole.
ProgramRun RunProgram(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), KORVANE_QUERY_PROGRAM);
  Child child(arguments);
  ProgramRun run;
  run.exitCode = child.WaitForExit(std::chrono::milliseconds(20000));
  run.out = child.Out();
  run.err = child.Err();
  return run;
}

// Runs a status survey of a server that is up, one that is silent and an entry that is none, and
// reads the OpenMetrics text the program prints. All three need an up series. The name with quotes
// and a backslash checks the escaping from the network packet through to the output.
TEST(MetricsProgram, AStatusSurveyAsOpenMetricsForATextFileCollector) {
  ChangingServer up;
  up.Set(true, 0x2A, {"Rook", "Ivy", "Moss"}, "say \"hi\"\\");
  ChangingServer silent;
  silent.Set(false, 0, {});
  const ProgramRun run = RunProgram({"--format", "openmetrics", "--timeout", "0.2", "--retries", "0",
                                     "status", up.Text(), silent.Text(), "bad:entry"});
  EXPECT_EQ(run.exitCode, 1) << "a silent server and a bad entry fail the run as always";
  EXPECT_PROMTOOL_PASSES(run.out);
  ASSERT_GE(run.out.size(), 6u);
  EXPECT_EQ(run.out.substr(run.out.size() - 6), "# EOF\n");
  const std::map<std::string, std::string> samples = Samples(run.out);
  // at throws for a series that is not there, so a lost one fails the test by name and does not
  // read as an empty value.
  EXPECT_EQ(samples.at("korvane_up{server=\"" + up.Text() + "\"}"), "1");
  EXPECT_EQ(samples.at("korvane_up{server=\"" + silent.Text() + "\"}"), "0");
  EXPECT_EQ(samples.at("korvane_up{server=\"bad:entry\"}"), "0");
  EXPECT_EQ(samples.at("korvane_players{server=\"" + up.Text() + "\"}"), "3");
  EXPECT_EQ(samples.at("korvane_option_enabled{server=\"" + up.Text() + "\",option=\"AUTO_SHIELD\"}"), "1");
  EXPECT_EQ(samples.count("korvane_players{server=\"" + silent.Text() + "\"}"), 0u);
  EXPECT_EQ(samples.at("korvane_server_info{server=\"" + up.Text() +
                       "\",entry=\"\",text_0=\"say \\\"hi\\\"\\\\\",text_18=\"dunes\"}"),
            "1");
  // Two, because the bad entry gives no address to ask.
  EXPECT_NE(run.err.find("2 asked"), std::string::npos) << "the summary stays on stderr: " << run.err;

  const ProgramRun find = RunProgram({"--format", "openmetrics", "find", "Rook", up.Text()});
  EXPECT_EQ(find.exitCode, 2);
  EXPECT_NE(find.err.find("openmetrics is for status"), std::string::npos) << find.err;
}

// Runs the program once for each wrong use and checks the exit code, a telling part of the
// message, and that stdout stays empty, so that a program reading it gets nothing to misread.
TEST(MonitorUsage, BadUsageIsRefusedWithAMessageAndExitCode2) {
  // A socket that really listens, on a port the system chose, so "cannot listen on" can be
  // provoked without guessing at a port in use.
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t length = sizeof address;
  getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string inUse = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  struct Case {
    std::vector<std::string> arguments;
    const char* messagePart;
  };
  const Case cases[] = {
      {{"watch", "--interval", "0.5", "127.0.0.1:5"}, "interval"},
      {{"watch", "--interval", "nan", "127.0.0.1:5"}, "interval"},
      {{"watch"}, "no servers"},
      {{"--deadline", "5", "watch", "127.0.0.1:5"}, "runs until it is stopped"},
      {{"--format", "openmetrics", "watch", "127.0.0.1:5"}, "JSON lines"},
      {{"--format", "yaml", "status", "127.0.0.1:5"}, "format"},
      {{"exporter", "127.0.0.1:5"}, "listen"},
      {{"exporter", "--listen", "9750"}, "not ADDRESS:PORT"},
      {{"exporter", "--listen", "bad_name:9750"}, "neither an IP address nor a host name"},
      {{"exporter", "--listen", "256.1.1.1:9750"}, "neither an IP address nor a host name"},
      {{"exporter", "--listen", "127.0.0.1:99999"}, "not ADDRESS:PORT"},
      {{"exporter", "--listen", inUse}, "cannot listen on"},
      {{"exporter", "--listen", "127.0.0.1:0", "--min-interval", "0.5"}, "min-interval"},
      {{"exporter", "--listen", "127.0.0.1:0", "--max-probes", "0"}, "max-probes"},
      {{"--deadline", "5", "exporter", "--listen", "127.0.0.1:0"}, "runs until it is stopped"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& argument : c.arguments) joined += argument + " ";
    SCOPED_TRACE(joined);
    const ProgramRun run = RunProgram(c.arguments);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find(c.messagePart), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // Held until after the loop, or the port could be free when its case runs.
  close(taken);
}

// ---------------------------------------------------------------------
// The exporter over HTTP.

struct HttpResult {
  // Stays 0 if no whole HTTP answer came, for instance when the server refuses the connection; one
  // test below expects exactly that.
  int status = 0;
  std::string contentType;
  std::string body;
};

// A GET of the loopback address, with the headers given, from the
// loopback address given (any of 127.0.0.0/8 is this machine's).
HttpResult HttpGet(uint16_t port, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& headers = {},
                   const char* from = "127.0.0.1") {
  namespace beast = boost::beast;
  namespace http = beast::http;
  using tcp = boost::asio::ip::tcp;
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  HttpResult result;
  beast::error_code error;
  // Opened and bound by hand before connecting, because connect alone would pick the source
  // address itself. The source decides which client the server takes this for. Errors go into a
  // variable and lead to status 0, so no call here throws for them.
  stream.socket().open(tcp::v4(), error);
  if (!error) stream.socket().bind(tcp::endpoint(boost::asio::ip::make_address_v4(from), 0), error);
  if (error) return result;
  stream.expires_after(std::chrono::seconds(20));
  stream.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), error);
  if (error) return result;
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1");
  for (const auto& header : headers) request.set(header.first, header.second);
  http::write(stream, request, error);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response, error);
  if (error) return result;
  result.status = static_cast<int>(response.result_int());
  result.contentType = std::string(response[http::field::content_type]);
  result.body = response.body();
  return result;
}


// A raw TCP client of the loopback address: what it sends, and all it
// reads until the server closes or seconds pass.
struct RawClient {
  // Binds to the source address with port 0, then uses the same structure for the destination. A
  // failed connection does not end the test; it is recorded in connected for the caller to look
  // at.
  explicit RawClient(uint16_t port, const char* from = "127.0.0.1") {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, from, &address.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { close(fd); }
  void Send(const std::string& bytes) const {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the whole test program.
    EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Everything until the server closes; false when it has not closed by then.
  bool ReadToClose(double seconds, std::string* read) const {
    // A receive gives up after 100 ms, so the loop can look at the clock even if the server sends
    // nothing.
    timeval timeout{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const Steady::time_point end =
        Steady::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    char buffer[4096];
    while (Steady::now() < end) {
      const ssize_t count = recv(fd, buffer, sizeof buffer, 0);
      // Zero is an orderly close. A reset counts as closed too, since a server may send one when
      // it closes with unread bytes still waiting.
      if (count == 0 || (count < 0 && errno == ECONNRESET)) return true;
      if (count > 0) read->append(buffer, static_cast<size_t>(count));
    }
    return false;
  }
  int fd = -1;
  bool connected = false;
};

// A server of the test's own with the handler given, serving until it goes.
class TestServer {
 public:
  // Listens before starting the thread, so the port is known as soon as the constructor returns
  // and clients may connect at once.
  TestServer(HttpHandler handler, HttpLimits limits) : server_(std::move(handler), limits) {
    std::string error;
    listening_ = server_.Listen("127.0.0.1:0", &error);
    EXPECT_TRUE(listening_) << error;
    if (listening_) running_ = std::thread([this] { server_.Run(); });
  }
  // Stop makes Run return, which the join then waits for; the server member must not go while the
  // thread is still in it.
  ~TestServer() {
    server_.Stop();
    if (running_.joinable()) running_.join();
  }
  uint16_t Port() const { return server_.Port(); }

 private:
  HttpServer server_;
  bool listening_ = false;
  std::thread running_;
};

// Replies with the path, query and timeout it was given, so a test can see what the server took
// from the request. The counter is raised before the reply and must outlive the server.
HttpHandler EchoHandler(std::atomic<int>* handled) {
  return [handled](const HttpRequest& request, HttpReply reply) {
    ++*handled;
    reply(HttpResponse{200, "text/plain; charset=utf-8",
                       "path " + request.path + " query " + request.query + " timeout " + request.scrapeTimeout + "\n",
                       {}});
  };
}

// Checks the reading of requests alone, without a socket. There are three outcomes: not complete
// yet, refused with a status, or handed on. Half a request is no refusal, because the rest may
// still come.
TEST(HttpServer, ARequestsBytesAreReadAsAConnectionReadsThem) {
  HttpLimits limits;
  // Small enough that the padding of 4096 bytes goes past it and the 431 can be seen.
  limits.headerBytes = 2048;
  struct Case {
    const char* what;
    std::string bytes;
    bool complete;
    int refusal;  // 0: handed on
  };
  const Case cases[] = {
      {"a GET", "GET /probe?target=a%3A1 HTTP/1.1\r\nHost: x\r\nAccept: text/plain\r\n"
                "X-Prometheus-Scrape-Timeout-Seconds: 1.5\r\n\r\n", true, 0},
      {"half a request", "GET /metrics HTTP/1.1\r\nHost: x\r\n", false, 0},
      {"a POST", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", true, 405},
      {"a body", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", true, 413},
      {"a header too large", "GET / HTTP/1.1\r\nX-Pad: " + std::string(4096, 'a') + "\r\n\r\n", true, 431},
      {"no HTTP at all", "\x16\x03\x01\x02\x00\x01\r\n\r\n", true, 400},
      {"a bare line feed in a header", "GET / HTTP/1.1\r\nHost: x\nY: z\r\n\r\n", true, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpParsed parsed = ParseHttpRequest(c.bytes, limits);
    EXPECT_EQ(parsed.complete, c.complete);
    EXPECT_EQ(parsed.refused, c.refusal != 0);
    // The refusal has a meaning only if the request was refused.
    if (parsed.refused) EXPECT_EQ(parsed.refusal.status, c.refusal);
  }
  const HttpParsed get = ParseHttpRequest(cases[0].bytes, limits);
  EXPECT_EQ(get.request.path, "/probe");
  // The query comes through still encoded: %3A stays as it is here, and QueryParameter decodes it
  // later.
  EXPECT_EQ(get.request.query, "target=a%3A1");
  EXPECT_EQ(get.request.accept, "text/plain");
  EXPECT_EQ(get.request.scrapeTimeout, "1.5");
}

// First the refusals, each on a connection of its own, then the limits on connections that send
// nothing or too little. Three connections and one second for the headers keep the limits within
// reach of the test.
TEST(HttpServer, AnswersGetAndBoundsWhatAClientCanMakeItDo) {
  HttpLimits limits;
  limits.connections = 3;
  limits.headerSeconds = 1;
  limits.idleSeconds = 1;
  limits.headerBytes = 2048;
  std::atomic<int> handled{0};
  TestServer server(EchoHandler(&handled), limits);
  const uint16_t port = server.Port();

  const HttpResult ok = HttpGet(port, "/metrics?x=1", {{"X-Prometheus-Scrape-Timeout-Seconds", "2.5"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "path /metrics query x=1 timeout 2.5\n");
  struct Case {
    const char* what;
    std::string request;
    const char* statusLine;
  };
  const Case cases[] = {
      {"a POST", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 "},
      {"a body", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 413 "},
      {"a header too large", "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(4096, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"no HTTP at all", "\x16\x03\x01\x02\x00\x01\r\n\r\n", "HTTP/1.1 400 "},
  };
  // Taken after the one good request, so any rise beyond it would come from a refused one.
  const int handledBefore = handled;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(port);
    ASSERT_TRUE(client.connected);
    client.Send(c.request);
    std::string read;
    EXPECT_TRUE(client.ReadToClose(3, &read)) << "the connection is closed after the refusal";
    // The answer has to begin with the status line; other text before it would fail.
    EXPECT_EQ(read.rfind(c.statusLine, 0), 0u) << read;
  }
  EXPECT_EQ(handled.load(), handledBefore) << "no refused request reaches the handler";

  // Clients that send nothing hold a connection for the header time only;
  // when every connection is taken, the oldest idle one makes room.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < limits.connections; ++i) {
    idle.push_back(std::make_unique<RawClient>(port));
    // Spaces the connections out, which makes it certain which of them is the oldest.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const Steady::time_point start = Steady::now();
  // This is the fourth connection where three are allowed, so it can be served only if another
  // gives way.
  EXPECT_EQ(HttpGet(port, "/").status, 200) << "served while every connection was held";
  std::string read;
  // The first connection is some 160 ms old when the request starts, so being closed within the
  // next half second comes from making room and not from the header time of one second.
  EXPECT_TRUE(idle[0]->ReadToClose(0.5, &read)) << "the oldest idle connection made room";
  EXPECT_EQ(read, "");
  EXPECT_TRUE(idle[1]->ReadToClose(3, &read)) << "an idle client is closed after the header time";
  EXPECT_LT(std::chrono::duration<double>(Steady::now() - start).count(), 2.5);
  // A client that sends its headers a byte at a time is cut off too.
  RawClient trickle(port);
  bool closed = false;
  // A byte each 100 ms for up to 3 s. Each byte is activity, so only a limit on the whole header,
  // one second here, can end this.
  for (int i = 0; i < 30 && !closed; ++i) {
    trickle.Send("G");
    closed = trickle.ReadToClose(0.1, &read);
  }
  EXPECT_TRUE(closed) << "headers not whole within their time";
}

// With a single handler thread, 40 requests leave their replies unanswered. If a waiting reply
// kept that thread, the second of them would not even reach the handler, and the quick request
// would hang.
TEST(HttpServer, AReplyThatWaitsHoldsNoHandler) {
  HttpLimits limits;
  limits.handlerThreads = 1;
  std::mutex lock;
  // Outside the inner scope together with its mutex, so both outlive the server whose handler uses
  // them.
  std::vector<HttpReply> held;
  std::vector<std::thread> answering;
  {
    TestServer server(
        [&](const HttpRequest& request, HttpReply reply) {
          if (request.path == "/wait") {
            std::lock_guard<std::mutex> guard(lock);
            held.push_back(std::move(reply));
            return;
          }
          reply(HttpResponse{200, "text/plain; charset=utf-8", "at once\n", {}});
        },
        limits);
    std::vector<std::thread> waiting;
    std::atomic<int> answered{0};
    for (int i = 0; i < 40; ++i) {
      waiting.emplace_back([&] { answered += HttpGet(server.Port(), "/wait").status == 202 ? 1 : 0; });
    }
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> guard(lock);
      return held.size() == 40;
    })) << "more waiting than handler threads or pending requests";
    const Steady::time_point start = Steady::now();
    // Asked while all 40 replies are still held, so it depends on the one handler thread being
    // free.
    EXPECT_EQ(HttpGet(server.Port(), "/").body, "at once\n");
    // Room for a busy machine: behind a waiting reply it would never come.
    EXPECT_LT(Steady::now() - start, std::chrono::milliseconds(500));
    {
      std::lock_guard<std::mutex> guard(lock);
      for (HttpReply& reply : held) {
        // Each reply is moved into a thread of its own and called from there, far from the call of
        // the handler that received it.
        answering.emplace_back(
            [reply = std::move(reply)] { reply(HttpResponse{202, "text/plain; charset=utf-8", "later\n", {}}); });
      }
      held.clear();
    }
    // Both joins are inside the server's scope: a reply needs a running server to carry it to its
    // client. The status 202 tells these answers from the 200 of the quick one.
    for (std::thread& thread : answering) thread.join();
    for (std::thread& thread : waiting) thread.join();
    EXPECT_EQ(answered.load(), 40) << "each reply reaches its own request, from any thread";
  }
}

TEST(HttpServer, OneClientHoldsAtMostItsShareOfTheConnections) {
  HttpLimits limits;
  limits.connectionsPerClient = 3;
  std::mutex lock;
  std::vector<HttpReply> held;
  std::vector<std::thread> waiting;
  {
    TestServer server(
        [&](const HttpRequest& request, HttpReply reply) {
          if (request.path != "/wait") return reply(HttpResponse{200, "text/plain; charset=utf-8", "ok\n", {}});
          std::lock_guard<std::mutex> guard(lock);
          held.push_back(std::move(reply));
        },
        limits);
    for (int i = 0; i < 3; ++i) waiting.emplace_back([&] { HttpGet(server.Port(), "/wait"); });
    // The three must be in the handler first, or the fourth request could find a free place.
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> guard(lock);
      return held.size() == 3;
    }));
    EXPECT_EQ(HttpGet(server.Port(), "/").status, 0) << "a fourth of 127.0.0.1's, all three busy: refused";
    EXPECT_EQ(HttpGet(server.Port(), "/", {}, "127.0.0.2").status, 200) << "another client's is served";
    // Releases the three clients, whose threads could not be joined otherwise.
    std::lock_guard<std::mutex> guard(lock);
    for (HttpReply& reply : held) reply(HttpResponse{200, "text/plain; charset=utf-8", "later\n", {}});
    held.clear();
  }
  for (std::thread& thread : waiting) thread.join();
}

// Runs with the default limits. 200 connections from one address send a letter every 200 ms or so
// and are opened again when the server closes them, while another address makes 30 ordinary
// requests over three seconds and more. Each of these must be served.
TEST(HttpServer, SlowConnectionsOfOneClientNeverFailAnother) {
  std::atomic<int> handled{0};
  TestServer server(EchoHandler(&handled), HttpLimits{});
  // 200 connections from 127.0.0.1 that send their headers a byte at a
  // time, as slowly as the header time allows.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 200; ++i) slow.push_back(std::make_unique<RawClient>(server.Port(), "127.0.0.1"));
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (auto& client : slow) {
        // One the server closed is opened again at once, as an attacker would.
        char byte;
        // recv giving 0 means that the server has closed; with nothing to read it gives -1, which
        // does not count. The failed send catches a connection that was reset. Neither call waits,
        // so one pass over all the clients stays short.
        const bool closed = !client->connected || recv(client->fd, &byte, 1, MSG_DONTWAIT) == 0 ||
                            send(client->fd, "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0;
        // Replacing the pointer destroys the old client, which closes its socket. While this
        // thread runs, nobody else touches the vector.
        if (closed) client = std::make_unique<RawClient>(server.Port(), "127.0.0.1");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  int served = 0;
  for (int i = 0; i < 30; ++i) {
    served += HttpGet(server.Port(), "/metrics", {}, "127.0.0.2").status == 200 ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  done = true;
  trickle.join();
  EXPECT_EQ(served, 30) << "every scrape from another address";
}

// An exporter on a port of its own choosing, which it names on stderr.
class Exporter {
 public:
  // program: how to start korvane-query (the Windows build goes through Wine).
  // tries: how each survey asks.
  explicit Exporter(std::vector<std::string> arguments,
                    std::vector<std::string> program = {KORVANE_QUERY_PROGRAM},
                    std::chrono::milliseconds startup = std::chrono::milliseconds(5000),
                    std::vector<std::string> tries = {"--timeout", "0.3", "--retries", "0"}) {
    arguments.insert(arguments.begin(), {"exporter", "--listen", "127.0.0.1:0"});
    arguments.insert(arguments.begin(), tries.begin(), tries.end());
    arguments.insert(arguments.begin(), program.begin(), program.end());
    child_ = std::make_unique<Child>(arguments);
    const std::regex named("on port ([0-9]+)");
    // The result of the wait is not used here. If the line does not come in time, the port stays
    // 0, which each test checks first and reports together with the program's stderr.
    WaitUntil(
        [&] {
          std::smatch match;
          const std::string err = child_->Err();
          if (!std::regex_search(err, match, named)) return false;
          port_ = static_cast<uint16_t>(std::stoi(match[1]));
          return true;
        },
        startup);
  }
  uint16_t Port() const { return port_; }
  Child& Process() { return *child_; }

 private:
  std::unique_ptr<Child> child_;
  uint16_t port_ = 0;
};

// Goes through the exporter's endpoints as a client sees them: the list and its cache, probes of
// both servers, and a table of requests that must be refused.
TEST(ExporterProgram, ServesMetricsProbesAndRefusesWhatItDoesNotServe) {
  ChangingServer up;
  up.Set(true, 0x28, {"Rook", "Ivy"});
  ChangingServer silent;
  silent.Set(false, 0, {});
  Exporter exporter({"--min-interval", "1", up.Text(), silent.Text()});
  ASSERT_NE(exporter.Port(), 0) << exporter.Process().Err();

  const HttpResult metrics = HttpGet(exporter.Port(), "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.contentType, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_PROMTOOL_PASSES(metrics.body);
  // Not const, because the checks use operator[]: a series that is not there reads as an empty
  // string and fails the comparison with both texts in the message.
  std::map<std::string, std::string> samples = Samples(metrics.body);
  EXPECT_EQ(samples["korvane_up{server=\"" + up.Text() + "\"}"], "1");
  EXPECT_EQ(samples["korvane_up{server=\"" + silent.Text() + "\"}"], "0");
  EXPECT_EQ(samples["korvane_players{server=\"" + up.Text() + "\"}"], "2");
  EXPECT_EQ(samples["korvane_scrape_errors_total"], "0");

  // Scraped again at once: the cached answers, nobody asked again.
  const int asked = up.Requests();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(HttpGet(exporter.Port(), "/metrics").status, 200);
  // The server's own count of queries proves it, independent of what the exporter says.
  EXPECT_EQ(up.Requests(), asked) << "answers are cached for the minimum interval";
  up.Set(true, 0x28, {"Rook", "Ivy", "Moss"});
  // Each look is itself a scrape, and the first one after the interval of a second makes the
  // exporter ask again.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Samples(HttpGet(exporter.Port(), "/metrics")
                           .body)["korvane_players{server=\"" + up.Text() + "\"}"] == "3";
      },
      std::chrono::milliseconds(4000)))
      << "asked again after the interval";

  // Allowed without --probe-allow, as the target is one of the list's servers.
  const HttpResult probe = HttpGet(exporter.Port(), "/probe?target=" + up.Text());
  EXPECT_EQ(probe.status, 200);
  EXPECT_PROMTOOL_PASSES(probe.body);
  samples = Samples(probe.body);
  EXPECT_EQ(samples["korvane_up{server=\"" + up.Text() + "\"}"], "1");
  EXPECT_EQ(samples["korvane_players{server=\"" + up.Text() + "\"}"], "3");
  EXPECT_EQ(samples.count("korvane_up{server=\"" + silent.Text() + "\"}"), 0u) << "only the target";
  // A probe of a silent server is still a success over HTTP; that the server is down is said by
  // korvane_up being 0.
  const HttpResult probeSilent = HttpGet(exporter.Port(), "/probe?target=" + silent.Text());
  EXPECT_EQ(probeSilent.status, 200);
  EXPECT_EQ(Samples(probeSilent.body)["korvane_up{server=\"" + silent.Text() + "\"}"], "0");
  EXPECT_PROMTOOL_PASSES(probeSilent.body);

  struct Refusal {
    std::string target;
    int status;
  };
  // Unusable targets give 400 and unknown paths 404. "//metrics" and "/metrics/../etc/passwd" show
  // that paths are compared as sent and are not tidied up first.
  const Refusal refusals[] = {
      {"/probe", 400},
      {"/probe?target=", 400},
      {"/probe?target=127.0.0.1", 400},
      {"/probe?target=127.0.0.1:0", 400},
      {"/probe?target=127.0.0.1:70000", 400},
      {"/probe?target=/etc/passwd:5", 400},
      {"/probe?target=a%0Ab:5", 400},
      {"/probe?target=" + up.Text() + "&target=" + silent.Text(), 400},
      {"/probe?target=%zz", 400},
      {"/metrics/../etc/passwd", 404},
      {"/index.html", 404},
      {"//metrics", 404},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.target);
    const HttpResult result = HttpGet(exporter.Port(), refusal.target);
    EXPECT_EQ(result.status, refusal.status) << result.body;
    EXPECT_EQ(result.body.find('<'), std::string::npos) << "nothing of the request comes back";
  }
  EXPECT_EQ(exporter.Process().StopWith(SIGTERM, std::chrono::milliseconds(3000)), 0);
}

// Six probes of silent servers start together where two are allowed. Two hold their places for the
// try of 3 s and the other four are turned away with 503, so the counts come out exactly.
TEST(ExporterProgram, ProbesAreBoundedInNumber) {
  // Silent servers hold a probe for its whole try, 3 s: all six are asked
  // well within it.
  std::vector<std::unique_ptr<ChangingServer>> silent;
  for (int i = 0; i < 6; ++i) {
    silent.push_back(std::make_unique<ChangingServer>());
    silent.back()->Set(false, 0, {});
  }
  // The network has to be allowed because no server is listed; without it the targets would be
  // refused for another reason.
  Exporter exporter({"--max-probes", "2", "--probe-allow", "127.0.0.0/8"}, {KORVANE_QUERY_PROGRAM},
                    std::chrono::milliseconds(5000), {"--timeout", "3", "--retries", "0"});
  ASSERT_NE(exporter.Port(), 0) << exporter.Process().Err();
  std::vector<std::thread> probes;
  std::mutex lock;
  std::vector<int> statuses;
  std::vector<double> busySeconds;
  for (const auto& server : silent) {
    // The target is copied into the closure under its own name. The lock is taken after the
    // request has ended, so the requests themselves run side by side.
    probes.emplace_back([&, target = server->Text()] {
      const Steady::time_point start = Steady::now();
      const int status = HttpGet(exporter.Port(), "/probe?target=" + target).status;
      std::lock_guard<std::mutex> guard(lock);
      statuses.push_back(status);
      if (status == 503) busySeconds.push_back(std::chrono::duration<double>(Steady::now() - start).count());
    });
  }
  for (std::thread& probe : probes) probe.join();
  const long served = std::count(statuses.begin(), statuses.end(), 200);
  const long busy = std::count(statuses.begin(), statuses.end(), 503);
  EXPECT_EQ(served, 2) << "exactly --max-probes at once";
  EXPECT_EQ(busy, 4);
  // Half the length of a try, so a probe that had waited for a place could not come in under it.
  for (double seconds : busySeconds) EXPECT_LT(seconds, 1.5) << "refused at once, not after a wait";
  int asked = 0;
  for (const auto& server : silent) asked += server->Requests() > 0 ? 1 : 0;
  EXPECT_EQ(asked, 2) << "a refused probe asks nobody";
}

// UDP sockets of the loopback address that never answer.
struct SilentSockets {
  // The sockets are bound but nobody reads from them. This matters: for a port without a socket
  // the system sends back an ICMP error, and the probe would end at once, whereas here it waits
  // out its whole time.
  explicit SilentSockets(int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      socklen_t length = sizeof address;
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
      fds.push_back(fd);
      texts.push_back("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    }
  }
  ~SilentSockets() {
    for (int fd : fds) close(fd);
  }
  std::vector<int> fds;
  std::vector<std::string> texts;
};

// A hundred probes wait on silent sockets while the list, the page and a probe already answered
// are requested. These come from stored answers and so must not queue behind the waiting ones.
TEST(ExporterProgram, NothingWaitsBehindProbesOfSilentServers) {
  ChangingServer up;
  up.Set(true, 0x28, {"Rook"});
  SilentSockets silent(100);
  Exporter exporter({"--max-probes", "100", "--probe-allow", "127.0.0.0/8", up.Text()}, {KORVANE_QUERY_PROGRAM},
                    std::chrono::milliseconds(5000), {"--timeout", "3", "--retries", "0"});
  ASSERT_NE(exporter.Port(), 0) << exporter.Process().Err();
  // The list's answers and one probe in the cache first.
  ASSERT_EQ(HttpGet(exporter.Port(), "/metrics").status, 200);
  ASSERT_EQ(HttpGet(exporter.Port(), "/probe?target=" + up.Text()).status, 200);
  std::vector<std::thread> probes;
  std::atomic<int> served{0};
  for (const std::string& target : silent.texts) {
    // The target is copied because it is a loop variable, while the port and the counter are taken
    // by reference and live until the join.
    probes.emplace_back([&, target] { served += HttpGet(exporter.Port(), "/probe?target=" + target).status == 200; });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // all of them waiting by now
  // The address lies in the allowed network, so the 503 can only be due to the number of probes.
  // It is taken now and checked after the threads have been joined.
  const HttpResult busy = HttpGet(exporter.Port(), "/probe?target=127.0.0.1:1");
  for (const std::string& path : {std::string("/metrics"), std::string("/"), "/probe?target=" + up.Text()}) {
    SCOPED_TRACE(path);
    const Steady::time_point start = Steady::now();
    EXPECT_EQ(HttpGet(exporter.Port(), path).status, 200);
    // 50 ms on a quiet machine; behind a probe it would take its 3 s.
    EXPECT_LT(Steady::now() - start, std::chrono::milliseconds(250));
  }
  for (std::thread& probe : probes) probe.join();
  EXPECT_EQ(served.load(), 100) << "every probe answered, down";
  EXPECT_EQ(busy.status, 503) << "the 101st was refused";
}

// Sends the timeout header Prometheus sends, with one second, to an exporter whose own tries would
// take nine. Less the offset of 0.25 s that leaves 0.75 s, more than the half second that is the
// least. The answer should therefore come after 0.6 s and before the second is over.
TEST(ExporterProgram, TheScrapeTimeoutBoundsProbesAndTheListSurvey) {
  // Tries of 3 s each, three of them: 9 s unbounded.
  ChangingServer listed;
  listed.Set(false, 0, {});
  ChangingServer probed;
  probed.Set(false, 0, {});
  Exporter exporter({"--probe-allow", "127.0.0.1", "--timeout-offset", "0.25", listed.Text()},
                    {KORVANE_QUERY_PROGRAM}, std::chrono::milliseconds(5000),
                    {"--timeout", "3", "--retries", "2"});
  ASSERT_NE(exporter.Port(), 0) << exporter.Process().Err();
  const std::vector<std::pair<std::string, std::string>> oneSecond = {{"X-Prometheus-Scrape-Timeout-Seconds", "1"}};
  for (const std::string& path : {std::string("/metrics"), "/probe?target=" + probed.Text()}) {
    SCOPED_TRACE(path);
    const Steady::time_point start = Steady::now();
    const HttpResult result = HttpGet(exporter.Port(), path, oneSecond);
    const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
    EXPECT_EQ(result.status, 200);
    EXPECT_GE(seconds, 0.6) << "the servers had the scrape's time less the offset";
    EXPECT_LT(seconds, 1.0) << "and the answer came within the scrape's time";
    // Each path asks a different silent server, so the second measurement cannot be served from
    // what the first one found.
    const std::string server = path == "/metrics" ? listed.Text() : probed.Text();
    EXPECT_EQ(Samples(result.body)["korvane_up{server=\"" + server + "\"}"], "0") << result.body;
    EXPECT_PROMTOOL_PASSES(result.body);
  }
  EXPECT_TRUE(WaitUntil([&] { return exporter.Process().Err().find("before the scrape's time ran out") != std::string::npos; },
                        std::chrono::milliseconds(2000)))
      << "the log says why: " << exporter.Process().Err();
}

// Starts one exporter for each set of --probe-allow options and probes a listed and an unlisted
// server. Afterwards another exporter watches the listed server go silent, and its log is checked
// line by line.
TEST(ExporterProgram, ProbesOnlyTheListAndTheAllowedNetworksAndLogsWhyServersWentDown) {
  ChangingServer listed;
  listed.Set(true, 0x28, {"Rook"});
  ChangingServer other;
  other.Set(true, 0x28, {"Ivy"});
  struct Case {
    std::vector<std::string> allow;
    bool otherAllowed;
  };
  const Case cases[] = {
      {{}, false},
      {{"--probe-allow", "10.0.0.0/8"}, false},
      {{"--probe-allow", "10.0.0.0/8", "--probe-allow", "127.0.0.0/8"}, true},
      {{"--probe-allow", "127.0.0.1"}, true},
      {{"--probe-allow", "any"}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.allow;
    arguments.push_back(listed.Text());
    std::string joined;
    for (const std::string& argument : c.allow) joined += argument + " ";
    SCOPED_TRACE(joined);
    Exporter exporter(arguments);
    ASSERT_NE(exporter.Port(), 0) << exporter.Process().Err();
    // The same server is used in all the cases, so its count is compared with the one just before.
    const int askedBefore = other.Requests();
    EXPECT_EQ(HttpGet(exporter.Port(), "/probe?target=" + listed.Text()).status, 200) << "the list's own";
    const HttpResult result = HttpGet(exporter.Port(), "/probe?target=" + other.Text());
    // 403 says that the target is well formed but not permitted; a malformed one gets 400.
    EXPECT_EQ(result.status, c.otherAllowed ? 200 : 403) << result.body;
    EXPECT_EQ(other.Requests() > askedBefore, c.otherAllowed) << "a refused probe asks nobody";
    // An address outside every allowed network (where it is one: nothing
    // the test sends leaves the machine).
    if (joined.find("any") == std::string::npos && joined.find("10.0.0.0") == std::string::npos) {
      EXPECT_EQ(HttpGet(exporter.Port(), "/probe?target=10.255.255.1:5").status, 403);
    }
  }

  // The log: one logfmt line per event, and why each server went down.
  Exporter exporter({"--min-interval", "1", listed.Text()});
  ASSERT_NE(exporter.Port(), 0) << exporter.Process().Err();
  EXPECT_EQ(Samples(HttpGet(exporter.Port(), "/metrics").body)["korvane_up{server=\"" + listed.Text() + "\"}"], "1");
  // The exporter has seen the server up by now, so the next survey that gets no answer is a
  // change, and a change is what the log reports.
  listed.Set(false, 0, {});
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Samples(HttpGet(exporter.Port(), "/metrics").body)["korvane_up{server=\"" + listed.Text() + "\"}"] == "0";
      },
      std::chrono::milliseconds(5000)));
  const std::string err = exporter.Process().Err();
  const std::regex line("^time=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z level=(debug|info|warn|error) msg=");
  size_t start = 0;
  for (size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_TRUE(std::regex_search(err.substr(start, end - start), line)) << err.substr(start, end - start);
  }
  // The exporter is started with no retries, so the reason speaks of a single try. "by=list" tells
  // that the list's survey noticed it and not a probe.
  EXPECT_NE(err.find("level=warn msg=\"server down\" server=" + listed.Text() +
                     " by=list result=\"no answer\" reason=\"no answer after 1 try\""),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("level=debug"), std::string::npos) << "info by default";
}

// Prometheus's answer to one instant query: the samples' labels and values.
std::vector<std::pair<nlohmann::json, std::string>> PrometheusQuery(uint16_t port, const std::string& query) {
  // Every character but letters and digits is percent-encoded, which covers the braces, quotes and
  // equals signs of a query: { becomes %7B.
  std::string encoded;
  // Unsigned, because isalnum is undefined for negative values and %02X should give two digits.
  for (unsigned char c : query) {
    char escape[4];
    std::snprintf(escape, sizeof escape, "%%%02X", c);
    encoded += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(escape);
  }
  const HttpResult result = HttpGet(port, "/api/v1/query?query=" + encoded);
  std::vector<std::pair<nlohmann::json, std::string>> samples;
  if (result.status != 200) return samples;
  // With false as the last argument a parse error gives a discarded value and no exception. Like
  // the other failures here it ends in an empty result, so a caller that polls simply tries again.
  const nlohmann::json answer = nlohmann::json::parse(result.body, nullptr, false);
  if (answer.is_discarded() || answer.value("status", "") != "success") return samples;
  for (const nlohmann::json& sample : answer["data"]["result"]) {
    // Prometheus gives a value as a pair of timestamp and string; the second is the sample itself.
    samples.emplace_back(sample["metric"], sample["value"][1].get<std::string>());
  }
  return samples;
}

// Lets a real Prometheus scrape the exporter in two jobs and asks it what it stored. It covers
// what the other tests cannot: that the scrape is accepted as sent, and that the relabelling in
// the configuration leads to the right probes.
TEST(ExporterProgram, PrometheusScrapesTheListAndProbesThroughRelabelling) {
  if (access("/usr/bin/prometheus", X_OK) != 0) {
    GTEST_SKIP() << "prometheus is missing: tools/setup.sh installs Debian's prometheus package";
  }
  ChangingServer up;
  up.Set(true, 0x28, {"Rook", "Ivy"});
  ChangingServer silent;
  silent.Set(false, 0, {});
  Exporter exporter({"--min-interval", "2", up.Text(), silent.Text()});
  ASSERT_NE(exporter.Port(), 0) << exporter.Process().Err();
  // Both jobs contact this address. In the second job the relabelling first moves each game server
  // from the address to the target parameter, then copies it to the instance label, and last puts
  // the exporter's address in its place.
  const std::string address = "127.0.0.1:" + std::to_string(exporter.Port());
  char directory[] = "/tmp/korvane-prometheus-XXXXXX";
  // mkdtemp fills in the name in the array and makes the directory, which takes both the
  // configuration and the data Prometheus stores.
  const std::string home = mkdtemp(directory);
  // The configuration of docs/monitoring.md, with the test's addresses.
  std::ofstream(home + "/prometheus.yml")
      << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
      << "scrape_configs:\n"
      << "  - job_name: korvane\n    static_configs:\n      - targets: ['" << address << "']\n"
      << "  - job_name: korvane_probe\n    metrics_path: /probe\n"
      << "    static_configs:\n      - targets: ['" << up.Text() << "', '" << silent.Text() << "']\n"
      << "    relabel_configs:\n"
      << "      - source_labels: [__address__]\n        target_label: __param_target\n"
      << "      - source_labels: [__param_target]\n        target_label: instance\n"
      << "      - target_label: __address__\n        replacement: " << address << "\n";
  // Prometheus listens on a port the system chooses and logs which.
  Child prometheus({"/usr/bin/prometheus", "--config.file=" + home + "/prometheus.yml",
                    "--storage.tsdb.path=" + home + "/data", "--web.listen-address=127.0.0.1:0",
                    "--log.level=info"});
  ASSERT_TRUE(prometheus.Started());
  uint16_t webPort = 0;
  const std::regex listening("msg=\"Listening on\" address=127\\.0\\.0\\.1:([0-9]+)");
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::smatch match;
        const std::string err = prometheus.Err();
        if (!std::regex_search(err, match, listening)) return false;
        webPort = static_cast<uint16_t>(std::stoi(match[1]));
        return true;
      },
      std::chrono::milliseconds(20000)))
      << prometheus.Err();
  const Steady::time_point start = Steady::now();
  const int askedAtStart = up.Requests();
  // Gives a value only when the query matches exactly one series. None or several read as an empty
  // string, so a duplicate cannot pass.
  const auto value = [&](const std::string& query) {
    const auto samples = PrometheusQuery(webPort, query);
    return samples.size() == 1 ? samples[0].second : std::string();
  };
  // Waits for the silent server in both jobs and for the probe of the one that is up. The list's
  // own row for that one comes in the same scrape as the silent server's, so it needs no wait.
  const bool scraped = WaitUntil(
      [&] {
        return value("korvane_up{job=\"korvane\",server=\"" + silent.Text() + "\"}") == "0" &&
               value("korvane_up{job=\"korvane_probe\",instance=\"" + silent.Text() + "\"}") == "0" &&
               value("korvane_up{job=\"korvane_probe\",instance=\"" + up.Text() + "\"}") == "1";
      },
      std::chrono::milliseconds(30000));
  ASSERT_TRUE(scraped) << prometheus.Err() << exporter.Process().Err();
  EXPECT_EQ(value("korvane_up{job=\"korvane\",server=\"" + up.Text() + "\"}"), "1");
  EXPECT_EQ(value("korvane_players{job=\"korvane\",server=\"" + up.Text() + "\"}"), "2");
  EXPECT_EQ(value("korvane_players{job=\"korvane_probe\",instance=\"" + up.Text() + "\"}"), "2");
  EXPECT_EQ(value("korvane_option_enabled{job=\"korvane\",server=\"" + up.Text() +
                  "\",option=\"MOUSE_KEYBOARD_ROLL\"}"),
            "1");
  EXPECT_EQ(value("korvane_scrape_errors_total{job=\"korvane\"}"), "0");
  EXPECT_EQ(value("up{job=\"korvane\"}"), "1") << "Prometheus took the scrape whole";
  EXPECT_EQ(PrometheusQuery(webPort, "korvane_rtt_seconds{job=\"korvane\"}").size(), 1u)
      << "a round trip only for the server that answered";

  // Prometheus asks every second; the server is asked once per minimum
  // interval by the list and once by its probe.
  up.Set(true, 0x28, {"Rook"});
  ASSERT_TRUE(
      WaitUntil([&] { return value("korvane_players{job=\"korvane\",server=\"" + up.Text() + "\"}") == "1"; },
                std::chrono::milliseconds(15000)));
  const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
  // Two askers, each once per interval of 2 s and once more for the start: over 10 s that is at
  // most 2 * (10 / 2 + 1) = 12 queries, although Prometheus comes by every second in both jobs.
  EXPECT_LE(up.Requests() - askedAtStart, 2 * (seconds / 2 + 1)) << "over " << seconds << " s";
  prometheus.StopWith(SIGTERM, std::chrono::milliseconds(10000));
  std::system(("rm -rf '" + home + "'").c_str());
}

// The configurations that docs/monitoring.md gives are ones Prometheus takes.
TEST(MonitoringDocs, TheScrapeConfigurationsAndRulesAreValid) {
  if (access("/usr/bin/promtool", X_OK) != 0)
    GTEST_SKIP() << "promtool is missing: tools/setup.sh installs prometheus";
  // Reads the guide itself, so an example that is changed there is checked without any change
  // here.
  const std::string docs = ReadWhole(std::string(KORVANE_DOCS_DIR) + "/monitoring.md");
  std::vector<std::string> scrapes;
  std::vector<std::string> rules;
  // The lazy match ends at the first closing fence; a greedy one would run from the first block to
  // the end of the last.
  const std::regex yaml("```yaml\n([\\s\\S]*?)```");
  for (auto it = std::sregex_iterator(docs.begin(), docs.end(), yaml); it != std::sregex_iterator(); ++it) {
    const std::string block = (*it)[1];
    if (block.rfind("scrape_configs:\n", 0) == 0) {
      scrapes.push_back(block);
    } else if (block.rfind("groups:\n", 0) == 0) {
      rules.push_back(block);
    } else {
      // The exporter's own web configuration: QueryWebTest reads it.
      EXPECT_TRUE(block.rfind("tls_server_config:", 0) == 0 || block.rfind("basic_auth_users:", 0) == 0) << block;
    }
  }
  ASSERT_GE(scrapes.size(), 2u) << "the list, the probe";
  ASSERT_EQ(rules.size(), 1u);
  // The blocks each begin with their own scrape_configs line. One file may hold that key once, so
  // the first line is cut from each block and the jobs are joined below a single one.
  std::string config = "scrape_configs:\n";
  for (const std::string& block : scrapes) config += block.substr(std::strlen("scrape_configs:\n"));
  char directory[] = "/tmp/korvane-docs-XXXXXX";
  const std::string home = mkdtemp(directory);
  std::ofstream(home + "/prometheus.yml") << config;
  std::ofstream(home + "/rules.yml") << rules[0];
  // The files the examples name (certificates, passwords) are the reader's.
  for (const std::string& check : {"config --syntax-only " + home + "/prometheus.yml", "rules " + home + "/rules.yml"}) {
    SCOPED_TRACE(check);
    // The output is thrown away and the exit code decides; the trace above names the check that
    // failed.
    EXPECT_EQ(std::system(("/usr/bin/promtool check " + check + " >/dev/null 2>&1").c_str()), 0);
  }
  std::system(("rm -rf '" + home + "'").c_str());
}

// Gives the first of the two paths that can be run, or an empty string, on which the test is
// skipped.
std::string Chromium() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

// What Chromium shows of a page: the DOM after it rendered it, in a window
// of the given width.
std::string RenderedPage(const std::string& url, int width = 1280) {
  // A fresh profile directory for each run keeps the cache and settings of one from reaching the
  // next.
  char profile[] = "/tmp/korvane-chromium-XXXXXX";
  const std::string directory = mkdtemp(profile);
  std::vector<std::string> arguments = {Chromium(),
                                        "--headless",
                                        "--disable-gpu",
                                        "--disable-quic",
                                        "--no-first-run",
                                        "--disable-background-networking",
                                        "--disable-component-update",
                                        "--disable-sync",
                                        "--hide-scrollbars",
                                        "--window-size=" + std::to_string(width) + ",900",
                                        "--virtual-time-budget=2000",
                                        "--user-data-dir=" + directory,
                                        "--dump-dom",
                                        url};
  // Chromium does not start as root with its sandbox on. The option goes right after the program's
  // name, ahead of the URL.
  if (geteuid() == 0) arguments.insert(arguments.begin() + 1, "--no-sandbox");
  Child chromium(arguments);
  std::string dom;
  // Waits for the closing tag in the output and not for the process to end. If it does not come
  // within a minute, what was printed so far is returned, so callers look for the tag or for what
  // they need.
  WaitUntil(
      [&] {
        dom = chromium.Out();
        return dom.find("</html>") != std::string::npos;
      },
      std::chrono::milliseconds(60000));
  // Stopped before its profile is deleted, as a running browser would go on writing there.
  chromium.StopWith(SIGTERM, std::chrono::milliseconds(5000));
  std::system(("rm -rf '" + directory + "'").c_str());
  return dom;
}

// The page's layout at a width, as Chromium lays it out: the page's own
// bytes in a frame of that width (a headless window is at least 500 px
// wide), with a script that reports what it measured to the frame's parent,
// which writes it into its DOM. The exporter's page itself runs no script:
// its policy forbids them.
struct Layout {
  // Stays 0 if the page reported no measurements, which the comparison with the wanted width then
  // catches.
  int viewport = 0;     // the frame's inner width
  int scrollWidth = 0;  // the document's: wider than the viewport means sideways scrolling
  int tableRight = 0;
  int rows = 0;            // table rows shown
  std::string headDisplay;  // the table head's display: "none" in the narrow layout
  std::string dom;
};

Layout LayoutAt(const std::string& page, int width) {
  char folder[] = "/tmp/korvane-layout-XXXXXX";
  const std::string directory = mkdtemp(folder);
  std::string measured = page;
  // Put before the last closing body tag, so the page must have one. The script waits for the load
  // event, when the layout is settled, and sends five values joined by spaces. The target "*" is
  // needed because pages opened from files have no common origin to name.
  measured.insert(measured.rfind("</body>"),
                  "<script>addEventListener('load',()=>{const d=document.documentElement;"
                  "const t=document.querySelector('table');"
                  "parent.postMessage([innerWidth,d.scrollWidth,Math.ceil(t.getBoundingClientRect().right),"
                  "t.querySelectorAll('tbody tr').length,getComputedStyle(t.tHead).display].join(' '),'*');});"
                  "</script>");
  std::ofstream(directory + "/page.html") << measured;
  std::ofstream(directory + "/frame.html")
      << "<!DOCTYPE html><html><body style=\"margin:0\"><iframe src=\"page.html\" width=\"" << width
      << "\" height=\"900\" style=\"border:0\"></iframe><script>addEventListener('message',"
         "e=>document.body.setAttribute('data-layout',e.data));</script></body></html>";
  Layout layout;
  // The window is at least 1280 wide whatever the frame's width, so a frame of 390 px fits in it
  // whole.
  layout.dom = RenderedPage("file://" + directory + "/frame.html", std::max(width, 1280));
  std::smatch found;
  // The order is that of the script: inner width, scroll width, the table's right edge, number of
  // rows, display of the head, for instance "390 390 380 2 none". The matches point into
  // layout.dom, which therefore must not change while they are read.
  if (std::regex_search(layout.dom, found,
                        std::regex("data-layout=\"([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+) ([a-z-]+)\""))) {
    layout.viewport = std::stoi(found[1]);
    layout.scrollWidth = std::stoi(found[2]);
    layout.tableRight = std::stoi(found[3]);
    layout.rows = std::stoi(found[4]);
    layout.headDisplay = found[5];
  }
  std::system(("rm -rf '" + directory + "'").c_str());
  return layout;
}

// The text of each table row as a person reads it: cells joined by " | ",
// tags left out and entities read.
std::vector<std::string> RowTexts(const std::string& dom) {
  // The replacements build on each other. Borders between cells become bars while the tags are
  // still there; titles go together with their text, as they are not visible; line breaks become
  // spaces, so that the words beside them do not run together; and then the remaining tags go.
  std::vector<std::string> rows;
  const std::regex row("<tr[^>]*>([\\s\\S]*?)</tr>");
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), row); it != std::sregex_iterator(); ++it) {
    std::string cells = (*it)[1];
    cells = std::regex_replace(cells, std::regex("</t[dh]>\\s*<t[dh][^>]*>"), " | ");
    cells = std::regex_replace(cells, std::regex("<title>[\\s\\S]*?</title>"), "");
    cells = std::regex_replace(cells, std::regex("<br>"), " ");
    cells = std::regex_replace(cells, std::regex("<[^>]*>"), "");
    // &amp; comes last on purpose: the page writes the text "&lt;" as "&amp;lt;", and if the
    // ampersand were read first, the result would be taken for an entity and turned into "<".
    for (const auto& entity : std::vector<std::pair<std::string, std::string>>{{"&lt;", "<"},
                                                                               {"&gt;", ">"},
                                                                               {"&quot;", "\""},
                                                                               {"&#39;", "'"},
                                                                               {"&ndash;", "\xE2\x80\x93"},
                                                                               {"&amp;", "&"}}) {
      cells = std::regex_replace(cells, std::regex(entity.first), entity.second);
    }
    rows.push_back(std::regex_replace(cells, std::regex("\\s+"), " "));
  }
  return rows;
}

// Opens the exporter's page in a real browser with a server and a player whose names are markup.
// It follows the page from its first state, with nobody asked yet, to the rendered rows and the
// layout at two widths.
TEST(ExporterProgram, ThePageShowsEachServerInHeadlessChromium) {
  if (Chromium().empty()) GTEST_SKIP() << "chromium is missing: tools/setup.sh installs it";
  ChangingServer up;
  up.Set(true, 0x28, {"Rook"}, "<b>Dune</b>");
  ChangingServer silent;
  silent.Set(false, 0, {});
  Exporter exporter({"--min-interval", "1", up.Text(), silent.Text()});
  ASSERT_NE(exporter.Port(), 0) << exporter.Process().Err();
  // The first look waits for nobody: the list as written, not asked yet.
  const auto start = Steady::now();
  const HttpResult first = HttpGet(exporter.Port(), "/");
  EXPECT_LT(Steady::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(first.status, 200);
  // This request is the exporter's first, and it shows the list at once. The survey it sets off
  // supplies what the wait below looks for.
  EXPECT_NE(first.body.find("0 of 2 up, 2 not asked yet"), std::string::npos) << first.body;
  EXPECT_EQ(Count(first.body, ">not asked yet<"), 2) << first.body;
  ASSERT_TRUE(WaitUntil([&] { return HttpGet(exporter.Port(), "/").body.find("1 of 2 up") != std::string::npos; },
                        std::chrono::milliseconds(10000)));
  // A player whose name is markup joins; the page shows the name as text.
  up.Set(true, 0x28, {"Rook", "<i>Ivy</i>"}, "<b>Dune</b>");
  // The change has to be noticed by a survey first; each look at the page may start one, so
  // polling also drives it on.
  ASSERT_TRUE(WaitUntil(
      [&] { return HttpGet(exporter.Port(), "/").body.find("&lt;i&gt;Ivy&lt;/i&gt; joined") != std::string::npos; },
      std::chrono::milliseconds(10000)));
  // Through the exporter itself, compressed as Chromium asks.
  const std::string dom = RenderedPage("http://127.0.0.1:" + std::to_string(exporter.Port()) + "/");
  ASSERT_NE(dom.find("</html>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<h1>Korvane servers</h1>"), std::string::npos);
  EXPECT_NE(dom.find("1 of 2 up"), std::string::npos) << dom;
  // The DOM is what the browser made of the page, so a tag here would mean that it had created an
  // element from the name. Escaped text stays escaped when the DOM is printed.
  EXPECT_EQ(dom.find("<i>"), std::string::npos) << "no markup of a server's becomes an element";
  EXPECT_EQ(dom.find("<b>Dune"), std::string::npos) << "nor of its name";
  const std::vector<std::string> rows = RowTexts(dom);
  // The head's row and one for each server.
  ASSERT_EQ(rows.size(), 3u) << dom;
  EXPECT_TRUE(
      std::regex_search(rows[0], std::regex("Server \\| State \\| Players \\| Round trip \\| Last change")))
      << rows[0];
  // The silent server comes first, with its reason; then the one that is up,
  // by its own name and map.
  EXPECT_TRUE(std::regex_search(
      rows[1], std::regex("^ ?" + silent.Text() +
                          " \\| down no answer[^|]* \\| \xE2\x80\x93 \\| \xE2\x80\x93 \\| first seen down")))
      << rows[1];
  // RowTexts has read the entities, so the name appears as its owner wrote it, angle brackets
  // included. The bytes C2 B7 are the middle dot between map and address.
  EXPECT_TRUE(std::regex_search(rows[2], std::regex("^ ?<b>Dune</b> map dunes \xC2\xB7 " + up.Text() +
                                                    " \\| up \\| 2 \\| [0-9.]+ ms \\| <i>Ivy</i> joined "
                                                    "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC")))
      << rows[2];
  // The sparkline: a line of the answers for the server that answers, over
  // its range; nothing for the one that never did.
  const size_t upRow = dom.find(up.Text());
  // Runs from the first mention of the server to the end of the page. The row is the last one, so
  // the sparkline found in it belongs to this server.
  const std::string upCells = dom.substr(upRow);
  EXPECT_NE(upCells.find("<polyline"), std::string::npos) << upCells;
  EXPECT_TRUE(std::regex_search(upCells, std::regex("players over the last hour: 1 to 2, last 2"))) << upCells;
  // The literal is split because a hexadecimal escape takes all the hex digits that follow:
  // without the break the 5 would be read as a part of \x93. The highest count is 2, for which the
  // scale goes to 5.
  EXPECT_NE(upCells.find("0\xE2\x80\x93" "5</span>"), std::string::npos) << upCells;
  EXPECT_NE(dom.substr(dom.find(silent.Text())).find("no answers in the last hour"), std::string::npos);

  // Read on a desktop and on a phone: nothing wider than the window.
  const std::string page = HttpGet(exporter.Port(), "/").body;
  // A desktop's width and a phone's, one on each side of the 640 px used below to tell the two
  // layouts apart.
  for (const int width : {1280, 390}) {
    SCOPED_TRACE("at " + std::to_string(width) + " px");
    const Layout layout = LayoutAt(page, width);
    // Checked first and fatal: if the script did not report, or the frame had another width, the
    // numbers after it would say nothing.
    ASSERT_EQ(layout.viewport, width) << layout.dom;
    EXPECT_LE(layout.scrollWidth, width) << "no sideways scrolling";
    EXPECT_LE(layout.tableRight, width);
    EXPECT_EQ(layout.rows, 2);
    // In the narrow layout the head is hidden; each cell carries its column's name in data-label,
    // which is checked in an earlier test.
    EXPECT_EQ(layout.headDisplay, width < 640 ? "none" : "table-header-group") << "the phone's layout at 390 px";
  }
}

// The Windows build, under Wine: run by the Wine suite (wine.QueryExporter),
// which names the program and Wine in the environment.
TEST(WindowsBuild, TheExporterAndWatchWorkUnderWine) {
  // Wine and the program to run come from the environment, and without both the test is skipped,
  // so an ordinary run of this file leaves it out.
  const char* wine = std::getenv("KORVANE_WINE");
  const char* program = std::getenv("KORVANE_QUERY_EXE");
  if (wine == nullptr || program == nullptr)
    GTEST_SKIP() << "for the Wine suite: KORVANE_WINE and KORVANE_QUERY_EXE";
  ChangingServer up;
  up.Set(true, 0x2A, {"Rook", "Ivy"});
  ChangingServer silent;
  silent.Set(false, 0, {});
  // Wine is the program that is started and the .exe its first argument. The start may take a
  // minute, against the five seconds allowed to the native build.
  Exporter exporter({"--min-interval", "1", up.Text(), silent.Text()}, {wine, program},
                    std::chrono::milliseconds(60000));
  ASSERT_NE(exporter.Port(), 0) << exporter.Process().Err();
  const HttpResult metrics = HttpGet(exporter.Port(), "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_PROMTOOL_PASSES(metrics.body);
  const std::map<std::string, std::string> samples = Samples(metrics.body);
  EXPECT_EQ(samples.at("korvane_up{server=\"" + up.Text() + "\"}"), "1");
  EXPECT_EQ(samples.at("korvane_up{server=\"" + silent.Text() + "\"}"), "0");
  EXPECT_EQ(samples.at("korvane_players{server=\"" + up.Text() + "\"}"), "2");
  EXPECT_EQ(samples.at("korvane_option_enabled{server=\"" + up.Text() + "\",option=\"AUTO_SHIELD\"}"), "1");
  const HttpResult probe = HttpGet(exporter.Port(), "/probe?target=" + up.Text());
  EXPECT_EQ(Samples(probe.body)["korvane_up{server=\"" + up.Text() + "\"}"], "1");
  EXPECT_EQ(HttpGet(exporter.Port(), "/probe?target=x/y:5").status, 400);
  const HttpResult page = HttpGet(exporter.Port(), "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("1 of 2 up"), std::string::npos) << page.body;
  // The conventions of other exporters, as far as this build has them: no
  // TLS or authentication, and it says so.
  EXPECT_EQ(HttpGet(exporter.Port(), "/-/healthy").status, 200);
  // The metrics page also tells the system and architecture the program was built for, which shows
  // that it was the Windows build that answered.
  EXPECT_NE(metrics.body.find(",os=\"windows\",arch=\"386\"} 1\n"), std::string::npos) << metrics.body;
  // The file web.yml is not created by the test. The build refuses the option with exit code 2 and
  // says why, rather than start without the protection that was asked for.
  Child secured({wine, program, "exporter", "--listen", "127.0.0.1:0", "--web.config.file", "web.yml"});
  EXPECT_EQ(secured.WaitForExit(std::chrono::milliseconds(60000)), 2);
  EXPECT_NE(secured.Err().find("this Windows build has no TLS or basic authentication"), std::string::npos)
      << secured.Err();

  Child watch({wine, program, "--timeout", "0.3", "--retries", "0", "watch", "--interval", "1", up.Text()});
  // Waits for the first whole line, the "up" event, so that the change made next is seen as a
  // change and not as part of the first answer.
  ASSERT_TRUE(WaitUntil([&] { return !JsonLinesOf(watch.Out()).empty(); }, std::chrono::milliseconds(60000)));
  up.Set(true, 0x2A, {"Rook"});
  ASSERT_TRUE(WaitUntil([&] { return EventsOf(JsonLinesOf(watch.Out()), up.Text()).size() >= 2; },
                        std::chrono::milliseconds(10000)))
      << watch.Out();
  EXPECT_EQ(EventsOf(JsonLinesOf(watch.Out()), up.Text()),
            (std::vector<std::string>{"up", "players_changed -Ivy"}));
}

}  // namespace
