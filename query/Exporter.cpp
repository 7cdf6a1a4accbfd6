/*
 * Answers HTTP requests about game-style server lists and single servers by running surveys and
 * turning their results into metrics or a page. RunExporter ties together the survey callbacks,
 * the shared ExporterState, the HTTP server and a reload thread; each request passes
 * authentication and then ServeExporterRequest, which routes it by path. The list, the allow list
 * and the users are shared pointers behind one mutex, so a reload swaps them while work under way
 * keeps the ones it took. On shutdown the server stops first, then the reload thread is joined and
 * the state drained, before the locals the callbacks refer to are destroyed.
 */
#include "Exporter.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "ExporterLog.h"
#include "HttpCompression.h"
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
#else
// The Windows build has no authentication: nothing is ever asked of it.
enum class AuthVerdict { Allowed, Refused, Busy };
// Offers the same calls as the real class so that the handler in RunExporter needs no second form.
// LoadWebSetup creates none in this build, so the handler sees a null pointer and skips Check.
struct BasicAuth {
  AuthVerdict Check(const std::string&) { return AuthVerdict::Allowed; }
  static const char* Challenge() { return ""; }
};
#endif

namespace {

constexpr const char* kText = "text/plain; charset=utf-8";

// The newline is added here, so callers pass a reason without one. The header list starts empty
// and callers append to it.
HttpResponse Refused(int status, const std::string& why) {
  return HttpResponse{status, kText, why + "\n", {}};
}

// The longest a survey of one server may take, name included: its tries,
// and a little for the name.
std::chrono::steady_clock::duration ProbeTime(const SurveyPlan& plan) {
  // The first try comes on top of the retries: with timeoutMs 1000 and 2 retries this is 1000 * 3
  // + 2000 = 5000 ms.
  return std::chrono::milliseconds(plan.timeoutMs * (plan.retries + 1) + 2000);
}

constexpr const char* kNotAllowed =
    "which is neither a server of the exporter's list nor in a network that --probe-allow allows";

HttpResponse ProbeResponse(const ProbeView& view) {
  switch (view.verdict) {
    case ProbeVerdict::Answered:
      return HttpResponse{200, kPrometheusContentType, view.metrics, {}};
    case ProbeVerdict::Busy: {
      HttpResponse busy = Refused(503, view.why + "; try again");
      busy.headers.push_back({"Retry-After", "1"});
      return busy;
    }
    case ProbeVerdict::TooManyNew: {
      HttpResponse many = Refused(429, view.why + "; try again");
      many.headers.push_back({"Retry-After", "1"});
      return many;
    }
    // Leaves the switch for the 403 below, where view.why has to read on from the word "target".
    case ProbeVerdict::Refused:
      break;
  }
  return Refused(403, "target " + view.why);
}

// A result as the exporter keeps it; a server still silent when the
// scrape's time ran out says so.
ServerState StateWithin(const ServerResult& result, SteadyClock::time_point deadline) {
  ServerState state = StateFromResult(result);
  // A survey may end slightly before its deadline, so 20 ms of slack count as running out: ending
  // 15 ms early gets the suffix, 30 ms early does not. A deadline of max() means there was no
  // limit to run out of.
  if (!state.up && result.outcome == ServerOutcome::NoAnswer && deadline != SteadyClock::time_point::max() &&
      SteadyClock::now() + std::chrono::milliseconds(20) >= deadline) {
    state.error += " before the scrape's time ran out";
  }
  return state;
}

// The reply, logged (at debug) with the request's status and time.
HttpReply LoggedReply(const HttpRequest& request, HttpReply reply) {
  // With debug off the reply goes back unwrapped, so a request pays for neither the clock nor the
  // copies below.
  if (!Logs(LogLevel::Debug)) return reply;
  const SteadyClock::time_point start = SteadyClock::now();
  // Path and client are copied because the reply may come after the handler has returned, when a
  // survey ends. The measured time therefore includes the wait for that survey.
  return [reply = std::move(reply), start, path = request.path, client = request.client](HttpResponse response) {
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    Log(LogLevel::Debug, "request",
        {{"path", path}, {"status", std::to_string(response.status)}, {"seconds", text}, {"client", client}});
    reply(std::move(response));
  };
}

// What the web configuration makes of the server: its TLS (null: plain)
// and its users (null: no authentication).
struct WebSetup {
  std::shared_ptr<TlsContext> tls;
  std::shared_ptr<BasicAuth> auth;
  // Kept apart from auth, which does not give the number back; WebFields reads it for the log.
  size_t users = 0;
};

// Clears setup first, and a failure leaves it without TLS and without users. That looks the same
// as a plain, open server, so callers must act on the result before they use setup.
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
  // Counted before the next line moves the users out of config.
  setup->users = config.users.size();
  if (!config.users.empty()) setup->auth = std::make_shared<BasicAuth>(std::move(config.users));
  return true;
#else
  *error = "--web.config.file: this Windows build has no TLS or basic authentication (OpenSSL and the bcrypt "
           "of the system's crypt are not built for it); serve it on the loopback address or behind a proxy";
  return false;
#endif
}

LogFields WebFields(const WebSetup& setup) {
  return {{"tls", setup.tls != nullptr ? "on" : "off"}, {"basic_auth_users", std::to_string(setup.users)}};
}

// Wall clock time, because a reload's time is given as seconds since the epoch, which a steady
// clock cannot provide.
double UnixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The list's servers before the first survey has answered: an address as
// its address, a name as written.
std::vector<ServerState> NotAskedYet(const std::vector<ListEntry>& entries, uint16_t defaultPort) {
  std::vector<ServerState> states;
  for (const ListEntry& entry : entries) {
    ServerState state;
    // The text as written stands until the entry has been parsed, so an entry that cannot be split
    // still gets its row.
    state.server = entry.text;
    Endpoint server;
    std::string host;
    std::string ignored;
    if (SplitEndpoint(entry.text, &host, &server.port, &ignored, defaultPort)) {
      if (ParseIPv4(host, &server.address)) {
        state.server = EndpointText(server);
      } else {
        state.entry = entry.text;
      }
    }
    states.push_back(std::move(state));
  }
  return states;
}

std::string AllowText(const ExporterSettings& settings) {
  if (settings.probeAllowAny) return "any";
  std::string text = "list";
  for (const Network& network : settings.probeAllow) {
    const std::string address = EndpointText({network.address, 0});
    text += "," + address.substr(0, address.rfind(':')) + "/" + std::to_string(network.prefix);
  }
  return text;
}

}  // namespace

bool ExporterHasWebSecurity() {
#if defined(KORVANE_WEB_SECURITY)
  return true;
#else
  return false;
#endif
}

SteadyClock::time_point ScrapeDeadline(const std::string& timeoutHeader, double offsetSeconds,
                                       SteadyClock::time_point now) {
  if (timeoutHeader.empty() || timeoutHeader.size() > 32) return SteadyClock::time_point::max();
  char* end = nullptr;
  const double timeout = std::strtod(timeoutHeader.c_str(), &end);
  // The whole header must be a number, so "10s" gives no deadline. The test is written as
  // !(timeout > 0) to turn down NaN along with zero and negative values, and the upper bound keeps
  // out infinity and values the clock's duration could not hold.
  if (end != timeoutHeader.c_str() + timeoutHeader.size() || !(timeout > 0) || timeout > 86400) {
    return SteadyClock::time_point::max();
  }
  // A timeout of 10 with an offset of 0.5 leaves 9.5 seconds; a timeout of 0.6 would leave 0.1, so
  // half of it, 0.3, is used. The deadline thus stays ahead of now however large the offset is.
  const double seconds = std::max(timeout - offsetSeconds, timeout / 2);
  return now + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

// Each branch either calls reply itself or hands it to the state, and then returns, so a request
// is not answered twice. Paths must match exactly.
void ServeExporterRequest(const HttpRequest& request, ExporterServices& services, HttpReply reply) {
  const SteadyClock::time_point deadline =
      ScrapeDeadline(request.scrapeTimeout, services.timeoutOffsetSeconds, SteadyClock::now());
  if (request.path == "/metrics") {
    // Taken out of services because the callback may run after the handler's services object is
    // gone. The counters themselves belong to RunExporter and outlive the drain.
    const ExporterCounters* counters = services.counters;
    const std::string version = services.version;
    return services.state.List(deadline, [reply, counters, version](std::shared_ptr<const ListView> view) {
      // The view is shared and const, so its text is copied before the exporter's own metrics are
      // appended.
      std::string text = view->metrics;
      if (counters != nullptr) text += counters->Text(version, MetricsDialect::Prometheus);
      reply(HttpResponse{200, kPrometheusContentType, std::move(text), {}});
    });
  }
  // Whether it serves, and is ready to: it asks nobody for either.
  if (request.path == "/-/healthy") return reply(HttpResponse{200, kText, "korvane-query exporter is healthy.\n", {}});
  if (request.path == "/-/ready") return reply(HttpResponse{200, kText, "korvane-query exporter is ready.\n", {}});
  if (request.path == "/probe") {
    std::string target;
    if (!QueryParameter(request.query, "target", &target)) {
      return reply(Refused(400, "give the server to probe once, as target=HOST:PORT"));
    }
    if (!ValidProbeTarget(target)) {
      return reply(Refused(
          400, "target is not HOST:PORT (an IPv4 address or a DNS name, and a port from 1 to 65535)"));
    }
    // Only a plain refusal ends here. A name that must be resolved first goes on to the state, and
    // askOne judges its address.
    const ProbeAdmission admission = services.allow.Admit(target);
    if (admission == ProbeAdmission::Refused) {
      Log(LogLevel::Debug, "probe refused", {{"target", target}, {"client", request.client}});
      return reply(Refused(403, kNotAllowed));
    }
    return services.state.Probe(target, admission == ProbeAdmission::Listed, deadline,
                                [reply](const ProbeView& view) { reply(ProbeResponse(view)); });
  }
  if (request.path == "/") {
    // A person is never kept waiting for a survey: the page shows the
    // answers there are, and a stale page starts the survey for the next look.
    const std::shared_ptr<const ListView> view = services.state.Latest();
    HttpResponse page{200, "text/html; charset=utf-8", StatusPageHtml(view->rows, WallClock::now()), {}};
    // The page needs nothing but its own inline style.
    page.headers.push_back({"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"});
    // Sent with the plain page too, since a cache must keep the two forms apart whichever it sees
    // first.
    page.headers.push_back({"Vary", "Accept-Encoding"});
    std::string compressed;
    // When compression fails the plain body goes out, so Content-Encoding is set only once the
    // body has been replaced.
    if (AcceptsGzip(request.acceptEncoding) && GzipBody(page.body, &compressed)) {
      page.body = std::move(compressed);
      page.headers.push_back({"Content-Encoding", "gzip"});
    }
    return reply(std::move(page));
  }
  reply(Refused(404, "not found: the exporter serves /, /metrics, /probe?target=HOST:PORT, /-/healthy and /-/ready"));
}

// The lambdas below capture locals by reference. The state and the server are declared after what
// they use, so they are destroyed before it.
int RunExporter(const std::vector<ListEntry>& firstEntries, const SurveyPlan& plan,
                const ExporterSettings& settings) {
  CatchStopSignals();
  WebSetup web;
  std::string refused;
  if (!LoadWebSetup(settings.webConfigFile, &web, &refused)) {
    Log(LogLevel::Error, refused);
    return 2;
  }
  ExporterCounters counters;
  SurveyPlan listPlan = plan;
  // Each survey sets its own deadline on a copy of this plan. Results may arrive in any order,
  // because askList sorts them by index.
  listPlan.deadline = SteadyClock::time_point::max();
  listPlan.inListOrder = false;
  listPlan.progress = {};
  // The list, the probes it allows and the users as the last reload left
  // them; each survey and each request takes the ones current when it
  // starts.
  std::mutex currentLock;
  // A reload puts a new list in place instead of changing this one, so a survey can walk its list
  // without holding the lock.
  auto entries = std::make_shared<const std::vector<ListEntry>>(firstEntries);
  const auto allowFor = [&](const std::vector<ListEntry>& list) {
    return std::make_shared<ProbeAllowList>(list, plan.defaultPort, settings.probeAllow, settings.probeAllowAny);
  };
  std::shared_ptr<ProbeAllowList> allowed = allowFor(*entries);
  std::shared_ptr<BasicAuth> auth = web.auth;
  // One lock covers all three copies, so the list, the allow list and the users come from the same
  // reload.
  const auto current = [&] {
    std::lock_guard<std::mutex> guard(currentLock);
    return std::make_tuple(entries, allowed, auth);
  };
  // List surveys run one at a time, so they can share what they learn.
  SurveyMemory memory;
  listPlan.memory = &memory;
  const AskListFunction askList = [&](SteadyClock::time_point deadline) {
    const auto [list, allow, users] = current();
    counters.Surveyed();
    SurveyPlan survey = listPlan;
    survey.deadline = deadline;
    std::vector<std::pair<size_t, ServerState>> byIndex;
    try {
      RunSurvey(*list, survey, [&](const ServerResult& result) {
        byIndex.emplace_back(result.index, StateWithin(result, deadline));
      });
    } catch (const SurveyError& error) {
      // Results gathered before the failure are dropped, and the allow list learns nothing from
      // this survey.
      throw std::runtime_error(error.message);
    }
    std::sort(byIndex.begin(), byIndex.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ServerState> states;
    std::vector<std::string> found;
    for (auto& entry : byIndex) {
      // An unusable entry stays in the result but names no server to allow. The server's text is
      // copied here, before the next line moves the state away.
      if (entry.second.result != "bad entry") found.push_back(entry.second.server);
      states.push_back(std::move(entry.second));
    }
    // Taught to the allow list taken together with this list, so a reload during the survey does
    // not mix old servers into the new one.
    allow->LearnListed(found);
    return states;
  };
  const AskOneFunction askOne = [&](const std::string& target, SteadyClock::time_point until) {
    const std::shared_ptr<ProbeAllowList> allow = std::get<1>(current());
    SurveyPlan one = listPlan;
    // The shared memory relies on surveys running one at a time, which holds for list surveys but
    // is not promised for probes.
    one.memory = nullptr;
    one.defaultPort = 0;
    // With until at max() the plan's own limit applies, so a probe without a scrape timeout still
    // has an end.
    one.deadline = std::min(until, SteadyClock::now() + ProbeTime(plan));
    ProbeAsked asked;
    std::string asAddress = target;
    if (allow->Admit(target) == ProbeAdmission::Resolve) {
      // A name outside the list: asked only when it names an allowed address.
      const ResolvedEntry resolved = ResolveEntries({{target, ""}}, one)[0];
      if (resolved.usable && !allow->AllowsAddress(resolved.server)) {
        asked.refused = true;
        asked.why = "\"" + target + "\" resolves to " + EndpointText(resolved.server) + ", " + kNotAllowed;
        return asked;
      }
      // No survey will run for this name, so the state is filled in by hand. Neither early return
      // reaches counters.Probed, as no server was asked.
      if (!resolved.usable) {
        asked.state.server = target;
        asked.state.result = "bad entry";
        asked.state.error = resolved.error;
        asked.state.at = WallClock::now();
        return asked;
      }
      // The survey gets the address that was just checked. Passing the name on would resolve it
      // again, perhaps to an address that is not allowed.
      asAddress = EndpointText(resolved.server);
    }
    const std::vector<ListEntry> entry = {{asAddress, ""}};
    try {
      RunSurvey(entry, one, [&](const ServerResult& result) { asked.state = StateWithin(result, one.deadline); });
    } catch (const SurveyError& error) {
      counters.Probed(false);
      throw std::runtime_error(error.message);
    }
    counters.Probed(asked.state.up);
    // The survey saw only the address, so the name that was asked for is put back into the result.
    if (asAddress != target) {
      asked.state.entry = target;
      if (asked.state.result == "bad entry") asked.state.server = target;
    }
    return asked;
  };
  ExporterOptions options = settings.options;
  options.listed = NotAskedYet(firstEntries, plan.defaultPort);
  ExporterState state(askList, askOne, options);
  HttpServer server(
      [&](const HttpRequest& request, HttpReply reply) {
        // Held for the whole call: services refers to the allow list, and the shared pointer keeps
        // it alive if a reload replaces it meanwhile.
        const auto [list, allow, users] = current();
        // Wrapped before authentication, so that the 401 and 503 replies are logged as well.
        HttpReply logged = LoggedReply(request, std::move(reply));
        // bcrypt, when it must run, runs here, on a handler thread.
        const AuthVerdict verdict = users != nullptr ? users->Check(request.authorization) : AuthVerdict::Allowed;
        if (verdict == AuthVerdict::Refused) {
          HttpResponse challenge = Refused(401, "authentication required");
          challenge.headers.push_back({"WWW-Authenticate", BasicAuth::Challenge()});
          return logged(std::move(challenge));
        }
        if (verdict == AuthVerdict::Busy) {
          HttpResponse busy = Refused(503, "busy: too many passwords being checked at once; try again");
          busy.headers.push_back({"Retry-After", "1"});
          return logged(std::move(busy));
        }
        ExporterServices services{state, *allow, settings.timeoutOffsetSeconds, &counters, settings.version};
        ServeExporterRequest(request, services, std::move(logged));
      },
      settings.limits,
      [](const std::string& message, const std::string& client) {
        Log(LogLevel::Debug, message, {{"client", client}});
      });
  server.OnAnswer([&](const std::string& path, int status) { counters.Answered(path, status); });
  server.UseTls(web.tls);
  // Must come before the reload thread starts: returning with a std::thread still joinable would
  // terminate the program.
  if (!server.Listen(settings.listen, &refused)) {
    Log(LogLevel::Error, refused);
    return 2;
  }
  // SIGHUP: the list and the web configuration again, both or neither.
  const auto reload = [&] {
    // Both parts are read into locals without the lock, so requests go on during slow reads and a
    // failure in either changes nothing in use.
    std::vector<ListEntry> list;
    WebSetup fresh;
    std::string why;
    bool ok = true;
    if (settings.readList) ok = settings.readList(&list, &why);
    if (ok) ok = LoadWebSetup(settings.webConfigFile, &fresh, &why);
    counters.Reloaded(ok, UnixNow());
    if (!ok) {
      Log(LogLevel::Error, "reload refused, the list and the web configuration in use are kept", {{"reason", why}});
      return;
    }
    size_t count = 0;
    {
      std::lock_guard<std::mutex> guard(currentLock);
      // Without readList the list and its allow list stay, while the users and TLS are still
      // renewed.
      if (settings.readList) {
        entries = std::make_shared<const std::vector<ListEntry>>(std::move(list));
        allowed = allowFor(*entries);
      }
      count = entries->size();
      auth = fresh.auth;
    }
    server.UseTls(fresh.tls);
    // Comes after the swap, so that a survey started by the expiry takes the new list.
    state.ExpireList();
    LogFields fields = {{"list_entries", std::to_string(count)}};
    for (auto& field : WebFields(fresh)) fields.push_back(std::move(field));
    Log(LogLevel::Info, "reloaded", fields);
  };
  CatchReloadSignal();
  std::atomic<bool> served{false};
  std::thread reloader([&] {
    while (!served) {
      // The pause bounds how late a reload is noticed, and how long shutdown waits for an idle
      // thread: about 100 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (TakeReloadRequest()) reload();
    }
  });
  LogFields fields = {{"probe_allow", AllowText(settings)}};
  for (auto& field : WebFields(web)) fields.push_back(std::move(field));
  Log(LogLevel::Info,
      "exporter on port " + std::to_string(server.Port()) + " (" + settings.listen + "), " +
          std::to_string(firstEntries.size()) + (firstEntries.size() == 1 ? " list entry" : " list entries") +
          "; /metrics, /probe?target=HOST:PORT, /",
      fields);
  server.Run();
  // Set before the join, or the reload loop would not end.
  served = true;
  reloader.join();
  // The surveys under way hold replies to the server's connections: they
  // end before the server goes.
  state.Drain();
  Log(LogLevel::Info, "exporter stopped");
  return 0;
}
