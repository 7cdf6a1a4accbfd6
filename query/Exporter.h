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
#include "QueryList.h"
#include "Survey.h"

struct ExporterSettings {
  std::string listen;  // ADDRESS:PORT
  ExporterOptions options;
  HttpLimits limits;
};

// The exporter's answer to one request.
HttpResponse ExporterResponse(const HttpRequest& request, ExporterState& state);

// Serves until a stop signal; exit code 0 then, 2 when it cannot listen.
int RunExporter(const std::vector<ListEntry>& entries, const SurveyPlan& plan,
                const ExporterSettings& settings);
