#include "Exporter.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Metrics.h"
#include "QueryConsole.h"
#include "ServerState.h"
#include "StatusPage.h"
#include "StopSignal.h"
#include "TextCodec.h"
#include "WebConfig.h"

#if defined(KORVANE_WEB_SECURITY)
#include "BasicAuth.h"
#include "TlsContext.h"
#endif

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

#if defined(KORVANE_WEB_SECURITY)
// What the web configuration makes of the server: its TLS (null: plain)
// and its users (none: no authentication).
struct WebSetup {
  std::shared_ptr<TlsContext> tls;
  std::shared_ptr<BasicAuth> auth;
  size_t users = 0;
};
#else
struct BasicAuth {
  bool Allows(const std::string&) { return true; }
  static const char* Challenge() { return ""; }
};
struct WebSetup {
  std::shared_ptr<TlsContext> tls;
  std::shared_ptr<BasicAuth> auth;
  size_t users = 0;
};
#endif

bool LoadWebSetup(const std::string& path, WebSetup* setup, std::string* error) {
  *setup = WebSetup{};
  if (path.empty()) return true;
#if defined(KORVANE_WEB_SECURITY)
  WebConfig config;
  if (!ReadWebConfig(path, &config, error)) return false;
  if (config.HasTls()) {
    std::string why;
    setup->tls = MakeTlsContext(config.tls, &why);
    if (setup->tls == nullptr) {
      *error = "the web configuration " + path + ": " + why;
      return false;
    }
  }
  setup->users = config.users.size();
  if (!config.users.empty()) setup->auth = std::make_shared<BasicAuth>(std::move(config.users));
  return true;
#else
  *error = "--web.config.file: this Windows build has no TLS or basic authentication (OpenSSL and the bcrypt "
           "of the system's crypt are not built for it); serve it on the loopback address or behind a proxy";
  return false;
#endif
}

std::string DescribeWebSetup(const WebSetup& setup) {
  std::string text = setup.tls != nullptr ? "TLS" : "plain HTTP";
  if (setup.users > 0) text += ", basic authentication (" + std::to_string(setup.users) + (setup.users == 1 ? " user)" : " users)");
  return text;
}

double UnixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

bool ExporterHasWebSecurity() {
#if defined(KORVANE_WEB_SECURITY)
  return true;
#else
  return false;
#endif
}

HttpResponse ExporterResponse(const HttpRequest& request, ExporterState& state, const ExporterCounters* counters,
                              const std::string& version) {
  if (request.path == "/metrics") {
    std::string text = state.List()->metrics;
    if (counters != nullptr) text += counters->Text(version, MetricsDialect::Prometheus);
    return HttpResponse{200, kPrometheusContentType, std::move(text), {}};
  }
  // Whether it serves, and is ready to: it asks nobody for either.
  if (request.path == "/-/healthy") return HttpResponse{200, kText, "korvane-query exporter is healthy.\n", {}};
  if (request.path == "/-/ready") return HttpResponse{200, kText, "korvane-query exporter is ready.\n", {}};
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
    const std::shared_ptr<const ListView> view = state.List();
    HttpResponse page{200, "text/html; charset=utf-8", StatusPageHtml(view->rows, WallClock::now()), {}};
    // The page needs nothing but its own inline style.
    page.headers.push_back({"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"});
    return page;
  }
  return Refused(404, "not found: the exporter serves /, /metrics, /probe?target=HOST:PORT, /-/healthy and /-/ready");
}

int RunExporter(const std::vector<ListEntry>& firstEntries, const SurveyPlan& plan,
                const ExporterSettings& settings) {
  CatchStopSignals();
  WebSetup web;
  std::string refused;
  if (!LoadWebSetup(settings.webConfigFile, &web, &refused)) {
    WriteErrorLine("korvane-query: " + EscapeForTerminal(refused));
    return 2;
  }
  ExporterCounters counters;
  // The list and the users as a reload leaves them; each survey and each
  // request takes the ones current when it starts.
  std::mutex currentLock;
  auto entries = std::make_shared<const std::vector<ListEntry>>(firstEntries);
  std::shared_ptr<BasicAuth> auth = web.auth;
  SurveyPlan listPlan = plan;
  listPlan.deadline = std::chrono::steady_clock::time_point::max();
  listPlan.inListOrder = false;
  listPlan.progress = {};
  // List surveys run one at a time, so they can share what they learn.
  SurveyMemory memory;
  listPlan.memory = &memory;
  const AskListFunction askList = [&]() {
    std::shared_ptr<const std::vector<ListEntry>> list;
    {
      std::lock_guard<std::mutex> guard(currentLock);
      list = entries;
    }
    counters.Surveyed();
    std::vector<ServerState> states;
    std::vector<std::pair<size_t, ServerState>> byIndex;
    try {
      RunSurvey(*list, listPlan, [&](const ServerResult& result) {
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
      counters.Probed(false);
      throw std::runtime_error(error.message);
    }
    counters.Probed(state.up);
    return state;
  };
  ExporterState state(askList, askOne, settings.options);
  HttpServer server(
      [&](const HttpRequest& request) {
        std::shared_ptr<BasicAuth> users;
        {
          std::lock_guard<std::mutex> guard(currentLock);
          users = auth;
        }
        if (users != nullptr && !users->Allows(request.authorization)) {
          HttpResponse challenge = Refused(401, "authentication required");
          challenge.headers.push_back({"WWW-Authenticate", BasicAuth::Challenge()});
          return challenge;
        }
        return ExporterResponse(request, state, &counters, settings.version);
      },
      settings.limits);
  server.OnAnswer([&](const std::string& path, int status) { counters.Answered(path, status); });
  server.UseTls(web.tls);
  if (!server.Listen(settings.listen, &refused)) {
    WriteErrorLine("korvane-query: " + EscapeForTerminal(refused));
    return 2;
  }
  // SIGHUP: the list and the web configuration again, both or neither.
  const auto reload = [&] {
    std::vector<ListEntry> list;
    WebSetup fresh;
    std::string why;
    bool ok = true;
    if (settings.readList) ok = settings.readList(&list, &why);
    if (ok) ok = LoadWebSetup(settings.webConfigFile, &fresh, &why);
    counters.Reloaded(ok, UnixNow());
    if (!ok) {
      WriteErrorLine("korvane-query: reload refused, the list and the web configuration in use are kept: " +
                     EscapeForTerminal(why));
      return;
    }
    size_t count = 0;
    {
      std::lock_guard<std::mutex> guard(currentLock);
      if (settings.readList) entries = std::make_shared<const std::vector<ListEntry>>(std::move(list));
      count = entries->size();
      auth = fresh.auth;
    }
    server.UseTls(fresh.tls);
    state.ExpireList();
    WriteErrorLine("korvane-query: reloaded: " + std::to_string(count) + (count == 1 ? " list entry, " : " list entries, ") +
                   DescribeWebSetup(fresh));
  };
  CatchReloadSignal();
  std::atomic<bool> served{false};
  std::thread reloader([&] {
    while (!served) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (TakeReloadRequest()) reload();
    }
  });
  WriteErrorLine("korvane-query: exporter on port " + std::to_string(server.Port()) + " (" +
                 EscapeForTerminal(settings.listen) + ", " + DescribeWebSetup(web) + "), " +
                 std::to_string(firstEntries.size()) + (firstEntries.size() == 1 ? " list entry" : " list entries") +
                 "; /metrics, /probe?target=HOST:PORT, /");
  server.Run();
  served = true;
  reloader.join();
  return 0;
}
