#include "Exporter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "ExporterLog.h"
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
    case ProbeVerdict::Refused:
      break;
  }
  return Refused(403, "target " + view.why);
}

// A result as the exporter keeps it; a server still silent when the
// scrape's time ran out says so.
ServerState StateWithin(const ServerResult& result, SteadyClock::time_point deadline) {
  ServerState state = StateFromResult(result);
  if (!state.up && result.outcome == ServerOutcome::NoAnswer && deadline != SteadyClock::time_point::max() &&
      SteadyClock::now() + std::chrono::milliseconds(20) >= deadline) {
    state.error += " before the scrape's time ran out";
  }
  return state;
}

// The reply, logged (at debug) with the request's status and time.
HttpReply LoggedReply(const HttpRequest& request, HttpReply reply) {
  if (!Logs(LogLevel::Debug)) return reply;
  const SteadyClock::time_point start = SteadyClock::now();
  return [reply = std::move(reply), start, path = request.path, client = request.client](HttpResponse response) {
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    Log(LogLevel::Debug, "request",
        {{"path", path}, {"status", std::to_string(response.status)}, {"seconds", text}, {"client", client}});
    reply(std::move(response));
  };
}

// The list's servers before the first survey has answered: an address as
// its address, a name as written.
std::vector<ServerState> NotAskedYet(const std::vector<ListEntry>& entries, uint16_t defaultPort) {
  std::vector<ServerState> states;
  for (const ListEntry& entry : entries) {
    ServerState state;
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

SteadyClock::time_point ScrapeDeadline(const std::string& timeoutHeader, double offsetSeconds,
                                       SteadyClock::time_point now) {
  if (timeoutHeader.empty() || timeoutHeader.size() > 32) return SteadyClock::time_point::max();
  char* end = nullptr;
  const double timeout = std::strtod(timeoutHeader.c_str(), &end);
  if (end != timeoutHeader.c_str() + timeoutHeader.size() || !(timeout > 0) || timeout > 86400) {
    return SteadyClock::time_point::max();
  }
  const double seconds = std::max(timeout - offsetSeconds, timeout / 2);
  return now + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

void ServeExporterRequest(const HttpRequest& request, ExporterServices& services, HttpReply reply) {
  const SteadyClock::time_point deadline =
      ScrapeDeadline(request.scrapeTimeout, services.timeoutOffsetSeconds, SteadyClock::now());
  if (request.path == "/metrics") {
    return services.state.List(deadline, [reply](std::shared_ptr<const ListView> view) {
      reply(HttpResponse{200, kPrometheusContentType, view->metrics, {}});
    });
  }
  if (request.path == "/probe") {
    std::string target;
    if (!QueryParameter(request.query, "target", &target)) {
      return reply(Refused(400, "give the server to probe once, as target=HOST:PORT"));
    }
    if (!ValidProbeTarget(target)) {
      return reply(Refused(
          400, "target is not HOST:PORT (an IPv4 address or a DNS name, and a port from 1 to 65535)"));
    }
    const ProbeAdmission admission = services.allow.Admit(target);
    if (admission == ProbeAdmission::Refused) {
      Log(LogLevel::Debug, "probe refused", {{"target", target}, {"client", request.client}});
      return reply(Refused(403, kNotAllowed));
    }
    return services.state.Probe(target, admission == ProbeAdmission::Listed, deadline,
                                [reply](const ProbeView& view) { reply(ProbeResponse(view)); });
  }
  if (request.path == "/") {
    return services.state.List(deadline, [reply](std::shared_ptr<const ListView> view) {
      HttpResponse page{200, "text/html; charset=utf-8", StatusPageHtml(view->rows, WallClock::now()), {}};
      // The page needs nothing but its own inline style.
      page.headers.push_back({"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"});
      reply(std::move(page));
    });
  }
  reply(Refused(404, "not found: the exporter serves /, /metrics and /probe?target=HOST:PORT"));
}

int RunExporter(const std::vector<ListEntry>& entries, const SurveyPlan& plan,
                const ExporterSettings& settings) {
  CatchStopSignals();
  SurveyPlan listPlan = plan;
  listPlan.deadline = SteadyClock::time_point::max();
  listPlan.inListOrder = false;
  listPlan.progress = {};
  ProbeAllowList allow(entries, plan.defaultPort, settings.probeAllow, settings.probeAllowAny);
  // List surveys run one at a time, so they can share what they learn.
  SurveyMemory memory;
  listPlan.memory = &memory;
  const AskListFunction askList = [&](SteadyClock::time_point deadline) {
    SurveyPlan survey = listPlan;
    survey.deadline = deadline;
    std::vector<std::pair<size_t, ServerState>> byIndex;
    try {
      RunSurvey(entries, survey, [&](const ServerResult& result) {
        byIndex.emplace_back(result.index, StateWithin(result, deadline));
      });
    } catch (const SurveyError& error) {
      throw std::runtime_error(error.message);
    }
    std::sort(byIndex.begin(), byIndex.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ServerState> states;
    std::vector<std::string> found;
    for (auto& entry : byIndex) {
      if (entry.second.result != "bad entry") found.push_back(entry.second.server);
      states.push_back(std::move(entry.second));
    }
    allow.LearnListed(found);
    return states;
  };
  const AskOneFunction askOne = [&](const std::string& target, SteadyClock::time_point until) {
    SurveyPlan one = listPlan;
    one.memory = nullptr;
    one.defaultPort = 0;
    one.deadline = std::min(until, SteadyClock::now() + ProbeTime(plan));
    ProbeAsked asked;
    std::string asAddress = target;
    if (allow.Admit(target) == ProbeAdmission::Resolve) {
      // A name outside the list: asked only when it names an allowed address.
      const ResolvedEntry resolved = ResolveEntries({{target, ""}}, one)[0];
      if (resolved.usable && !allow.AllowsAddress(resolved.server)) {
        asked.refused = true;
        asked.why = "\"" + target + "\" resolves to " + EndpointText(resolved.server) + ", " + kNotAllowed;
        return asked;
      }
      if (!resolved.usable) {
        asked.state.server = target;
        asked.state.result = "bad entry";
        asked.state.error = resolved.error;
        asked.state.at = WallClock::now();
        return asked;
      }
      asAddress = EndpointText(resolved.server);
    }
    const std::vector<ListEntry> entry = {{asAddress, ""}};
    try {
      RunSurvey(entry, one, [&](const ServerResult& result) { asked.state = StateWithin(result, one.deadline); });
    } catch (const SurveyError& error) {
      throw std::runtime_error(error.message);
    }
    if (asAddress != target) {
      asked.state.entry = target;
      if (asked.state.result == "bad entry") asked.state.server = target;
    }
    return asked;
  };
  ExporterOptions options = settings.options;
  options.listed = NotAskedYet(entries, plan.defaultPort);
  ExporterState state(askList, askOne, options);
  ExporterServices services{state, allow, settings.timeoutOffsetSeconds};
  HttpServer server(
      [&](const HttpRequest& request, HttpReply reply) {
        ServeExporterRequest(request, services, LoggedReply(request, std::move(reply)));
      },
      settings.limits,
      [](const std::string& message, const std::string& client) {
        Log(LogLevel::Debug, message, {{"client", client}});
      });
  std::string error;
  if (!server.Listen(settings.listen, &error)) {
    Log(LogLevel::Error, error);
    return 2;
  }
  Log(LogLevel::Info,
      "exporter on port " + std::to_string(server.Port()) + " (" + settings.listen + "), " +
          std::to_string(entries.size()) + (entries.size() == 1 ? " list entry" : " list entries") +
          "; /metrics, /probe?target=HOST:PORT, /",
      {{"probe_allow", AllowText(settings)}});
  server.Run();
  // The surveys under way hold replies to the server's connections: they
  // end before the server goes.
  state.Drain();
  Log(LogLevel::Info, "exporter stopped");
  return 0;
}
