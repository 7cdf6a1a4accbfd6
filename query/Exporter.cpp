#include "Exporter.h"

#include <stdexcept>

#include "HttpCompression.h"
#include "Metrics.h"
#include "QueryConsole.h"
#include "ServerState.h"
#include "StatusPage.h"
#include "StopSignal.h"
#include "TextCodec.h"

namespace {

constexpr const char* kText = "text/plain; charset=utf-8";

HttpResponse Refused(int status, const std::string& why) {
  return HttpResponse{status, kText, why + "\n", {}};
}

// The longest a survey of one server may take, name included: its tries,
// and a little for the name.
std::chrono::steady_clock::duration ProbeTime(const SurveyPlan& plan) {
  return std::chrono::milliseconds(plan.timeoutMs * (plan.retries + 1) + 2000);
}

}  // namespace

HttpResponse ExporterResponse(const HttpRequest& request, ExporterState& state) {
  if (request.path == "/metrics") {
    return HttpResponse{200, kPrometheusContentType, state.List()->metrics, {}};
  }
  if (request.path == "/probe") {
    std::string target;
    if (!QueryParameter(request.query, "target", &target)) {
      return Refused(400, "give the server to probe once, as target=HOST:PORT");
    }
    if (!ValidProbeTarget(target)) {
      return Refused(400,
                     "target is not HOST:PORT (an IPv4 address or a DNS name, and a port from 1 to 65535)");
    }
    const ProbeView view = state.Probe(target);
    if (view.busy) {
      HttpResponse busy = Refused(503, "too many probes at once; try again");
      busy.headers.push_back({"Retry-After", "1"});
      return busy;
    }
    return HttpResponse{200,
                        kPrometheusContentType,
                        MetricsText({view.state}, {view.seconds, false, 0}, MetricsDialect::Prometheus),
                        {}};
  }
  if (request.path == "/") {
    const std::shared_ptr<const ListView> view = state.ListNow();
    HttpResponse page{200, "text/html; charset=utf-8", StatusPageHtml(view->rows, WallClock::now()), {}};
    // The page needs nothing but its own inline style.
    page.headers.push_back({"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"});
    page.headers.push_back({"Vary", "Accept-Encoding"});
    std::string compressed;
    if (AcceptsGzip(request.acceptEncoding) && GzipBody(page.body, &compressed)) {
      page.body = std::move(compressed);
      page.headers.push_back({"Content-Encoding", "gzip"});
    }
    return page;
  }
  return Refused(404, "not found: the exporter serves /, /metrics and /probe?target=HOST:PORT");
}

int RunExporter(const std::vector<ListEntry>& entries, const SurveyPlan& plan,
                const ExporterSettings& settings) {
  CatchStopSignals();
  SurveyPlan listPlan = plan;
  listPlan.deadline = std::chrono::steady_clock::time_point::max();
  listPlan.inListOrder = false;
  listPlan.progress = {};
  // List surveys run one at a time, so they can share what they learn.
  SurveyMemory memory;
  listPlan.memory = &memory;
  const AskListFunction askList = [&]() {
    std::vector<ServerState> states;
    std::vector<std::pair<size_t, ServerState>> byIndex;
    try {
      RunSurvey(entries, listPlan, [&](const ServerResult& result) {
        byIndex.emplace_back(result.index, StateFromResult(result));
      });
    } catch (const SurveyError& error) {
      throw std::runtime_error(error.message);
    }
    std::sort(byIndex.begin(), byIndex.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& entry : byIndex) states.push_back(std::move(entry.second));
    return states;
  };
  const AskOneFunction askOne = [&](const std::string& target) {
    SurveyPlan one = listPlan;
    one.memory = nullptr;
    one.defaultPort = 0;
    one.deadline = std::chrono::steady_clock::now() + ProbeTime(plan);
    const std::vector<ListEntry> entry = {{target, ""}};
    ServerState state;
    try {
      RunSurvey(entry, one, [&](const ServerResult& result) { state = StateFromResult(result); });
    } catch (const SurveyError& error) {
      throw std::runtime_error(error.message);
    }
    return state;
  };
  ExporterState state(askList, askOne, settings.options);
  std::vector<ServerState> listed;
  for (const ListEntry& entry : entries) {
    ServerState server;
    server.server = entry.text;
    listed.push_back(std::move(server));
  }
  state.SetListed(std::move(listed));
  HttpServer server([&](const HttpRequest& request) { return ExporterResponse(request, state); },
                    settings.limits);
  std::string error;
  if (!server.Listen(settings.listen, &error)) {
    WriteErrorLine("korvane-query: " + EscapeForTerminal(error));
    return 2;
  }
  WriteErrorLine("korvane-query: exporter on port " + std::to_string(server.Port()) + " (" +
                 EscapeForTerminal(settings.listen) + "), " + std::to_string(entries.size()) +
                 (entries.size() == 1 ? " list entry" : " list entries") +
                 "; /metrics, /probe?target=HOST:PORT, /");
  server.Run();
  return 0;
}
