// What the exporter says of itself on /metrics, as Prometheus's exporters
// do: its build (korvane_query_build_info), what it has done since it
// started (requests by handler and code, list surveys, probes, reloads),
// and on Linux the process_* metrics of its process.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "Metrics.h"

// The handlers that requests are counted by: a path outside them is
// "other", so that no request adds a series.
const char* HandlerOfPath(const std::string& path);

class ExporterCounters {
 public:
  ExporterCounters();  // its configuration counts as loaded now
  void Answered(const std::string& path, int status);
  void Surveyed() { ++surveys_; }
  void Probed(bool up) {
    ++probes_;
    if (!up) ++probeFailures_;
  }
  // A reload of the list and the web configuration, at unixSeconds.
  void Reloaded(bool ok, double unixSeconds);

  // The counters and the build, then the process (Linux), in the dialect's
  // form; no "# EOF".
  std::string Text(const std::string& version, MetricsDialect dialect) const;

 private:
  mutable std::mutex lock_;
  std::map<std::pair<std::string, int>, uint64_t> answers_;  // by handler and status
  std::atomic<uint64_t> surveys_{0};
  std::atomic<uint64_t> probes_{0};
  std::atomic<uint64_t> probeFailures_{0};
  bool reloadOk_ = true;
  double lastGoodLoad_ = 0;  // the start, then each good reload
};

// The build's labels: version, compiler, os, arch.
std::string BuildInfoText(const std::string& version, MetricsDialect dialect);

// process_cpu_seconds_total, process_start_time_seconds,
// process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds and process_max_fds of this process, from /proc; empty
// elsewhere.
std::string ProcessMetricsText(MetricsDialect dialect);
