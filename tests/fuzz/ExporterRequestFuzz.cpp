// The exporter's handling of a request as its HTTP server hands it over:
// any path, any query string (percent-encoded or not), any Accept, scrape
// timeout and client, answered from an exporter whose list holds two
// servers and which may probe one network besides. Its surveys are
// stand-ins that answer at once and resolve no name: a name "resolves" to
// an address made of its bytes, inside the allowed network or not. Input:
// as FuzzedDataProvider hands it out; the first byte chooses the path and
// whether the query is written by the fuzzer or carries a target it
// percent-encodes.
//
// Or the request goes through its bytes as a connection reads them: those
// the fuzzer writes, or those of the request above, which must come back
// field for field, and not before their last byte.
//
// Checked on every input: every request is answered, once; /metrics and /
// with 200, the list's metrics and the page; /probe with 400 exactly when
// the query has no single well-formed target (read by a decoder of the
// target's own) or the target is no HOST:PORT, with 403 for one outside the
// list and the allowed network, and otherwise with the probe's series, up
// or down as the server was, or a refusal to come back later; anything
// else 404 (but the health paths, 200). A refusal of a request's bytes
// is an error status with its own well-formed answer. A target that is
// taken has nothing but letters, digits, '-', '.' and its port; a
// percent-encoded target comes back exactly. Every
// answer's headers are tokens and values without a line break, its
// metrics parse as a scraper reads them, its text ends its line. The
// scrape timeout bounds the answer by what it says, less the margin, and
// anything but a number of seconds up to a day is no bound.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Exporter.h"
#include "ExporterState.h"
#include "FuzzSupport.h"
#include "HttpServer.h"
#include "Metrics.h"
#include "MetricsGrammar.h"
#include "ProbeAllow.h"
#include "QueryNet.h"

namespace {

void Check(bool condition, const char* what) { fuzz::Check("exporter request", condition, what); }

constexpr double kOffsetSeconds = 0.5;
constexpr uint32_t kAllowedNetwork = 0xC0A80000;  // 192.168.0.0/16

uint32_t Hash(const std::string& text) {
  uint32_t hash = 2166136261u;
  for (char c : text) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
  return hash;
}

ServerState Answer(const std::string& server, bool up) {
  ServerState state;
  state.server = server;
  state.up = up;
  state.result = up ? "answered" : "no answer";
  if (!up) state.error = "no answer in 1000 ms";
  state.rttMs = 12.5;
  state.optionWord = 0x2A;
  state.status["text_0"] = "Arena \"of\" Dusk\n";
  state.status["text_18"] = "";
  state.players = {"Rook", "J\xC3\xB6rg"};
  state.at = WallClock::now();
  return state;
}

// A name "resolves" to an address in the allowed network for an even hash.
Endpoint Resolved(const std::string& target) {
  const uint32_t hash = Hash(target);
  const uint32_t address = (hash & 1) == 0 ? kAllowedNetwork | (hash >> 16) : 0x0B000000 | (hash >> 8);
  return {address, static_cast<uint16_t>(std::strtoul(target.substr(target.rfind(':') + 1).c_str(), nullptr, 10))};
}

struct Exporter {
  std::vector<ListEntry> entries = {{"10.0.0.1:7777", "list.txt"}, {"arena.example:7777", "list.txt"}};
  ProbeAllowList allow{entries, 0, {Network{kAllowedNetwork, 16}}, false};
  ExporterState state{
      [](SteadyClock::time_point) {
        return std::vector<ServerState>{Answer("10.0.0.1:7777", true), Answer("10.0.0.2:7777", false)};
      },
      [this](const std::string& target, SteadyClock::time_point) {
        ProbeAsked asked;
        std::string server = target;
        if (allow.Admit(target) == ProbeAdmission::Resolve) {
          const Endpoint resolved = Resolved(target);
          if (!allow.AllowsAddress(resolved)) {
            asked.refused = true;
            asked.why = "\"" + target + "\" resolves to " + EndpointText(resolved) + ", outside";
            return asked;
          }
          server = EndpointText(resolved);
        }
        asked.state = Answer(server, (Hash(target) & 2) != 0);
        if (server != target) asked.state.entry = target;
        return asked;
      },
      Options()};
  ExporterServices services{state, allow, kOffsetSeconds, nullptr, ""};

  static ExporterOptions Options() {
    ExporterOptions options;
    options.minInterval = std::chrono::hours(1);  // the list is asked once
    options.newTargetsPerSecond = 1e9;            // every target may be probed
    options.newTargetBurst = 1e9;
    return options;
  }
};

// The query-string decoder of the target's own: '+' is a space, "%XY" a
// byte, anything else itself.
std::optional<std::string> Decoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        return std::nullopt;
      }
      out += static_cast<char>(std::strtoul(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// The one target of a query string; nothing when it is missing, given
// twice, or when any part of the query is badly encoded.
std::optional<std::string> TargetOf(const std::string& query) {
  std::optional<std::string> target;
  bool twice = false;
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(query.find('&', start), query.size());
    const std::string part = query.substr(start, end - start);
    const size_t equals = part.find('=');
    const std::optional<std::string> key = Decoded(part.substr(0, equals));
    if (!key) return std::nullopt;
    if (*key == "target") {
      if (equals == std::string::npos) return std::nullopt;
      const std::optional<std::string> value = Decoded(part.substr(equals + 1));
      if (!value) return std::nullopt;
      twice = twice || target.has_value();
      target = value;
    }
    if (end == query.size()) break;
    start = end + 1;
  }
  return twice ? std::nullopt : target;
}

std::string Encoded(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%', out += kHex[byte >> 4], out += kHex[byte & 15];
    }
  }
  return out;
}

bool IsToken(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string("!#$%&'*+-.^_`|~").find(c) == std::string::npos)
      return false;
  }
  return true;
}

// What a probe may name, as the exporter promises it: letters, digits,
// '-' and '.' before the port, not beginning with '-' or '.', and a port
// from 1 to 65535.
bool LooksLikeTarget(const std::string& target) {
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon > 253 || colon + 1 == target.size()) return false;
  if (target[0] == '-' || target[0] == '.') return false;
  for (size_t i = 0; i < colon; ++i) {
    const char c = target[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  }
  const std::string port = target.substr(colon + 1);
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long value = std::strtoul(port.c_str(), nullptr, 10);
  return value >= 1 && value <= 65535;
}

bool IsDottedAddress(const std::string& host) {
  uint32_t address = 0;
  return ParseIPv4(host, &address);
}

// The request as a client writes it, or nothing for one whose target or
// headers cannot be written as they are (spaces, controls, a path that
// does not begin with '/', a value with white space at an end).
std::string RequestBytes(const HttpRequest& request) {
  const std::string target = request.path + (request.query.empty() ? "" : "?" + request.query);
  if (request.path.empty() || request.path[0] != '/' || request.path.find('?') != std::string::npos) return "";
  for (char c : target) {
    if (c <= ' ' || c >= 0x7F) return "";
  }
  for (const std::string* value : {&request.accept, &request.scrapeTimeout}) {
    for (char c : *value) {
      if ((c < ' ' && c != '\t') || c == 0x7F) return "";
    }
    if (!value->empty() && (value->front() == ' ' || value->front() == '\t' || value->back() == ' ' ||
                            value->back() == '\t'))
      return "";
  }
  std::string bytes = "GET " + target + " HTTP/1.1\r\nHost: exporter\r\n";
  if (!request.accept.empty()) bytes += "Accept: " + request.accept + "\r\n";
  if (!request.scrapeTimeout.empty()) bytes += "X-Prometheus-Scrape-Timeout-Seconds: " + request.scrapeTimeout + "\r\n";
  return bytes + "\r\n";
}

HttpResponse Serve(Exporter& exporter, const HttpRequest& request) {
  struct Waiting {
    std::mutex lock;
    std::condition_variable done;
    int replies = 0;
    HttpResponse response;
  };
  auto waiting = std::make_shared<Waiting>();
  ServeExporterRequest(request, exporter.services, [waiting](HttpResponse response) {
    std::lock_guard<std::mutex> guard(waiting->lock);
    ++waiting->replies;
    waiting->response = std::move(response);
    waiting->done.notify_all();
  });
  std::unique_lock<std::mutex> guard(waiting->lock);
  Check(waiting->done.wait_for(guard, std::chrono::seconds(60), [&] { return waiting->replies > 0; }),
        "a request never answered");
  Check(waiting->replies == 1, "a request answered twice");
  return waiting->response;
}

void CheckResponse(const HttpResponse& response) {
  Check(!response.contentType.empty() && response.contentType.find_first_of("\r\n", 0) == std::string::npos,
        "an answer without a content type, or with a line break in it");
  for (const auto& header : response.headers) {
    Check(IsToken(header.first), "a header whose name is no token");
    Check(header.second.find_first_of(std::string("\r\n\0", 3)) == std::string::npos,
          "a header value with a line break");
  }
  if (response.contentType.rfind("text/plain", 0) == 0) {
    Check(!response.body.empty() && response.body.back() == '\n', "a text answer that does not end its line");
    Check(fuzz::IsUtf8(response.body), "a text answer that is not UTF-8");
  }
}

void CheckDeadline(const std::string& header) {
  const SteadyClock::time_point now = SteadyClock::now();
  const SteadyClock::time_point deadline = ScrapeDeadline(header, kOffsetSeconds, now);
  char* end = nullptr;
  const double timeout = header.empty() ? 0 : std::strtod(header.c_str(), &end);
  const bool number = !header.empty() && header.size() <= 32 && end == header.c_str() + header.size();
  if (!number || !(timeout > 0) || timeout > 86400) {
    Check(deadline == SteadyClock::time_point::max(), "a bound taken from what is no timeout");
    return;
  }
  const double seconds = std::chrono::duration<double>(deadline - now).count();
  const double expected = std::max(timeout - kOffsetSeconds, timeout / 2);
  Check(std::fabs(seconds - expected) <= 1e-6 + expected * 1e-9, "a bound other than the timeout less its margin");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Exporter* exporter = new Exporter;  // kept: its list is asked once
  FuzzedDataProvider input(data, size);
  const uint8_t choice = input.ConsumeIntegral<uint8_t>();
  HttpRequest request;
  static const char* const kPaths[] = {"/metrics", "/probe", "/probe", "/"};
  request.path = (choice & 4) != 0 ? input.ConsumeRandomLengthString(24) : kPaths[choice & 3];
  request.scrapeTimeout = input.ConsumeRandomLengthString(12);
  request.accept = input.ConsumeRandomLengthString(40);
  request.client = input.ConsumeRandomLengthString(16);
  std::string encodedTarget;
  if ((choice & 8) != 0) {
    // A target the fuzzer writes, percent-encoded among other parameters.
    encodedTarget = input.ConsumeRandomLengthString(40);
    request.query = "module=korvane&target=" + Encoded(encodedTarget) + ((choice & 16) != 0 ? "&x=%41+b" : "");
    if ((choice & 32) != 0) request.query += "&target=" + Encoded(encodedTarget);
  } else {
    request.query = input.ConsumeRemainingBytesAsString();
  }
  if ((choice & 64) != 0) {
    // Through the bytes of a request, as a connection reads them: the
    // fuzzer's own (the query's bytes), or the request above written out.
    const bool raw = (choice & 128) != 0;
    const std::string bytes = raw ? request.query : RequestBytes(request);
    if (bytes.empty()) return 0;
    const HttpParsed parsed = ParseHttpRequest(bytes);
    if (!raw) {
      Check(parsed.complete && !parsed.refused, "a well-formed request refused or not read whole");
      Check(parsed.request.path == request.path && parsed.request.query == request.query &&
                parsed.request.accept == request.accept && parsed.request.scrapeTimeout == request.scrapeTimeout,
            "a request read otherwise than it was written");
      Check(!ParseHttpRequest(bytes.substr(0, bytes.size() - 1)).complete, "a request taken before its end");
    }
    if (!parsed.complete) return 0;
    if (parsed.refused) {
      Check(parsed.refusal.status >= 400 && parsed.refusal.status < 600, "a refusal that is no error");
      CheckResponse(parsed.refusal);
      return 0;
    }
    Check(parsed.request.path.find('?') == std::string::npos, "a path with its query in it");
    const std::string client = request.client;
    request = parsed.request;
    request.client = client;
    if (raw) encodedTarget.clear();
  }
  const bool encoded = (choice & 8) != 0 && (choice & 192) != 192;

  std::string value;
  const std::optional<std::string> target = TargetOf(request.query);
  Check(QueryParameter(request.query, "target", &value) == target.has_value(),
        "a target taken from a query that has none well-formed, or one missed");
  if (target) Check(value == *target, "a target decoded otherwise");
  if (encoded) {
    Check(target.has_value() == ((choice & 32) == 0), "a percent-encoded target lost, or taken twice");
    if (target) Check(*target == encodedTarget, "a percent-encoded target that does not come back");
  }
  CheckDeadline(request.scrapeTimeout);

  const HttpResponse response = Serve(*exporter, request);
  CheckResponse(response);
  if (request.path == "/metrics") {
    Check(response.status == 200 && response.contentType == kPrometheusContentType, "/metrics not answered with metrics");
    fuzz::ParseMetrics("exporter request", response.body, false);
  } else if (request.path == "/") {
    Check(response.status == 200 && response.contentType.rfind("text/html", 0) == 0, "/ not answered with the page");
  } else if (request.path == "/-/healthy" || request.path == "/-/ready") {
    Check(response.status == 200 && response.contentType.rfind("text/plain", 0) == 0,
          "a health path not answered");
  } else if (request.path == "/probe") {
    const bool valid = target && ValidProbeTarget(*target);
    if (target && ValidProbeTarget(*target)) Check(LooksLikeTarget(*target), "a probe target taken that is no HOST:PORT");
    if (target && LooksLikeTarget(*target) && IsDottedAddress(target->substr(0, target->rfind(':')))) {
      Check(ValidProbeTarget(*target), "a probe of an address refused");
    }
    if (!valid) {
      Check(response.status == 400, "a probe without a good target not refused as a bad request");
      return 0;
    }
    const ProbeAdmission admission = exporter->allow.Admit(*target);
    const std::string host = target->substr(0, target->rfind(':'));
    uint32_t address = 0;
    const bool dotted = ParseIPv4(host, &address);
    const unsigned long port = std::strtoul(target->substr(target->rfind(':') + 1).c_str(), nullptr, 10);
    const bool listedAddress = dotted && address == 0x0A000001 && port == 7777;
    const bool outside = dotted ? (address >> 16) != (kAllowedNetwork >> 16) && !listedAddress
                                : !exporter->allow.Listed(*target) && !exporter->allow.AllowsAddress(Resolved(*target));
    if (outside) {
      Check(response.status == 403, "a probe outside the list and the allowed network not refused");
      return 0;
    }
    Check(admission != ProbeAdmission::Refused, "a probe refused inside the allowed network");
    Check(response.status == 200 || response.status == 429 || response.status == 503,
          "a probe inside the allowed network neither answered nor deferred");
    if (response.status != 200) {
      bool retry = false;
      for (const auto& header : response.headers) retry = retry || header.first == "Retry-After";
      Check(retry, "a deferred probe without Retry-After");
      return 0;
    }
    Check(response.contentType == kPrometheusContentType, "a probe answered without metrics");
    const std::vector<fuzz::Sample> samples = fuzz::ParseMetrics("exporter request", response.body, false);
    const std::string up = (Hash(*target) & 2) != 0 ? "1" : "0";
    bool shown = false;
    for (const fuzz::Sample& sample : samples) {
      if (sample.name == "korvane_up") shown = sample.value == up;
    }
    Check(shown, "a probe's series without the server's state");
  } else {
    Check(response.status == 404, "an unknown path not answered with 404");
  }
  return 0;
}
