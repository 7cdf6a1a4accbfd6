// korvane-query-bench: runs korvane-query against korvane-farm and prints,
// for each farm size and scenario, how many answerable servers answered,
// the wall time and the tool's peak memory (its own maximum resident set,
// from wait4). With --require-all it fails when an answerable server went
// unanswered, a silent one was reported answered, a server that answers
// every request at once needed a second try (its answer was lost), or a
// forged answer was taken for a server's. The scenario "nobody" runs a
// find of a player no server has on a farm that answers at once.
// Without --servers: 1,000 and 5,000 servers in every scenario, a find of
// nobody on 5,000, the mixed scenario at 20,000 and 100,000, and 5,000
// servers that predate validation all answering at once, with the ratio
// of their time to that of the 5,000 validating ones (at most 1).
//
// With --floor, a program that does the least socket work of asking the
// farm's servers (tests/winebench/WinsockFloor.cpp) runs against a fresh
// farm of the same seed after each run of the tool, and the ratio of the
// tool's time to the floor's is printed; --runner runs both through a
// program (wine, for the Windows build).
//
//   korvane-query-bench --query PROGRAM --farm PROGRAM [--servers 1000,5000]
//       [--scenarios all,spread,mixed,nobody] [--seed S] [--validation legacy|validating]
//       [--hostile K] [--players P] [--require-all] [--retries-allowed]
//       [--runner PROGRAM] [--floor PROGRAM] [-- TOOL OPTIONS...]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Settings {
  std::string query;
  std::string farm;
  std::vector<int> sizes = {1000, 5000};
  std::vector<std::string> scenarios = {"all", "spread", "mixed"};
  bool defaultRuns = true;  // no --servers and no --scenarios
  unsigned seed = 13;
  std::string validation = "validating";
  std::string hostile = "0";
  std::string players = "0";
  bool requireAll = false;
  bool retriesAllowed = false;  // a prompt server answered only on a retry is no failure
  std::vector<std::string> toolOptions;
  std::string runner;  // runs the tool and the floor, when not empty
  std::string floor;
};

struct Outcome {
  int answerable = 0;
  int answered = 0;        // answerable servers that answered
  int silentAnswered = 0;  // silent servers reported answered
  int promptRetried = 0;   // prompt servers answered only after a retry: a datagram was lost
  int forged = 0;          // answers taken that a hostile server forged
  int lines = 0;
  double wallSeconds = 0;
  long peakKilobytes = 0;
  int exitCode = -1;
};

// Splits at commas and drops empty parts: "1000,,5000" gives "1000" and "5000", and an empty text
// gives an empty vector.
std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  for (std::string part; std::getline(stream, part, ',');) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

bool ParseSettings(int argc, char** argv, Settings* settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--") {
      for (++i; i < argc; ++i) settings->toolOptions.push_back(argv[i]);
      break;
    }
    if (key == "--require-all") {
      settings->requireAll = true;
      continue;
    }
    if (key == "--retries-allowed") {
      settings->retriesAllowed = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (key == "--query") {
      settings->query = value;
    } else if (key == "--farm") {
      settings->farm = value;
    } else if (key == "--servers") {
      settings->sizes.clear();
      settings->defaultRuns = false;
      for (const std::string& size : SplitCommas(value)) settings->sizes.push_back(std::atoi(size.c_str()));
    } else if (key == "--scenarios") {
      settings->scenarios = SplitCommas(value);
      settings->defaultRuns = false;
    } else if (key == "--validation") {
      settings->validation = value;
    } else if (key == "--hostile") {
      settings->hostile = value;
    } else if (key == "--players") {
      settings->players = value;
    } else if (key == "--runner") {
      settings->runner = value;
    } else if (key == "--floor") {
      settings->floor = value;
    } else if (key == "--seed") {
      settings->seed = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
    } else {
      return false;
    }
  }
  return !settings->query.empty() && !settings->farm.empty();
}

// Builds the null-terminated array that execv expects. The pointers lead into the caller's
// strings, so that vector must outlive the result and stay unchanged; the non-const reference also
// keeps temporaries out.
std::vector<char*> ArgumentVector(std::vector<std::string>& arguments) {
  std::vector<char*> vector;
  for (std::string& argument : arguments) vector.push_back(argument.data());
  vector.push_back(nullptr);
  return vector;
}

// Starts the farm and waits for its "ready"; its pid, or -1.
pid_t StartFarm(const Settings& settings, int size, const std::string& scenario, const std::string& validation,
                const std::string& list) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(ready[1], STDOUT_FILENO);
    close(ready[0]);
    std::vector<std::string> arguments = {
        settings.farm, "--servers",    std::to_string(size),          "--scenario",          scenario,
        "--seed",      std::to_string(settings.seed), "--list", list, "--validation", validation,
        "--hostile",   settings.hostile, "--players", settings.players};
    execv(settings.farm.c_str(), ArgumentVector(arguments).data());
    _exit(127);
  }
  close(ready[1]);
  char word[16] = {};
  const ssize_t count = read(ready[0], word, sizeof word - 1);
  close(ready[0]);
  if (count <= 0 || std::string(word).rfind("ready", 0) != 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// Servers of the farm's list by "127.0.0.1:PORT", with their behaviour.
std::map<std::string, std::string> ReadBehaviours(const std::string& list) {
  std::map<std::string, std::string> behaviours;
  std::ifstream file(list);
  for (std::string line; std::getline(file, line);) {
    const size_t hash = line.find('#');
    // Lines without a '#' and pure comment lines name no server.
    if (line.empty() || hash == 0 || hash == std::string::npos) continue;
    const std::string server = line.substr(0, line.find(' '));
    behaviours[server] = line.substr(hash + 2);
  }
  return behaviours;
}

// The program's arguments, through the runner when there is one.
std::vector<std::string> Command(const Settings& settings, const std::string& program) {
  if (settings.runner.empty()) return {program};
  return {settings.runner, program};
}

Outcome RunTool(const Settings& settings, const std::string& list, const std::string& output, bool nobody) {
  Outcome outcome;
  std::vector<std::string> arguments = Command(settings, settings.query);
  arguments.push_back("--json");
  arguments.insert(arguments.end(), settings.toolOptions.begin(), settings.toolOptions.end());
  if (nobody) {
    arguments.insert(arguments.end(), {"find", "Nobody", "-f", list});
  } else {
    arguments.insert(arguments.end(), {"status", "-f", list});
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = open("/dev/null", O_WRONLY);
    dup2(out, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execv(arguments[0].c_str(), ArgumentVector(arguments).data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  outcome.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  outcome.peakKilobytes = usage.ru_maxrss;
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

// The floor program against the list: its wall time, or a negative one.
double RunFloor(const Settings& settings, const std::string& list) {
  std::vector<std::string> arguments = Command(settings, settings.floor);
  arguments.push_back(list);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execv(arguments[0].c_str(), ArgumentVector(arguments).data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void CountAnswers(const std::string& output, const std::map<std::string, std::string>& behaviours, bool hostile,
                  Outcome* outcome) {
  for (const auto& [server, behaviour] : behaviours) outcome->answerable += behaviour != "silent";
  std::ifstream file(output);
  for (std::string line; std::getline(file, line);) {
    ++outcome->lines;
    const nlohmann::json result = nlohmann::json::parse(line, nullptr, false);
    if (result.is_discarded() || !result.value("answered", false)) continue;
    if (result.contains("status") && result["status"].value("text_0", "") == "forged") {
      ++outcome->forged;
      continue;
    }
    const auto found = behaviours.find(result.value("server", ""));
    if (found == behaviours.end()) continue;
    if (found->second == "silent") {
      ++outcome->silentAnswered;
    } else {
      ++outcome->answered;
    }
    // A hostile server's flood may cost an honest server a try; only its
    // answer counts then.
    if (found->second == "prompt" && result.value("attempts", 0) != 1 && !hostile) ++outcome->promptRetried;
  }
}

bool Measure(const Settings& settings, int size, const std::string& scenario, const std::string& validation,
             const std::string& directory, double* wallSeconds) {
  const std::string list = directory + "/list-" + scenario + "-" + std::to_string(size) + ".txt";
  const std::string output = directory + "/out-" + scenario + "-" + std::to_string(size) + ".json";
  const bool nobody = scenario == "nobody";
  const pid_t farm = StartFarm(settings, size, nobody ? "all" : scenario, validation, list);
  if (farm < 0) {
    std::printf("%6d  %-7s  the farm did not start\n", size, scenario.c_str());
    return false;
  }
  Outcome outcome = RunTool(settings, list, output, nobody);
  kill(farm, SIGTERM);
  waitpid(farm, nullptr, 0);
  double floorSeconds = -1;
  if (!settings.floor.empty() && !nobody) {
    const pid_t again = StartFarm(settings, size, scenario, validation, list + ".floor");
    if (again >= 0) {
      floorSeconds = RunFloor(settings, list + ".floor");
      kill(again, SIGTERM);
      waitpid(again, nullptr, 0);
    }
    unlink((list + ".floor").c_str());
  }
  std::map<std::string, std::string> behaviours = ReadBehaviours(list);
  if (nobody) {
    for (auto& server : behaviours) server.second = "silent";  // nobody has the player
  }
  CountAnswers(output, behaviours, settings.hostile != "0" || settings.retriesAllowed, &outcome);
  *wallSeconds = outcome.wallSeconds;
  std::printf("%6d  %-7s  %5d / %-5d  %6.2f s  %6.1f MB  exit %d%s\n", size, scenario.c_str(), outcome.answered,
              outcome.answerable, outcome.wallSeconds, static_cast<double>(outcome.peakKilobytes) / 1024,
              outcome.exitCode, validation == settings.validation ? "" : ("  (" + validation + ")").c_str());
  if (floorSeconds > 0) {
    std::printf("        the floor (the same servers' least socket work): %.2f s, the tool over it %.2f\n",
                floorSeconds, outcome.wallSeconds / floorSeconds);
  }
  std::fflush(stdout);
  unlink(list.c_str());
  unlink(output.c_str());
  const bool whole = outcome.answered == outcome.answerable && outcome.silentAnswered == 0 &&
                     outcome.promptRetried == 0 && outcome.forged == 0 && outcome.lines == size;
  if (!whole) {
    std::printf(
        "        %d answerable unanswered, %d silent answered, %d prompt ones retried, %d forged answers "
        "taken, %d lines for %d servers\n",
        outcome.answerable - outcome.answered, outcome.silentAnswered, outcome.promptRetried, outcome.forged,
        outcome.lines, size);
  }
  return whole;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!ParseSettings(argc, argv, &settings)) {
    std::fprintf(stderr,
                 "usage: korvane-query-bench --query PROGRAM --farm PROGRAM [--servers 1000,5000] "
                 "[--scenarios all,spread,mixed] [--seed S] [--validation legacy|validating] [--hostile K] "
                 "[--players P] [--require-all] [-- TOOL OPTIONS...]\n");
    return 2;
  }
  char directory[] = "/tmp/korvane-query-bench-XXXXXX";
  if (mkdtemp(directory) == nullptr) return 1;
  std::printf("servers scenario answered/answerable  wall      peak memory\n");
  bool whole = true;
  struct Run {
    int size;
    std::string scenario;
    std::string validation;
  };
  std::vector<Run> runs;
  for (int size : settings.sizes) {
    for (const std::string& scenario : settings.scenarios) runs.push_back({size, scenario, settings.validation});
  }
  const bool compareLegacy = settings.defaultRuns && settings.validation == "validating";
  // The larger runs last: a child's peak memory counts what it shared with
  // this program before it became the tool, and this program grows with
  // the lists it reads.
  if (settings.defaultRuns) {
    if (compareLegacy) runs.push_back({5000, "all", "legacy"});
    runs.push_back({5000, "nobody", settings.validation});
    runs.push_back({20000, "mixed", settings.validation});
    runs.push_back({100000, "mixed", settings.validation});
  }
  std::map<std::string, double> allAtOnce;  // 5,000 that all answer at once, by validation
  for (const Run& run : runs) {
    double wall = 0;
    whole = Measure(settings, run.size, run.scenario, run.validation, directory, &wall) && whole;
    if (run.size == 5000 && run.scenario == "all") allAtOnce[run.validation] = wall;
  }
  if (compareLegacy && allAtOnce.count("legacy") != 0 && allAtOnce.count("validating") != 0) {
    std::printf("5,000 all at once, servers that predate validation over validating ones: %.2f / %.2f s = %.2f"
                " (at most 1)\n",
                allAtOnce["legacy"], allAtOnce["validating"], allAtOnce["legacy"] / allAtOnce["validating"]);
  }
  rmdir(directory);
  return settings.requireAll && !whole ? 1 : 0;
}
