// korvane-query: asks game servers that run Korvane for their status,
// roster and players, and sends texts to them and their players.
//
// Exit codes: 0 every server answered (find: the player was found; say and
// tell: the text was sent), 1 some server did not answer, answered badly or
// was named by an entry that could not be used, 2 bad usage or input.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include <CLI/CLI.hpp>

#include "QueryConsole.h"
#include "QueryExchange.h"
#include "QueryList.h"
#include "QueryReport.h"
#include "TextCodec.h"

#ifndef KORVANE_VERSION
#define KORVANE_VERSION "unknown"
#endif

namespace {

constexpr int kAllAnswered = 0;
constexpr int kSomeUnanswered = 1;
constexpr int kBadUsage = 2;

enum class Order { Arrival, Input };

struct Settings {
  bool json = false;
  double timeoutSeconds = 1.0;
  int retries = 2;
  int maxInFlight = kDefaultMaxInFlight;
  double deadlineSeconds = 0;
  Order order = Order::Arrival;
  int port = 0;
  std::vector<std::string> files;
  std::vector<std::string> servers;
  std::string server;
  std::string name;
  std::string text;
  bool ifEnabled = false;
  std::chrono::steady_clock::time_point startedAt = std::chrono::steady_clock::now();
};

// Thrown for input that no request can be made of; Run turns it into the
// usage exit code.
struct InputError {
  std::string message;
};

// Thrown when the run cannot go on for a reason outside the user's input.
struct RunError {
  std::string message;
};

std::string WireName(const std::string& utf8) {
  WireString name = EncodeName(utf8);
  if (!name.error.empty()) throw InputError{name.error};
  return name.bytes;
}

std::string WireText(const std::string& utf8) {
  WireString text = EncodeText(utf8);
  if (!text.error.empty()) throw InputError{text.error};
  return text.bytes;
}

// A list entry with the server it names, or why it names none.
struct Target {
  ListEntry entry;
  Endpoint server;
  std::string error;  // empty when server is usable
};

// The servers of the arguments and then of each list file, in that order.
// A server named twice is asked once, where it first appears.
struct Targets {
  std::vector<Target> targets;
  int duplicates = 0;
  int badEntries = 0;
};

Targets GatherTargets(const Settings& settings) {
  std::vector<ListEntry> entries;
  for (const std::string& server : settings.servers) entries.push_back({server, ""});
  for (const std::string& file : settings.files) {
    std::string error;
    if (!ReadServerList(file, &entries, &error)) throw InputError{error};
  }
  if (entries.empty())
    throw InputError{"no servers: name them as HOST:PORT arguments or in a list (-f FILE)"};
  Targets result;
  std::unordered_set<uint64_t> seen;
  seen.reserve(entries.size());
  for (ListEntry& entry : entries) {
    Target target{std::move(entry), {}, {}};
    if (!ParseEndpoint(target.entry.text, &target.server, &target.error,
                       static_cast<uint16_t>(settings.port))) {
      ++result.badEntries;
    } else if (!seen.insert(EndpointKey(target.server)).second) {
      ++result.duplicates;
      continue;
    }
    result.targets.push_back(std::move(target));
  }
  return result;
}

// The entry as written when it named the server by a name, else empty.
std::string NameOf(const Target& target) {
  const std::string& text = target.entry.text;
  const std::string host = text.substr(0, text.rfind(':'));
  return EndpointText(target.server).rfind(host + ":", 0) == 0 ? std::string() : text;
}

void OpenSocket(QuerySocket& socket, int maxInFlight) {
  std::string error;
  if (!socket.Open(&error, ReceiveBufferFor(maxInFlight))) throw RunError{error};
}

void PrintBadEntry(const Settings& settings, const Target& target) {
  WriteOutputLine(settings.json ? JsonLine(BadEntryJson(target.entry, target.error))
                                : BadEntryText(target.entry, target.error));
}

std::string Seconds(double milliseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", milliseconds / 1000);
  return text;
}

std::string Count(int count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// The closing line on stderr.
std::string Summary(size_t asked, const std::string& good, const std::string& failed, const Targets& targets,
                    int strays, double milliseconds) {
  std::string text = "korvane-query: " + std::to_string(asked) + " asked, " + good + ", " + failed;
  if (targets.badEntries > 0) text += ", " + Count(targets.badEntries, "bad entry", "bad entries");
  if (targets.duplicates > 0)
    text += ", " + Count(targets.duplicates, "duplicate", "duplicates") + " asked once";
  if (strays > 0)
    text += ", " + Count(strays, "late or stray datagram", "late or stray datagrams") + " ignored";
  return text + ", in " + Seconds(milliseconds);
}

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

constexpr size_t kNoExchange = static_cast<size_t>(-1);

// Asks every target and prints each result once it is final, as it comes
// or in the order of the list.
struct Survey {
  const Settings& settings;
  const Targets& targets;
  std::vector<Exchange> exchanges;
  std::vector<size_t> exchangeOfTarget;  // kNoExchange for a bad entry
  std::vector<bool> isFinal;             // per target
  size_t nextInOrder = 0;
  int good = 0;
  int failed = 0;
};

std::string ResultLine(const Survey& survey, const Exchange& exchange) {
  if (exchange.kind == AnswerKind::Status) {
    return survey.settings.json ? JsonLine(StatusJson(exchange)) : StatusText(exchange);
  }
  return survey.settings.json ? JsonLine(PlayerFoundJson(exchange)) : PlayerFoundText(exchange);
}

void PrintTarget(Survey& survey, size_t target) {
  const size_t index = survey.exchangeOfTarget[target];
  if (index == kNoExchange) {
    PrintBadEntry(survey.settings, survey.targets.targets[target]);
    return;
  }
  Exchange& exchange = survey.exchanges[index];
  WriteOutputLine(ResultLine(survey, exchange));
  Bytes().swap(exchange.answer);  // printed: its bytes are not needed again
}

void PrintFinalInOrder(Survey& survey) {
  while (survey.nextInOrder < survey.isFinal.size() && survey.isFinal[survey.nextInOrder]) {
    PrintTarget(survey, survey.nextInOrder++);
  }
}

void ShowSurveyProgress(const Survey& survey, bool force) {
  const size_t waiting = survey.exchanges.size() - static_cast<size_t>(survey.good) -
                         static_cast<size_t>(survey.failed - survey.targets.badEntries);
  ShowProgress("korvane-query: " + std::to_string(survey.good) + " answered, " +
                   std::to_string(survey.failed) + " failed, " + std::to_string(waiting) + " waiting",
               force);
}

// The deadline counts from the start of the run, name resolution included.
ExchangeTiming TimingOf(const Settings& settings) {
  int deadlineMs = 0;
  if (settings.deadlineSeconds > 0) {
    const double left = settings.deadlineSeconds * 1000 - MillisecondsSince(settings.startedAt);
    deadlineMs = left < 1 ? 1 : static_cast<int>(std::lround(left));
  }
  return ExchangeTiming{static_cast<int>(std::lround(settings.timeoutSeconds * 1000)), settings.retries,
                        settings.maxInFlight, deadlineMs};
}

// One exchange for each usable target; the target of each exchange comes
// back. Bad entries are final, and failed, from the start.
std::vector<size_t> MakeExchanges(Survey& survey, AnswerKind kind, const Bytes& request) {
  const std::vector<Target>& targets = survey.targets.targets;
  std::vector<size_t> targetOfExchange;
  survey.exchangeOfTarget.assign(targets.size(), kNoExchange);
  survey.isFinal.assign(targets.size(), false);
  for (size_t target = 0; target < targets.size(); ++target) {
    if (!targets[target].error.empty()) {
      survey.isFinal[target] = true;
      ++survey.failed;
      continue;
    }
    Exchange exchange;
    exchange.server = targets[target].server;
    exchange.request = request;
    exchange.kind = kind;
    exchange.entry = NameOf(targets[target]);
    survey.exchangeOfTarget[target] = survey.exchanges.size();
    targetOfExchange.push_back(target);
    survey.exchanges.push_back(std::move(exchange));
  }
  return targetOfExchange;
}

// What is final before anything is sent: the bad entries, at once or as
// far as the list's order allows.
void PrintFinalBeforeAsking(Survey& survey) {
  if (survey.settings.order == Order::Input) {
    PrintFinalInOrder(survey);
    return;
  }
  for (size_t target = 0; target < survey.isFinal.size(); ++target) {
    if (survey.exchangeOfTarget[target] == kNoExchange) PrintTarget(survey, target);
  }
}

void RecordFinished(Survey& survey, size_t index, size_t target) {
  survey.isFinal[target] = true;
  ++(survey.exchanges[index].answered ? survey.good : survey.failed);
  if (survey.settings.order == Order::Input) {
    PrintFinalInOrder(survey);
  } else {
    PrintTarget(survey, target);
  }
  ShowSurveyProgress(survey, false);
}

// Runs one kind of request against every target; the numbers of good
// answers and of failures (bad entries among them) come back in survey.
ExchangeTotals RunSurvey(Survey& survey, AnswerKind kind, const Bytes& request) {
  const std::vector<size_t> targetOfExchange = MakeExchanges(survey, kind, request);
  PrintFinalBeforeAsking(survey);
  QuerySocket socket;
  OpenSocket(socket, survey.settings.maxInFlight);
  ShowSurveyProgress(survey, true);
  const ExchangeTotals totals =
      RunExchanges(socket, survey.exchanges, TimingOf(survey.settings),
                   [&](size_t index) { RecordFinished(survey, index, targetOfExchange[index]); });
  ClearProgress();
  return totals;
}

// The survey's closing line: its good answers and its failures besides the
// bad entries, each count followed by its words.
void WriteSurveySummary(const Survey& survey, const ExchangeTotals& totals, const char* good,
                        const char* failed) {
  WriteErrorLine(Summary(survey.exchanges.size(), std::to_string(survey.good) + good,
                         std::to_string(survey.failed - survey.targets.badEntries) + failed, survey.targets,
                         totals.strayDatagrams, MillisecondsSince(survey.settings.startedAt)));
}

int RunStatus(const Settings& settings) {
  const Targets targets = GatherTargets(settings);
  Survey survey{settings, targets, {}, {}, {}, 0, 0, 0};
  const ExchangeTotals totals = RunSurvey(survey, AnswerKind::Status, EncodeStatusQuery());
  WriteSurveySummary(survey, totals, " answered", " failed");
  return survey.failed == 0 ? kAllAnswered : kSomeUnanswered;
}

// The player is looked for on every server; a server without the player
// stays silent, so only a found player or a broken entry decides the exit
// code.
int RunFind(const Settings& settings) {
  const Bytes request = EncodeFindPlayer(WireName(settings.name));
  const Targets targets = GatherTargets(settings);
  Survey survey{settings, targets, {}, {}, {}, 0, 0, 0};
  const ExchangeTotals totals = RunSurvey(survey, AnswerKind::PlayerFound, request);
  WriteSurveySummary(survey, totals, " have the player", " without it");
  return survey.good > 0 && targets.badEntries == 0 ? kAllAnswered : kSomeUnanswered;
}

// Texts are not answered: each is sent once to each server, never
// repeated, since every copy would be shown.
int SendToEach(const Settings& settings, const Targets& targets, const Bytes& datagram, const char* what) {
  QuerySocket socket;
  OpenSocket(socket, 1);
  int sent = 0;
  int failed = 0;
  for (const Target& target : targets.targets) {
    if (!target.error.empty()) {
      PrintBadEntry(settings, target);
      continue;
    }
    const bool ok = socket.Send(target.server, datagram);
    (ok ? sent : failed) += 1;
    const std::string entry = NameOf(target);
    WriteOutputLine(settings.json ? JsonLine(SentJson(target.server, entry, ok, datagram.size()))
                                  : SentText(target.server, entry, ok, datagram.size(), what));
  }
  WriteErrorLine(Summary(static_cast<size_t>(sent + failed), std::to_string(sent) + " sent",
                         std::to_string(failed) + " not sent", targets, 0,
                         MillisecondsSince(settings.startedAt)));
  return failed == 0 && targets.badEntries == 0 ? kAllAnswered : kSomeUnanswered;
}

int RunSay(const Settings& settings) {
  const Bytes datagram = EncodeShowText(WireText(settings.text), settings.ifEnabled);
  return SendToEach(settings, GatherTargets(settings), datagram,
                    settings.ifEnabled ? "the text, to be shown if messages are on" : "the text");
}

int RunTell(const Settings& settings) {
  const Bytes datagram = EncodeTextForPlayer(WireName(settings.name), WireText(settings.text));
  Settings one = settings;
  one.servers = {settings.server};
  one.files.clear();
  return SendToEach(one, GatherTargets(one), datagram, "the text for the player");
}

// A number of seconds that is finite, above 0 and at most most.
CLI::Validator FiniteSeconds(double most) {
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

void AddServerOptions(CLI::App* command, Settings& settings) {
  command
      ->add_option(
          "-f,--file", settings.files,
          "a list of servers, one a line (HOST:PORT, or HOST with --port; '#' comments); - for stdin")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  command->add_option("--port", settings.port, "the port of the servers named without one")
      ->check(CLI::Range(1, 65535));
}

// The subcommand that the first word not taken by an option names, when
// it is none of them.
std::string UnknownSubcommand(const CLI::App& app) {
  for (const std::string& word : app.remaining()) {
    if (!word.empty() && word[0] != '-') return word;
  }
  return std::string();
}

// HOST:PORT with a port of digits: what a server argument looks like, and
// what no name or text given alone is likely to be.
bool LooksLikeServer(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() || colon + 6 < text.size())
    return false;
  for (size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// find and say once took the server first (find SERVER NAME, say SERVER
// TEXT); scripts written so keep working: one server argument before a
// second argument that is no HOST:PORT is taken in that order.
void TakeServerFirstOrder(std::string& first, std::vector<std::string>& servers) {
  if (servers.size() != 1 || !LooksLikeServer(first) || servers[0].find(':') != std::string::npos) return;
  std::swap(first, servers[0]);
}

int Run(int argc, char** argv) {
  Settings settings;
  CLI::App app{"Asks game servers that run Korvane for their status and players, and sends them texts.",
               "korvane-query"};
  app.fallthrough();
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("korvane-query ") + KORVANE_VERSION);
  app.add_flag("--json", settings.json, "one JSON object per server and line");
  app.add_option("--timeout", settings.timeoutSeconds, "seconds to wait for each answer (default 1)")
      ->check(FiniteSeconds(60));
  app.add_option("--retries", settings.retries,
                 "tries after the first before a server counts as silent (default 2)")
      ->check(CLI::Range(0, 10));
  app.add_option("--max-in-flight", settings.maxInFlight,
                 "servers waited for at once (default " + std::to_string(kDefaultMaxInFlight) + ")")
      ->check(CLI::Range(1, 65536));
  app.add_option("--deadline", settings.deadlineSeconds,
                 "seconds for the whole run; servers still waiting then count as silent")
      ->check(FiniteSeconds(86400));
  app.add_option("--order", settings.order,
                 "arrival (default): each result when it is final; input: list order")
      ->transform(CLI::CheckedTransformer(
          std::map<std::string, Order>{{"arrival", Order::Arrival}, {"input", Order::Input}}));

  CLI::App* status = app.add_subcommand("status", "options, status and roster of each server");
  status->add_option("servers", settings.servers, "HOST:PORT of each server");
  AddServerOptions(status, settings);
  CLI::App* find = app.add_subcommand("find", "look a player up by name on each server (case-sensitive)");
  find->add_option("name", settings.name, "the player's name, at most 15 characters")->required();
  find->add_option("servers", settings.servers, "HOST:PORT of each server");
  AddServerOptions(find, settings);
  CLI::App* say = app.add_subcommand("say", "show a text on each server");
  say->add_option("text", settings.text, "at most 59 characters of ISO 8859-1")->required();
  say->add_option("servers", settings.servers, "HOST:PORT of each server");
  say->add_flag("--if-enabled", settings.ifEnabled, "show it only where extension messages are on");
  AddServerOptions(say, settings);
  CLI::App* tell = app.add_subcommand("tell", "show a text to one player of one server");
  tell->add_option("server", settings.server, "HOST:PORT")->required();
  tell->add_option("name", settings.name, "the player's name, at most 15 characters")->required();
  tell->add_option("text", settings.text, "at most 59 characters of ISO 8859-1")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& success) {
    return app.exit(success);  // --help, --version
  } catch (const CLI::ParseError& error) {
    const std::string unknown = app.get_subcommands().empty() ? UnknownSubcommand(app) : std::string();
    const std::string message = !unknown.empty() ? "unknown subcommand \"" + unknown +
                                                       "\": the subcommands are status, find, say and tell"
                                                 : error.what();
    WriteErrorLine("korvane-query: " + EscapeForTerminal(message) + " (--help lists the usage)");
    return kBadUsage;
  }
  if (find->parsed()) TakeServerFirstOrder(settings.name, settings.servers);
  if (say->parsed()) TakeServerFirstOrder(settings.text, settings.servers);
  try {
    if (status->parsed()) return RunStatus(settings);
    if (find->parsed()) return RunFind(settings);
    if (say->parsed()) return RunSay(settings);
    return RunTell(settings);
  } catch (const InputError& error) {
    WriteErrorLine("korvane-query: " + EscapeForTerminal(error.message));
    return kBadUsage;
  } catch (const RunError& error) {
    WriteErrorLine("korvane-query: " + EscapeForTerminal(error.message));
    return kSomeUnanswered;
  }
}

}  // namespace

int main(int argc, char** argv) {
  PrepareConsole();
  try {
    return Run(argc, argv);
  } catch (const std::exception& error) {
    WriteErrorLine(std::string("korvane-query: ") + EscapeForTerminal(error.what()));
    return kSomeUnanswered;
  }
}
