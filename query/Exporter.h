// korvane-query exporter: an HTTP server for Prometheus and for people.
//   /metrics               the list's servers (Metrics.h), asked at most once per minimum interval
//   /probe?target=HOST:PORT one server, the multi-target pattern of probe exporters
//   /                      the status page (StatusPage.h)
//   /-/healthy, /-/ready   200 while it serves
// With a web configuration (WebConfig.h) it serves TLS and asks for basic
// authentication on every path; SIGHUP reads the list and the web
// configuration again, and keeps what it has when either is bad.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ExporterState.h"
#include "HttpServer.h"
#include "ProbeAllow.h"
#include "QueryList.h"
#include "SelfMetrics.h"
#include "Survey.h"

// The list again, for a reload; false, with the reason, when it cannot be read.
using ReadListFunction = std::function<bool(std::vector<ListEntry>* entries, std::string* error)>;

struct ExporterSettings {
  std::string listen;  // ADDRESS:PORT
  ExporterOptions options;
  HttpLimits limits;
  std::string version;        // of korvane_query_build_info
  std::string webConfigFile;  // empty: plain HTTP, no authentication
  ReadListFunction readList;  // none: SIGHUP keeps the list
  std::vector<Network> probeAllow;  // besides the list's servers
  bool probeAllowAny = false;
  // Taken from the scrape timeout a scraper sends, so that its answer
  // arrives before it gives up.
  double timeoutOffsetSeconds = 0.5;
};

// What the exporter's requests are answered from.
struct ExporterServices {
  ExporterState& state;
  const ProbeAllowList& allow;
  double timeoutOffsetSeconds = 0.5;
  const ExporterCounters* counters = nullptr;  // the exporter's own metrics on /metrics; none: the servers' only
  std::string version;                         // of korvane_query_build_info
};

// The exporter's answer to one request, through reply (at once, or when
// the survey it waits for ends).
void ServeExporterRequest(const HttpRequest& request, ExporterServices& services, HttpReply reply);

// When the answer to a scrape is due: its X-Prometheus-Scrape-Timeout-Seconds
// less the offset (half the timeout when that leaves less than half), or
// max() when it sends no usable timeout.
SteadyClock::time_point ScrapeDeadline(const std::string& timeoutHeader, double offsetSeconds,
                                       SteadyClock::time_point now);

// Whether this build can serve TLS and basic authentication (Linux: yes).
bool ExporterHasWebSecurity();

// Serves until a stop signal; exit code 0 then, 2 when it cannot listen
// or its web configuration cannot be used.
int RunExporter(const std::vector<ListEntry>& entries, const SurveyPlan& plan,
                const ExporterSettings& settings);
