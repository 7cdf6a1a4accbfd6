// Survey results in the Prometheus text exposition format: for a node
// exporter's text-file collector (--format openmetrics) and for the
// exporter's /metrics and /probe. A server has at most nine series (up,
// round trip, players, five options, info), so that a list of thousands
// stays cheap to scrape and to keep; the numbers of its status record,
// whose meaning is the game's, are left to the JSON of status and watch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ServerState.h"

enum class MetricsDialect {
  // text/plain; version=0.0.4: what the exporter serves.
  Prometheus,
  // application/openmetrics-text 1.0, ended by "# EOF". Gauges are written
  // the same in both, and a Prometheus text parser (the text-file
  // collector's, promtool's) takes "# EOF" as a comment.
  OpenMetrics,
};

// What the program that asked says of itself.
struct MetricsSelf {
  double scrapeSeconds = 0;  // how long the answers took to gather
  bool hasErrorCounter = false;
  uint64_t scrapeErrors = 0;  // scrapes that could not ask every server of the list
};

std::string MetricsText(const std::vector<ServerState>& servers, const MetricsSelf& self,
                        MetricsDialect dialect);

// A label value between its quotes: backslash, quote and line feed escaped.
std::string EscapeLabelValue(const std::string& value);

inline constexpr const char* kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";
