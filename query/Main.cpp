// korvane-query: asks game servers that run Korvane for their status,
// roster and players, and sends texts to them and their players.
//
// Exit codes: 0 every server answered (find: the player was found; say and
// tell: the text was sent), 1 some server did not answer, answered badly or
// was named by an entry that could not be used, 2 bad usage or input, 3
// the results could not be written (a full disk, a closed pipe).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "CommandLine.h"
#include "Exporter.h"
#include "ExporterLog.h"
#include "Metrics.h"
#include "QueryConsole.h"
#include "QueryList.h"
#include "QueryNet.h"
#include "QueryReport.h"
#include "Survey.h"
#include "ServerState.h"
#include "TextCodec.h"
#include "Watch.h"

#ifndef KORVANE_VERSION
// Stands in when the build defines no version of its own; --version prints it and the exporter is
// given it as its version.
#define KORVANE_VERSION "unknown"
#endif

namespace {

constexpr int kAllAnswered = 0;
// Also returned for a RunError and for a std::exception that reaches main, so a script cannot read
// it as a silent server alone.
constexpr int kSomeUnanswered = 1;
constexpr int kBadUsage = 2;
constexpr int kOutputFailed = 3;

// Their values in the order of the words of their options (Words).
enum class Order { Arrival, Input };
enum class SummaryForm { Text, Json };
enum class Format { Text, Json, OpenMetrics };

// What the command line asked for, filled by CLI11 through references bound in Run, so the object
// must outlive the parser there. The initial values are what holds when an option is absent.
// Several are repeated as words in the help texts ("default 1", "default 437"), so a changed value
// needs its help text changed too; maxInFlight and maxNames build theirs from the constants.
struct Settings {
  // While parsing, this says only that --json was given. Run then derives it again from format, so
  // that in the commands it is true exactly when format is Json.
  bool json = false;
  Format format = Format::Text;
  double intervalSeconds = 30;
  std::string listen;
  std::string webConfigFile;
  double minIntervalSeconds = 10;
  int maxProbes = 32;
  std::vector<std::string> probeAllow;
  double probeRate = 10;
  double timeoutOffsetSeconds = 0.5;
  std::string logLevel = "info";
  double timeoutSeconds = 1.0;
  int retries = 2;
  int maxInFlight = kDefaultMaxInFlight;
  // 0 means no deadline. The option takes only values above 0, so 0 cannot come from the user.
  double deadlineSeconds = 0;
  Order order = Order::Arrival;
  // 0 means that --port was not given; the option itself takes 1 to 65535, which is why PlanOf can
  // narrow it to 16 bits.
  int port = 0;
  std::vector<std::string> files;
  // Shared by the subcommands that take a list of servers, which works because exactly one
  // subcommand is parsed per run. tell fills server instead and copies it here later.
  std::vector<std::string> servers;
  std::string server;
  std::string name;
  std::string text;
  bool ifEnabled = false;
  bool strict = false;
  bool legacy = false;
  SummaryForm summary = SummaryForm::Text;
  int codePage = 437;
  int maxNames = kDefaultWatchNames;
  // The steady clock measures elapsed time and sets the deadline, unmoved by changes of the
  // system's clock; the system clock beside it is only printed. Both start when Settings is made,
  // so parsing the command line counts towards the run, and a copy of the settings keeps the start
  // of the first.
  std::chrono::steady_clock::time_point startedAt = std::chrono::steady_clock::now();
  std::chrono::system_clock::time_point startedAtUtc = std::chrono::system_clock::now();
  std::string runId;  // on every JSON line of the run
};

// Thrown when a result cannot be written: the run stops there.
struct OutputError {
  // Like InputError and RunError, this does not derive from std::exception, so the handler in main
  // would not catch it. Throw these three only from code that runs inside the second try block of
  // Run, which turns each into its exit code.
  std::string message;
};

// A run's id: 16 random hexadecimal digits.
std::string NewRunId() {
  // Eight bytes give sixteen digits, the high four bits of each byte first: the byte 0x3f becomes
  // "3f", and 0x07 keeps its zero as "07".
  uint8_t bytes[8];
  FillRandom(bytes, sizeof bytes);
  std::string id;
  for (uint8_t byte : bytes) {
    static const char kDigits[] = "0123456789abcdef";
    id += kDigits[byte >> 4];
    id += kDigits[byte & 15];
  }
  return id;
}

// Writes one result line, or stops the run.
void Output(const std::string& line) {
  std::string error;
  // Thrown from inside the survey's result callback too, where it passes the handler for
  // SurveyError and ends in Run, so that no further server is asked for results nobody can read.
  if (!WriteOutputLine(line, &error)) throw OutputError{"the results cannot be written: " + error};
}

// What every JSON line carries besides its result: when it became final,
// and the run it belongs to.
nlohmann::json Stamp(const Settings& settings, std::chrono::system_clock::time_point at) {
  return nlohmann::json{{"time", Rfc3339(at)}, {"run", settings.runId}};
}

// Stamps with the time of the call, which suits a text just sent or a bad entry just found. Survey
// does not use it, because its results carry the time they became final. A "time" or "run" already
// in the object is replaced.
std::string StampedLine(const Settings& settings, nlohmann::json object) {
  object.update(Stamp(settings, std::chrono::system_clock::now()));
  return JsonLine(object);
}

// Thrown for input that no request can be made of; Run turns it into the
// usage exit code.
struct InputError {
  std::string message;
};

// Thrown when the run cannot go on for a reason outside the user's input.
struct RunError {
  std::string message;
};

// Turns a name from the command line into the bytes a server compares. The result depends on the
// code page, so Run must have called SetNameCodePage first. A name that cannot be encoded throws
// InputError and ends the run with the usage exit code before anything is sent.
std::string WireName(const std::string& utf8) {
  WireString name = EncodeName(utf8);
  if (!name.error.empty()) throw InputError{name.error};
  return name.bytes;
}

// The same step for a text to be shown; its limits are those of EncodeText, not of the name's
// encoding.
std::string WireText(const std::string& utf8) {
  WireString text = EncodeText(utf8);
  if (!text.error.empty()) throw InputError{text.error};
  return text.bytes;
}

// The servers of the arguments and then of each list file, in that order.
std::vector<ListEntry> GatherEntries(const Settings& settings, bool noneIsFine = false) {
  // ReadServerList adds to what is already there, so one vector collects all sources. The position
  // of an entry in it is the index by which results and resolved targets are matched later; do not
  // sort or thin it out here.
  std::vector<ListEntry> entries;
  for (const std::string& server : settings.servers) entries.push_back({server, ""});
  for (const std::string& file : settings.files) {
    std::string error;
    if (!ReadServerList(file, &entries, &error)) throw InputError{error};
  }
  // Checked once, after all the files are read, and over the sum of them: two lists that each keep
  // within the limit can still be refused together. Repeated servers count each time.
  if (entries.size() > kMostListEntries) {
    throw InputError{"more than " + std::to_string(kMostListEntries) + " servers in the lists and arguments"};
  }
  if (entries.empty() && !noneIsFine)
    throw InputError{"no servers: name them as HOST:PORT arguments or in a list (-f FILE)"};
  return entries;
}

// Two decimals of a second: 1234.0 milliseconds become "1.23 s".
std::string Seconds(double milliseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", milliseconds / 1000);
  return text;
}

// Only 1 takes the singular: "1 duplicate", but "0 duplicates" and "2 duplicates".
std::string Count(size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// CountsOf and SendToEach fill this by position, and all the fields have the same type. A field
// moved or inserted would therefore swap numbers in the summary without a compiler error; change
// both places with it.
struct SummaryCounts {
  size_t asked = 0;
  size_t good = 0;
  size_t failed = 0;
  size_t badEntries = 0;
  size_t duplicates = 0;
  size_t strays = 0;
};

// The closing line on stderr: words, or one JSON object with --summary json.
void WriteSummary(const Settings& settings, const SummaryCounts& counts, const char* goodWords,
                  const char* goodKey, const char* failedWords, const char* failedKey, int exitCode) {
  const double milliseconds = MillisecondsSince(settings.startedAt);
  if (settings.summary == SummaryForm::Json) {
    // The keys of the two main counts come from the caller: answered and failed for status, found
    // and not_found for find, sent and not_sent for say and tell. The other counts are written
    // even when they are 0, unlike in the text form. elapsed_ms keeps three decimals: 1234.56789
    // is multiplied to 1234567.89, rounded to 1234568 and divided back to 1234.568.
    nlohmann::json summary{{"summary", true},
                           {"run", settings.runId},
                           {"started", Rfc3339(settings.startedAtUtc)},
                           {"time", Rfc3339(std::chrono::system_clock::now())},
                           {"asked", counts.asked},
                           {goodKey, counts.good},
                           {failedKey, counts.failed},
                           {"bad_entries", counts.badEntries},
                           {"duplicates", counts.duplicates},
                           {"strays", counts.strays},
                           {"elapsed_ms", std::round(milliseconds * 1000) / 1000},
                           {"exit_code", exitCode}};
    WriteErrorLine(JsonLine(summary));
    return;
  }
  // goodWords and failedWords bring their own leading space. Three servers asked with one silent,
  // and one unusable entry besides, read "3 asked, 2 answered, 1 failed, 1 bad entry, in 1.23 s";
  // the counts after the first three are left out when they are 0.
  std::string text = "korvane-query: " + std::to_string(counts.asked) + " asked, " + std::to_string(counts.good) +
                     goodWords + ", " + std::to_string(counts.failed) + failedWords;
  if (counts.badEntries > 0) text += ", " + Count(counts.badEntries, "bad entry", "bad entries");
  if (counts.duplicates > 0) text += ", " + Count(counts.duplicates, "duplicate", "duplicates") + " asked once";
  if (counts.strays > 0) {
    text += ", " + Count(counts.strays, "late or stray datagram", "late or stray datagrams") + " ignored";
  }
  WriteErrorLine(text + ", in " + Seconds(milliseconds));
}

SummaryCounts CountsOf(const SurveyTotals& totals) {
  return SummaryCounts{totals.asked, totals.answered, totals.failed, totals.badEntries, totals.duplicates,
                       totals.strays};
}

// Translates the options into the terms of a survey, whole milliseconds instead of seconds: a
// timeout of 1.5 becomes 1500. All commands build their plan here, so an option that changes how
// servers are asked needs to be carried over in this one place.
SurveyPlan PlanOf(const Settings& settings, AnswerKind kind) {
  SurveyPlan plan;
  plan.kind = kind;
  plan.defaultPort = static_cast<uint16_t>(settings.port);
  plan.timeoutMs = static_cast<int>(std::lround(settings.timeoutSeconds * 1000));
  plan.retries = settings.retries;
  plan.maxInFlight = settings.maxInFlight;
  // The deadline counts from the start of the run, name resolution included.
  if (settings.deadlineSeconds > 0) {
    // Counted from startedAt and not from now, so a slow list or name lookup uses up part of it.
    // It is one fixed point in time, which is why the commands that survey repeatedly refuse the
    // option.
    plan.deadline = settings.startedAt + std::chrono::milliseconds(
                                             static_cast<long long>(std::lround(settings.deadlineSeconds * 1000)));
  }
  plan.inListOrder = settings.order == Order::Input;
  // Strict would win if both flags were set, but Conflict has refused that pair before a plan is
  // made. With neither flag the default validation applies.
  plan.validation = settings.strict ? Validation::Strict : settings.legacy ? Validation::Legacy : Validation::Default;
  return plan;
}

// Runs one kind of request against every server and prints each result
// once it is final; the totals come back.
SurveyTotals Survey(const Settings& settings, SurveyPlan plan) {
  // Gathered before the survey starts, so an unreadable or empty list ends the run as an input
  // error with nothing sent.
  const std::vector<ListEntry> entries = GatherEntries(settings);
  plan.progress = [](size_t answered, size_t failed, size_t waiting) {
    ShowProgress("korvane-query: " + std::to_string(answered) + " answered, " + std::to_string(failed) +
                 " failed, " + std::to_string(waiting) + " waiting");
  };
  const AnswerKind kind = plan.kind;
  SurveyTotals totals;
  // The metrics text is one document: written whole once the survey ends.
  std::vector<std::pair<size_t, ServerState>> states;
  try {
    totals = RunSurvey(entries, plan, [&](const ServerResult& result) {
      if (settings.format == Format::OpenMetrics) {
        // Results arrive in the order they become final unless --order input is given, so each
        // state is kept with its list index for the sort below.
        states.emplace_back(result.index, StateFromResult(result));
      } else {
        // Stamped with the moment the result became final, not the moment it is printed; with
        // --order input a result may have to wait for earlier servers before its line is written.
        Output(settings.json ? ResultJsonLine(result, kind, Stamp(settings, result.at)) : ResultText(result, kind));
      }
    });
  } catch (const SurveyError& error) {
    // From here it counts as a failure of the run and not of the input: Run prints the message and
    // returns kSomeUnanswered.
    throw RunError{error.message};
  }
  // The progress line goes before the metrics document and the caller's summary are written, so
  // that they do not share its line.
  ClearProgress();
  if (settings.format == Format::OpenMetrics) {
    // Puts the servers back in list order, so that the document does not change its order from one
    // run to the next with the speed of the answers. Comparing the index alone also spares
    // ServerState an ordering of its own.
    std::sort(states.begin(), states.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ServerState> servers;
    for (auto& state : states) servers.push_back(std::move(state.second));
    Output(MetricsText(servers, {MillisecondsSince(settings.startedAt) / 1000, false, 0},
                       MetricsDialect::OpenMetrics));
  }
  return totals;
}

int RunStatus(const Settings& settings) {
  const SurveyTotals totals = Survey(settings, PlanOf(settings, AnswerKind::Status));
  // Duplicates and strays leave the exit code alone: a server listed twice is asked once and that
  // one answer counts. A single silent server or unusable entry is enough for 1.
  const int exitCode = totals.failed == 0 && totals.badEntries == 0 ? kAllAnswered : kSomeUnanswered;
  WriteSummary(settings, CountsOf(totals), " answered", "answered", " failed", "failed", exitCode);
  return exitCode;
}

// The player is looked for on every server; a server without the player
// stays silent, so only a found player or a broken entry decides the exit
// code.
int RunFind(const Settings& settings) {
  if (settings.format == Format::OpenMetrics)
    throw InputError{"--format openmetrics is for status; find prints text or JSON"};
  SurveyPlan plan = PlanOf(settings, AnswerKind::PlayerFound);
  plan.playerName = WireName(settings.name);
  const SurveyTotals totals = Survey(settings, plan);
  // One server with the player is enough: 1 answer and 9 silent servers give 0. A bad entry gives
  // 1 even when the player was found, since the server it meant was not looked at.
  const int exitCode = totals.answered > 0 && totals.badEntries == 0 ? kAllAnswered : kSomeUnanswered;
  WriteSummary(settings, CountsOf(totals), " have the player", "found", " without it", "not_found", exitCode);
  return exitCode;
}

std::chrono::milliseconds MillisecondsOf(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(std::lround(seconds * 1000)));
}

// watch and the exporter run until they are stopped; each of their
// surveys is bounded by its tries.
void RefuseDeadline(const Settings& settings, const char* command) {
  // Called by the two lasting commands before they read a list. Their plan would otherwise carry
  // one fixed deadline from the start of the process, which later rounds would find already past.
  if (settings.deadlineSeconds > 0) {
    throw InputError{std::string("--deadline bounds one survey; ") + command + " runs until it is stopped"};
  }
}

int RunWatchCommand(const Settings& settings) {
  RefuseDeadline(settings, "watch");
  if (settings.format == Format::OpenMetrics)
    throw InputError{"watch prints JSON lines; --format openmetrics is for status"};
  // Status is the only kind asked in watch. The run id is passed on separately because the plan
  // does not carry it.
  return RunWatch(GatherEntries(settings), PlanOf(settings, AnswerKind::Status),
                  MillisecondsOf(settings.intervalSeconds), settings.runId,
                  static_cast<size_t>(settings.maxNames));
}

int RunExporterCommand(const Settings& settings) {
  RefuseDeadline(settings, "the exporter");
  if (settings.format == Format::OpenMetrics)
    throw InputError{"the exporter serves its metrics; --format is for status"};
  ExporterSettings exporter;
  exporter.listen = settings.listen;
  exporter.options.minInterval = MillisecondsOf(settings.minIntervalSeconds);
  exporter.options.probesAtOnce = settings.maxProbes;
  exporter.options.newTargetsPerSecond = settings.probeRate;
  // Ten seconds' worth of new targets, and at least one: the default rate of 10 gives a burst of
  // 100, and the lowest rate of 0.1 gives 1.
  exporter.options.newTargetBurst = std::max(1.0, settings.probeRate * 10);
  exporter.timeoutOffsetSeconds = settings.timeoutOffsetSeconds;
  for (const std::string& allowed : settings.probeAllow) {
    // "any" is a word and not a network, so it has to be taken out before ParseNetwork sees it.
    // Networks given beside it are still parsed, and a malformed one is still refused.
    if (allowed == "any") {
      exporter.probeAllowAny = true;
      continue;
    }
    Network network;
    std::string error;
    if (!ParseNetwork(allowed, &network, &error)) throw InputError{"--probe-allow: " + error};
    exporter.probeAllow.push_back(network);
  }
  LogLevel level = LogLevel::Info;
  if (!ParseLogLevel(settings.logLevel, &level)) {
    throw InputError{"--log-level is debug, info, warn or error, not \"" + settings.logLevel + "\""};
  }
  SetLogLevel(level);
  // Refused at the start, so that a build that cannot honour the file does not serve in plain HTTP
  // what the user meant to protect.
  if (!settings.webConfigFile.empty() && !ExporterHasWebSecurity()) {
    throw InputError{"--web.config.file: this Windows build has no TLS or basic authentication (OpenSSL and the "
                     "bcrypt of the system's crypt are not built for it); serve it on the loopback address or "
                     "behind a proxy"};
  }
  exporter.version = KORVANE_VERSION;
  exporter.webConfigFile = settings.webConfigFile;
  // SIGHUP reads the list files again; a list from stdin keeps what it gave.
  auto fromStdin = std::make_shared<std::vector<ListEntry>>();
  // A flag of its own, because a list read from stdin may be empty and an empty vector would look
  // as if nothing had been read. Both are held by shared pointers: the lambda's own captures are
  // const, and copies of the lambda have to see the same remembered list.
  auto stdinRead = std::make_shared<bool>(false);
  // The settings are captured by value, so that a later call does not depend on the caller's
  // object. Errors are returned rather than thrown as in GatherEntries, because a reload happens
  // while the exporter is serving. An empty list is no error here.
  exporter.readList = [settings, fromStdin, stdinRead](std::vector<ListEntry>* entries, std::string* error) {
    entries->clear();
    for (const std::string& server : settings.servers) entries->push_back({server, ""});
    for (const std::string& file : settings.files) {
      // Stdin can be read to its end only once, so later calls take the remembered entries. That
      // also holds for a second "-f -" on the same command line, which adds the same entries
      // again.
      if (file == "-" && *stdinRead) {
        entries->insert(entries->end(), fromStdin->begin(), fromStdin->end());
        continue;
      }
      // Marks where the entries of this file begin. With two server arguments and three servers on
      // stdin it is 2, and only the entries from index 2 on are remembered; the arguments are
      // added afresh on each call and would otherwise be doubled.
      const size_t before = entries->size();
      // On failure the vector is left partly filled, so a caller may use the entries only when the
      // result is true.
      if (!ReadServerList(file, entries, error)) return false;
      if (file == "-") {
        fromStdin->assign(entries->begin() + static_cast<std::ptrdiff_t>(before), entries->end());
        *stdinRead = true;
      }
    }
    if (entries->size() > kMostListEntries) {
      *error = "more than " + std::to_string(kMostListEntries) + " servers in the lists and arguments";
      return false;
    }
    return true;
  };
  std::vector<ListEntry> entries;
  std::string error;
  // The first reading happens here, before serving starts, so that a bad list is reported as bad
  // input with exit code 2.
  if (!exporter.readList(&entries, &error)) throw InputError{error};
  return RunExporter(entries, PlanOf(settings, AnswerKind::Status), exporter);
}

// Texts are not answered: each is sent once to each server, never
// repeated, since every copy would be shown.
int SendToEach(const Settings& settings, const Bytes& datagram, const char* what) {
  const std::vector<ListEntry> entries = GatherEntries(settings);
  // No survey follows: the plan is made only for ResolveEntries. Its results are matched to the
  // entries by index in the loop below.
  const std::vector<ResolvedEntry> targets = ResolveEntries(entries, PlanOf(settings, AnswerKind::Status));
  QuerySocket socket;
  std::string error;
  if (!socket.Open(&error)) throw RunError{error};
  size_t sent = 0;
  size_t failed = 0;
  size_t badEntries = 0;
  size_t duplicates = 0;
  for (size_t index = 0; index < targets.size(); ++index) {
    const ResolvedEntry& target = targets[index];
    if (!target.usable) {
      ++badEntries;
      Output(settings.json ? StampedLine(settings, BadEntryJson(entries[index], target.error))
                           : BadEntryText(entries[index], target.error));
      continue;
    }
    if (target.duplicate) {
      // Passed over without an output line, since the text went to that server through its first
      // entry; sending again would show it twice. Only the summary mentions it.
      ++duplicates;
      continue;
    }
    // True says that the datagram left this machine, not that it arrived or was shown: the
    // protocol gives no answer to a text. The lines and the exit code below mean no more than
    // that.
    const bool ok = socket.Send(target.server, datagram);
    (ok ? sent : failed) += 1;
    const std::string entry = target.named ? entries[index].text : std::string();
    Output(settings.json ? StampedLine(settings, SentJson(target.server, entry, ok, datagram.size()))
                         : SentText(target.server, entry, ok, datagram.size(), what));
  }
  const int exitCode = failed == 0 && badEntries == 0 ? kAllAnswered : kSomeUnanswered;
  // Asked is the number of datagrams tried, without bad entries and duplicates: of five entries
  // with one bad and one repeated, three are asked. Strays are 0 because this socket is not read
  // from.
  WriteSummary(settings, SummaryCounts{sent + failed, sent, failed, badEntries, duplicates, 0}, " sent", "sent",
               " not sent", "not_sent", exitCode);
  return exitCode;
}

int RunSay(const Settings& settings) {
  // Encoded before SendToEach reads the lists, so a text that is too long or cannot be encoded is
  // refused before anything is resolved or sent.
  const Bytes datagram = EncodeShowText(WireText(settings.text), settings.ifEnabled);
  return SendToEach(settings, datagram,
                    settings.ifEnabled ? "the text, to be shown if messages are on" : "the text");
}

int RunTell(const Settings& settings) {
  const Bytes datagram = EncodeTextForPlayer(WireName(settings.name), WireText(settings.text));
  // A copy with one server and no files lets tell use the same sending loop as say. It keeps the
  // run id, the output form and the start times, so lines and summary match the rest of the run.
  Settings one = settings;
  one.servers = {settings.server};
  one.files.clear();
  return SendToEach(one, datagram, "the text for the player");
}

// A number of seconds that is finite, above 0 and at most most.
CLI::Validator FiniteSeconds(double most) {
  // CLI11 takes an empty string as acceptance and anything else as the error message. The check of
  // end refuses trailing characters such as "5s"; the empty text needs its own test because strtod
  // would stop at its terminator and look finished. strtod also reads "nan" and "inf", and NaN
  // passes range comparisons by failing each of them, hence isfinite.
  return CLI::Validator(
      [most](std::string& text) -> std::string {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !std::isfinite(value) || value <= 0 || value > most) {
          return "\"" + text + "\" is not a number of seconds above 0 and at most " +
                 std::to_string(int(most));
        }
        return std::string();
      },
      "SECONDS");
}

// A finite number from least to most (a rate, say).
CLI::Validator NumberFrom(double least, double most) {
  // The same parsing with both bounds included. The range is printed with %g because a bound may
  // be a fraction: 0.1 would appear as 0 if cut to an integer.
  return CLI::Validator(
      [least, most](std::string& text) -> std::string {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !std::isfinite(value) || value < least || value > most) {
          char range[64];
          std::snprintf(range, sizeof range, "%g to %g", least, most);
          return "\"" + text + "\" is not a number from " + range;
        }
        return std::string();
      },
      "N");
}

// A number of seconds that is finite and from least to most.
CLI::Validator SecondsFrom(double least, double most) {
  // Unlike FiniteSeconds this includes the lower bound, so --timeout-offset can take 0. The
  // message cuts the bounds to integers, so pass whole numbers.
  return CLI::Validator(
      [least, most](std::string& text) -> std::string {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !std::isfinite(value) || value < least || value > most) {
          return "\"" + text + "\" is not a number of seconds from " + std::to_string(int(least)) + " to " +
                 std::to_string(int(most));
        }
        return std::string();
      },
      "SECONDS");
}

void AddServerOptions(CLI::App* command, Settings& settings) {
  // An option bound to a vector would by default go on taking words, so "-f list.txt HOST:PORT"
  // would swallow the server as a second file. Here each -f takes exactly one word, and TakeAll
  // keeps the files of repeated -f options instead of refusing them.
  command
      ->add_option(
          "-f,--file", settings.files,
          "a list of servers, one a line (HOST:PORT, or HOST with --port; '#' comments); - for stdin; "
          "repeatable")
      ->option_text("FILE")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  command->add_option("--port", settings.port, "the port of the servers named without one, 1 to 65535")
      ->check(WholeNumber(1, 65535))
      ->option_text("N");
}

// The subcommand that the first word not taken by an option names, when
// it is none of them.
std::string UnknownSubcommand(const CLI::App& app) {
  // Called only when no subcommand was recognised. Words with a leading dash are unknown options,
  // which the usual message explains better; an empty result means there is no such word.
  for (const std::string& word : app.remaining()) {
    if (!word.empty() && word[0] != '-') return word;
  }
  return std::string();
}

// HOST:PORT with a port of digits: what a server argument looks like, and
// what no name or text given alone is likely to be.
bool LooksLikeServer(const std::string& text) {
  // The last colon is used so that the colons within a bracketed IPv6 address do not count. One to
  // five digits may follow: in "host:65535" the colon is at 4 and the length is 10, which passes,
  // while "host:123456" has length 11 and does not. The value is not checked, so 99999 still looks
  // like a port.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() || colon + 6 < text.size())
    return false;
  for (size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// find and say take the name or text first (find NAME SERVERS...). They
// once took one server first (find SERVER NAME, say SERVER TEXT), and
// scripts written so keep working: when the first argument looks like a
// server and the last one does not, the last one is the name or text. A
// first argument that looks like a server with no such last one is
// refused rather than looked for as a name.
void TakeServerFirstOrder(std::string& first, std::vector<std::string>& servers, const char* what,
                          const char* command) {
  if (!LooksLikeServer(first)) return;
  // The list is empty when the servers come from -f alone. A last argument with any colon at all
  // is refused as well, even if its port is malformed, since it is more likely a mistyped server
  // than a name.
  if (servers.empty() || LooksLikeServer(servers.back()) || servers.back().find(':') != std::string::npos) {
    throw InputError{"\"" + first + "\" looks like a server, not a " + what + ": " + command + " takes the " +
                     what + " first (" + command + " " + (std::string(what) == "name" ? "NAME" : "TEXT") +
                     " SERVERS...)"};
  }
  // "find a:1 b:2 Bob" arrives as first "a:1" and servers b:2 and Bob. Bob is taken off the end,
  // a:1 goes to the front, and the result is the name Bob with servers a:1 and b:2 in the order
  // they were typed. last is a copy because pop_back destroys the element.
  std::string last = servers.back();
  servers.pop_back();
  servers.insert(servers.begin(), first);
  first = std::move(last);
}

// Options that say opposite things, or that the command named would not
// use: refused, rather than one of them silently taking the other's place.
std::string Conflict(const CLI::App& app, const CLI::App& command, const Settings& settings) {
  // Asks the parser and not the settings, because a setting equal to its default does not show
  // whether the user wrote it. The options must be registered on app itself: CLI11 throws for a
  // name it does not find.
  const auto given = [&](const char* name) { return app.get_option(name)->count() > 0; };
  const std::string name = command.get_name() == "exporter" ? "the exporter" : command.get_name();
  const bool watch = name == "watch";
  const bool exporter = name == "the exporter";
  const bool text = name == "say" || name == "tell";
  const char* formatName = settings.format == Format::Text   ? "text"
                           : settings.format == Format::Json ? "json"
                                                             : "openmetrics";
  // Relies on format as it was parsed, so Conflict has to run before Run merges --json into it.
  // "--json --format json" says the same thing twice and is accepted.
  if (given("--json") && given("--format") && settings.format != Format::Json) {
    return std::string("--json and --format ") + formatName +
           " cannot be used together: --json is --format json";
  }
  if (settings.strict && settings.legacy) {
    return "--strict and --legacy cannot be used together: --strict takes only answers that echo the "
           "request, --legacy asks for none";
  }
  if (exporter && (given("--json") || given("--format"))) {
    return "the exporter serves its metrics over HTTP; --json and --format are for status, find, say "
           "and tell";
  }
  // Text is also the default, so only a --format that was really given is refused; a plain watch
  // goes through.
  if (watch && given("--format") && settings.format == Format::Text) {
    return "watch prints JSON lines; --format text is for status, find, say and tell";
  }
  if (text && settings.format == Format::OpenMetrics) {
    return "--format openmetrics is for status; " + name + " prints what was sent";
  }
  if ((watch || exporter) && given("--summary")) {
    return "--summary is for status, find, say and tell: " + name +
           " runs until it is stopped and writes no summary";
  }
  if ((watch || exporter) && given("--order")) {
    return "--order is for status and find: " + name + " takes each answer as it comes";
  }
  // Only --strict is refused for texts; --legacy is let through.
  if (text && settings.strict) {
    return name + " waits for no answer: --strict is for status, find, watch and the exporter";
  }
  return std::string();
}

// Works in stages whose order matters: declare the options, parse, refuse conflicts, set the code
// page, settle the output format, then run the one command. The commands report trouble by
// throwing, and the handlers at the end choose the exit code; usage errors before that return
// directly.
int Run(int argc, char** argv) {
  Settings settings;
  CLI::App app{"asks game servers that run Korvane for their status and players, and sends them texts.",
               "korvane-query"};
  app.formatter(HelpFormatter());
  // Lets the options of the app be written after the subcommand too, as in "status --json
  // HOST:PORT"; without it the subcommand would reject them as unknown.
  app.fallthrough();
  // Exactly one subcommand. The use of front() after parsing and the final return of RunTell both
  // depend on it.
  app.require_subcommand(1);
  app.set_help_flag("-h,--help", "show this help and end");
  app.set_version_flag("--version", std::string("korvane-query ") + KORVANE_VERSION,
                       "show the version and end");
  app.footer(
      "Limits: a list file of at most " + std::to_string(kMostListBytes >> 20) +
      " MB, a million servers in the lists and arguments together; a name of 1 to 15 bytes in its code "
      "page (15 characters of one byte), a text of at most 59 characters of ISO 8859-1, neither with a "
      "control character. Exit codes: 0 every server answered, 1 some did not (or a list entry was bad), "
      "2 bad usage, 3 the results could not be written.");
  // Without the override CLI11 would accept a value on the flag, such as --json=false; the flag
  // can now only be given or left out.
  app.add_flag("--json", settings.json, "one JSON object per server and line: --format json")
      ->disable_flag_override();
  app.add_option("--format", settings.format,
                 "text (default), json, or openmetrics: status as Prometheus metrics, for a text-file "
                 "collector")
      ->transform(Words({"text", "json", "openmetrics"}))
      ->option_text("text|json|openmetrics");
  app.add_option("--timeout", settings.timeoutSeconds,
                 "seconds to wait for each answer, above 0 and at most 60 (default 1)")
      ->check(FiniteSeconds(60))
      ->option_text("SECONDS");
  app.add_option("--retries", settings.retries,
                 "tries after the first before a server counts as silent, 0 to 10 (default 2)")
      ->check(WholeNumber(0, 10))
      ->option_text("N");
  app.add_option("--max-in-flight", settings.maxInFlight,
                 "servers waited for at once, 1 to 65536 (default " + std::to_string(kDefaultMaxInFlight) +
                     "; fewer where the descriptor limit leaves fewer sockets)")
      ->check(WholeNumber(1, 65536))
      ->option_text("N");
  app.add_option(
         "--deadline", settings.deadlineSeconds,
         "seconds for the whole run, name resolution included, above 0 and at most 86400; servers still "
         "waiting then count as silent (status, find, say and tell)")
      ->check(FiniteSeconds(86400))
      ->option_text("SECONDS");
  app.add_flag(
      "--strict", settings.strict,
      "take only answers that echo their request (servers that validate addresses); others count as bad")
      ->disable_flag_override();
  app.add_flag("--legacy", settings.legacy,
               "send requests without the proof trailer, as tools before address validation did")
      ->disable_flag_override();
  app.add_option("--summary", settings.summary,
                 "the closing summary on stderr: text (default) or json, one JSON object")
      ->transform(Words({"text", "json"}))
      ->option_text("text|json");
  app.add_option("--order", settings.order,
                 "arrival (default): each result when it is final; input: in list order")
      ->transform(Words({"arrival", "input"}))
      ->option_text("arrival|input");
  // The range check keeps out only impossible numbers. Whether the page is supported is decided by
  // CodePage::Open after parsing, with its own message.
  app.add_option("--codepage", settings.codePage,
                 "the code page of the servers' player names and status texts, in every output and in the "
                 "names that find and tell send: 437 (default), " +
                     SupportedCodePages().substr(5))
      ->check(WholeNumber(1, 65535))
      ->option_text("N");

  CLI::App* status = app.add_subcommand("status", "options, status and roster of each server");
  status->add_option("servers", settings.servers, "HOST:PORT of each server");
  AddServerOptions(status, settings);
  CLI::App* find = app.add_subcommand("find", "look a player up by name on each server (case-sensitive)");
  find->add_option("name", settings.name, "the player's name, 1 to 15 bytes in the code page (--codepage)")
      ->required();
  find->add_option("servers", settings.servers, "HOST:PORT of each server");
  AddServerOptions(find, settings);
  CLI::App* say = app.add_subcommand("say", "show a text on each server");
  say->add_option("text", settings.text, "at most 59 characters of ISO 8859-1")->required();
  say->add_option("servers", settings.servers, "HOST:PORT of each server");
  say->add_flag("--if-enabled", settings.ifEnabled, "show it only where extension messages are on")
      ->disable_flag_override();
  AddServerOptions(say, settings);
  CLI::App* watch = app.add_subcommand(
      "watch", "ask the servers again and again and print one JSON line per change, until stopped");
  watch->add_option("--interval", settings.intervalSeconds, "seconds between rounds, 1 to 86400 (default 30)")
      ->check(SecondsFrom(1, 86400))
      ->option_text("SECONDS");
  watch
      ->add_option("--max-names", settings.maxNames,
                   "names listed in one line, 0 to 3635 (default " + std::to_string(kDefaultWatchNames) +
                       "): the players of an up line, those who joined and those who left in a round; the "
                       "rest are counted")
      ->check(WholeNumber(0, 3635))
      ->option_text("N");
  watch->add_option("servers", settings.servers, "HOST:PORT of each server");
  AddServerOptions(watch, settings);
  CLI::App* exporter = app.add_subcommand(
      "exporter",
      "serve the servers' metrics to Prometheus (/metrics, /probe?target=HOST:PORT) and a page (/)");
  exporter
      ->add_option("--listen", settings.listen,
                   "ADDRESS:PORT to serve HTTP on: 127.0.0.1:9750, [::1]:9750, localhost:9750, or :9750 for "
                   "every address of IPv6 and IPv4")
      ->required()
      ->option_text("ADDRESS:PORT");
  exporter->add_option("--web.config.file", settings.webConfigFile,
                       "a web configuration (YAML) with TLS (tls_server_config) and basic authentication "
                       "(basic_auth_users, bcrypt); read again on SIGHUP with the list")
      ->option_text("FILE");
  exporter
      ->add_option("--min-interval", settings.minIntervalSeconds,
                   "seconds a list's answers (or a probe's) are kept before the servers are asked again, "
                   "1 to 86400 (default 10)")
      ->check(SecondsFrom(1, 86400))
      ->option_text("SECONDS");
  exporter
      ->add_option("--max-probes", settings.maxProbes,
                   "probes asked at once, 1 to 256 (default 32); more are refused with 503 at once")
      ->check(WholeNumber(1, 256))
      ->option_text("N");
  exporter
      ->add_option("--probe-allow", settings.probeAllow,
                   "a network /probe may ask besides the list's servers, A.B.C.D/N or one address; "
                   "repeat it for more; \"any\" lets it ask any server")
      ->option_text("CIDR")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  exporter
      ->add_option("--probe-rate", settings.probeRate,
                   "new probe targets (in neither the list nor the cache) a second, 0.1 to 10000, in bursts "
                   "of ten seconds' worth; more get 429 (default 10)")
      ->check(NumberFrom(0.1, 10000))
      ->option_text("N");
  exporter
      ->add_option("--timeout-offset", settings.timeoutOffsetSeconds,
                   "seconds taken from the scrape timeout Prometheus sends, 0 to 60, so that the answer is in "
                   "before it gives up (default 0.5)")
      ->check(SecondsFrom(0, 60))
      ->option_text("SECONDS");
  exporter->add_option("--log-level", settings.logLevel, "debug, info, warn or error (default info)")
      ->check(Words({"debug", "info", "warn", "error"}))
      ->option_text("LEVEL");
  // Made with its defaults so that the help prints the numbers HttpLimits declares and follows
  // them when they change: 512 connections, 256 from one address, and 8192 header bytes shown as 8
  // KB.
  const HttpLimits http;
  exporter->footer("HTTP limits: " + std::to_string(http.connections) + " connections at once, " +
                   std::to_string(http.connectionsPerClient) + " of them from one address, of which " +
                   std::to_string(http.idlePerClient) + " idle; a request's headers within " +
                   std::to_string(http.headerSeconds) + " seconds and " + std::to_string(http.headerBytes / 1024) +
                   " KB; " + std::to_string(http.idleSeconds) + " seconds idle between requests, " +
                   std::to_string(http.requestsPerConnection) + " requests a connection, " +
                   std::to_string(http.requestSeconds) + " seconds to write an answer; " +
                   std::to_string(http.pendingRequests) + " requests waiting for an answer, more get 503 at once.");
  exporter->add_option("servers", settings.servers, "HOST:PORT of each server of /metrics and the page");
  AddServerOptions(exporter, settings);
  // tell names a single server, so it gets no AddServerOptions and knows neither -f nor --port.
  CLI::App* tell = app.add_subcommand("tell", "show a text to one player of one server");
  tell->add_option("server", settings.server, "HOST:PORT")->required();
  tell->add_option("name", settings.name, "the player's name, 1 to 15 bytes in the code page (--codepage)")
      ->required();
  tell->add_option("text", settings.text, "at most 59 characters of ISO 8859-1")->required();

  const std::vector<std::string> arguments = CommandLineArguments(argc, argv);
  std::vector<char*> words;
  // The pointers lead into the strings of arguments, which must stay alive and unchanged until
  // parsing is done. The const is cast away only to fit the argv form; the parser just reads the
  // words.
  for (const std::string& argument : arguments) words.push_back(const_cast<char*>(argument.c_str()));
  try {
    app.parse(static_cast<int>(words.size()), words.data());
  } catch (const CLI::Success& success) {
    // Success derives from ParseError in CLI11, so this handler has to stand before the next one,
    // or --help and --version would be reported as usage errors.
    return app.exit(success);  // --help, --version
  } catch (const CLI::ParseError& error) {
    // When no command was recognised, the mistyped word says more than the parser's complaint that
    // a subcommand is missing. Once a command was recognised, a leftover word is an argument
    // problem and the parser's own message is used.
    const std::string unknown = app.get_subcommands().empty() ? UnknownSubcommand(app) : std::string();
    const std::string message = !unknown.empty()
                                    ? "unknown command \"" + unknown +
                                          "\": the commands are status, find, say, tell, watch and exporter"
                                    : UsageMessage(app, error);
    // Keeps the hint from being given twice when the message already mentions --help.
    const bool pointsToHelp = message.find("--help") != std::string::npos;
    WriteErrorLine("korvane-query: " + EscapeForTerminal(message) +
                   (pointsToHelp ? "" : " (korvane-query --help lists the usage)"));
    return kBadUsage;
  }
  const std::string conflict = Conflict(app, *app.get_subcommands().front(), settings);
  if (!conflict.empty()) {
    WriteErrorLine("korvane-query: " + EscapeForTerminal(conflict));
    return kBadUsage;
  }
  std::string codePageError;
  // Opened before any command runs, because the names sent by find and tell and the names in the
  // output both depend on it.
  const std::optional<CodePage> codePage = CodePage::Open(settings.codePage, &codePageError);
  if (!codePage) {
    WriteErrorLine("korvane-query: --codepage: " + EscapeForTerminal(codePageError));
    return kBadUsage;
  }
  SetNameCodePage(*codePage);
  settings.runId = NewRunId();
  // Brings the two ways of asking for JSON together. --json alone changes the default Text to
  // Json; --format json sets json to true; openmetrics leaves it false. From here on the two
  // fields agree.
  if (settings.json && settings.format == Format::Text) settings.format = Format::Json;
  settings.json = settings.format == Format::Json;
  try {
    // Inside the try because it throws InputError, and before the commands because it may exchange
    // the name or text with a server.
    if (find->parsed()) TakeServerFirstOrder(settings.name, settings.servers, "name", "find");
    if (say->parsed()) TakeServerFirstOrder(settings.text, settings.servers, "text", "say");
    if (watch->parsed()) return RunWatchCommand(settings);
    if (exporter->parsed()) return RunExporterCommand(settings);
    if (status->parsed()) return RunStatus(settings);
    if (find->parsed()) return RunFind(settings);
    if (say->parsed()) return RunSay(settings);
    // Only tell is left, since exactly one subcommand was parsed. A new subcommand needs its own
    // line above this one.
    return RunTell(settings);
  } catch (const InputError& error) {
    // The message may quote words of the command line or of a list file, so it is escaped before
    // it reaches the terminal.
    WriteErrorLine("korvane-query: " + EscapeForTerminal(error.message));
    return kBadUsage;
  } catch (const RunError& error) {
    WriteErrorLine("korvane-query: " + EscapeForTerminal(error.message));
    return kSomeUnanswered;
  } catch (const OutputError& error) {
    // Output can fail in the middle of a survey, with the progress line still showing; it is
    // cleared so that the message starts on a line of its own.
    ClearProgress();
    WriteErrorLine("korvane-query: " + EscapeForTerminal(error.message));
    return kOutputFailed;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before Run, since even a usage error writes to the console.
  PrepareConsole();
  try {
    return Run(argc, argv);
  } catch (const std::exception& error) {
    // Catches what the handlers in Run do not cover, such as a failed allocation, so that the
    // program ends with a message and an exit code instead of terminating abruptly.
    WriteErrorLine(std::string("korvane-query: ") + EscapeForTerminal(error.what()));
    return kSomeUnanswered;
  }
}
