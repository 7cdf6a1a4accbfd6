/*
 * Writes the exporter's own metrics as text: its build, what it has counted since its start, and
 * on Linux figures about its process, read afresh from /proc for each text. ExporterCounters
 * gathers events as they happen, and Text joins the three parts. The map of answers and the state
 * of the last reload share one mutex, while the survey and probe counters are atomics that need no
 * lock. Family writes the head of a metric and One a whole metric with a single unlabelled sample.
 */
#include "SelfMetrics.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#if defined(__linux__)
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

// Seconds to the millisecond: a Unix time keeps its fraction.
std::string Seconds(double value) {
  // Fixed notation avoids an exponent: 1735203600.5 becomes 1735203600.500.
  char text[40];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

// HELP and TYPE; OpenMetrics names a counter's family without _total.
std::string Family(const std::string& name, const char* type, const char* help, MetricsDialect dialect) {
  std::string family = name;
  if (dialect == MetricsDialect::OpenMetrics && std::strcmp(type, "counter") == 0) {
    // Six is the length of "_total". The cut does not look at what it removes, so every counter
    // passed here must have a name with that ending: process_cpu_seconds_total gives the family
    // process_cpu_seconds.
    family = name.substr(0, name.size() - 6);
  }
  return "# HELP " + family + " " + help + "\n# TYPE " + family + " " + type + "\n";
}

// The sample line keeps the full name in both dialects, even where Family shortens it in the lines
// above.
std::string One(const std::string& name, const char* type, const char* help, const std::string& value,
                MetricsDialect dialect) {
  return Family(name, type, help, dialect) + name + " " + value + "\n";
}

double UnixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const char* OsName() {
#if defined(_WIN32)
  return "windows";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

// In the words Prometheus's own exporters use for the machine.
const char* ArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

// Clang also defines __GNUC__, so it has to be asked for first.
std::string CompilerName() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "unknown";
#endif
}

}  // namespace

// The match is exact, so "/metrics/" counts as "other". The result points to a literal and stays
// valid after path is gone.
const char* HandlerOfPath(const std::string& path) {
  static const char* const kHandlers[] = {"/metrics", "/probe", "/", "/-/healthy", "/-/ready"};
  for (const char* handler : kHandlers) {
    if (path == handler) return handler;
  }
  return "other";
}

// Until the first reload, the metrics show a successful load at the time of construction.
ExporterCounters::ExporterCounters() : lastGoodLoad_(UnixNow()) {}

void ExporterCounters::Answered(const std::string& path, int status) {
  std::lock_guard<std::mutex> guard(lock_);
  // The first answer for a pair creates its count at zero. With six possible handler names, the
  // map grows only with the status codes in use.
  ++answers_[{HandlerOfPath(path), status}];
}

void ExporterCounters::Reloaded(bool ok, double unixSeconds) {
  std::lock_guard<std::mutex> guard(lock_);
  reloadOk_ = ok;
  // A refused reload leaves the time alone, so the two gauges together tell that the last attempt
  // failed and when the last good load was.
  if (ok) lastGoodLoad_ = unixSeconds;
}

std::string ExporterCounters::Text(const std::string& version, MetricsDialect dialect) const {
  std::string text = BuildInfoText(version, dialect);
  // Held until the return, through ProcessMetricsText as well, so Answered and Reloaded wait
  // meanwhile. Nothing called from here may take lock_ again.
  std::lock_guard<std::mutex> guard(lock_);
  // The head is written once for all the labelled samples that follow; before the first answer it
  // stands alone.
  text += Family("korvane_query_http_requests_total", "counter",
                 "HTTP requests answered, by handler (other for any other path) and status code.", dialect);
  for (const auto& answer : answers_) {
    text += "korvane_query_http_requests_total{handler=\"" + EscapeLabelValue(answer.first.first) + "\",code=\"" +
            std::to_string(answer.first.second) + "\"} " + std::to_string(answer.second) + "\n";
  }
  text += One("korvane_query_surveys_total", "counter", "Surveys of the list (each asks every server of it).",
              std::to_string(surveys_.load()), dialect);
  text += One("korvane_query_probes_total", "counter", "Probes that asked their server (cached answers not counted).",
              std::to_string(probes_.load()), dialect);
  text += One("korvane_query_probe_failures_total", "counter",
              "Probes whose server did not answer, or answered badly.", std::to_string(probeFailures_.load()),
              dialect);
  text += One("korvane_query_config_last_reload_successful", "gauge",
              "Whether the last reload of the list and the web configuration (SIGHUP) took (1) or was refused (0).",
              reloadOk_ ? "1" : "0", dialect);
  text += One("korvane_query_config_last_reload_success_timestamp_seconds", "gauge",
              "When the list and the web configuration were last loaded whole, in Unix seconds.",
              Seconds(lastGoodLoad_), dialect);
  return text + ProcessMetricsText(dialect);
}

// The facts are in the labels, so the value is a constant 1. Version and compiler are free text
// and get escaped; os and arch come from fixed words.
std::string BuildInfoText(const std::string& version, MetricsDialect dialect) {
  return Family("korvane_query_build_info", "gauge",
                "The build of korvane-query serving these metrics, as labels; always 1.", dialect) +
         "korvane_query_build_info{version=\"" + EscapeLabelValue(version) + "\",compiler=\"" +
         EscapeLabelValue(CompilerName()) + "\",os=\"" + OsName() + "\",arch=\"" + ArchName() + "\"} 1\n";
}

#if defined(__linux__)

namespace {

// Drops the fraction, where std::to_string of the double itself would print 4096.000000.
std::string Integer(double value) { return std::to_string(static_cast<unsigned long long>(value)); }

// The fields of /proc/self/stat after the program's name, from field 3 on.
std::vector<std::string> OwnStatFields() {
  std::ifstream file("/proc/self/stat");
  std::string line;
  std::getline(file, line);
  // The name stands in parentheses and may itself hold spaces or a ')', so only the last ')'
  // surely ends it. From "12 (a) b) S 1" the fields are S and 1.
  const size_t close = line.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// The machine's boot, in Unix seconds; 0 when /proc/stat does not say.
double BootTime() {
  std::ifstream file("/proc/stat");
  for (std::string line; std::getline(file, line);) {
    if (line.compare(0, 6, "btime ") == 0) return std::strtod(line.c_str() + 6, nullptr);
  }
  return 0;
}

// Returns -1 when the directory cannot be opened, and the caller then leaves the metric out.
int OpenDescriptors() {
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(directory)) {
    // Skips "." and "..". With 0, 1 and 2 open, the loop counts four, as opendir holds a
    // descriptor too.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(directory);
  return count - 1;  // the directory's own
}

}  // namespace

std::string ProcessMetricsText(MetricsDialect dialect) {
  const std::vector<std::string> fields = OwnStatFields();
  // Fields 14 and 15 (utime, stime), 22 (starttime), 23 (vsize), 24 (rss),
  // counted from 1 with the pid and the name as the first two.
  if (fields.size() < 22) return std::string();
  // The list starts at field 3, so field 14 is at index 11 and field 24 at index 21. That is why
  // at least 22 entries are required above.
  const auto field = [&](int number) { return std::strtod(fields[static_cast<size_t>(number - 3)].c_str(), nullptr); };
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  std::string text;
  text += One("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
              Seconds((field(14) + field(15)) / ticks), dialect);
  const double boot = BootTime();
  // Field 22 counts ticks since the boot. Without the boot time the sum would be a moment near
  // 1970, so the metric is left out.
  if (boot > 0) {
    text += One("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
                Seconds(boot + field(22) / ticks), dialect);
  }
  text += One("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", Integer(field(23)), dialect);
  // Field 24 counts pages, field 23 bytes: 25 pages of 4096 bytes are 102400.
  text += One("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", Integer(field(24) * page),
              dialect);
  const int open = OpenDescriptors();
  if (open >= 0) {
    text += One("process_open_fds", "gauge", "Number of open file descriptors.", std::to_string(open), dialect);
  }
  rlimit limit{};
  // An unlimited process has no number to show, so it gets no process_max_fds.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    text += One("process_max_fds", "gauge", "Maximum number of open file descriptors.",
                std::to_string(static_cast<unsigned long long>(limit.rlim_cur)), dialect);
  }
  return text;
}

#else

std::string ProcessMetricsText(MetricsDialect) { return std::string(); }

#endif
