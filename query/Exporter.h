// korvane-query exporter: an HTTP server for Prometheus and for people.
//   /metrics               the list's servers (Metrics.h), asked at most once per minimum interval
//   /probe?target=HOST:PORT one server, the multi-target pattern of probe exporters
//   /                      the status page (StatusPage.h)
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "ExporterState.h"
#include "HttpServer.h"
#include "ProbeAllow.h"
#include "QueryList.h"
#include "Survey.h"

struct ExporterSettings {
  std::string listen;  // ADDRESS:PORT
  ExporterOptions options;
  HttpLimits limits;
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
};

// The exporter's answer to one request, through reply (at once, or when
// the survey it waits for ends).
void ServeExporterRequest(const HttpRequest& request, ExporterServices& services, HttpReply reply);

// When the answer to a scrape is due: its X-Prometheus-Scrape-Timeout-Seconds
// less the offset (half the timeout when that leaves less than half), or
// max() when it sends no usable timeout.
SteadyClock::time_point ScrapeDeadline(const std::string& timeoutHeader, double offsetSeconds,
                                       SteadyClock::time_point now);

// Serves until a stop signal; exit code 0 then, 2 when it cannot listen.
int RunExporter(const std::vector<ListEntry>& entries, const SurveyPlan& plan,
                const ExporterSettings& settings);
