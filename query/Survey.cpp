#include "Survey.h"

#include <algorithm>
#include <unordered_set>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kNone = static_cast<size_t>(-1);

double MillisecondsUntil(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// One list entry on its way to a result.
struct Target : ResolvedEntry {
  size_t exchange = kNone;
  bool final = false;
};

struct Run {
  const std::vector<ListEntry>& entries;
  const SurveyPlan& plan;
  const SurveyCallback& callback;
  std::vector<Target> targets;
  std::vector<Exchange> exchanges;
  std::vector<size_t> targetOfExchange;
  size_t nextInOrder = 0;
  SurveyTotals totals;
};

void GatherTargets(Run& run) {
  std::vector<ResolvedEntry> resolved = ResolveEntries(run.entries, run.plan);
  run.targets.resize(resolved.size());
  for (size_t index = 0; index < resolved.size(); ++index) {
    static_cast<ResolvedEntry&>(run.targets[index]) = std::move(resolved[index]);
    if (run.targets[index].duplicate) ++run.totals.duplicates;
  }
}

void Deliver(Run& run, size_t index) {
  Target& target = run.targets[index];
  ServerResult result;
  result.index = index;
  result.entry = &run.entries[index];
  result.at = std::chrono::system_clock::now();
  if (target.exchange == kNone) {
    result.outcome = target.failure;
    result.error = target.error;
    run.callback(result);
    return;
  }
  Exchange& exchange = run.exchanges[target.exchange];
  result.server = exchange.server;
  if (target.named) result.name = run.entries[index].text;
  result.attempts = exchange.attempts;
  result.elapsedMs = exchange.elapsedMs;
  result.badDatagrams = exchange.badDatagrams;
  if (exchange.answered) {
    result.outcome = ServerOutcome::Answered;
    result.rttMs = exchange.roundTripMs;
    std::string error;
    if (run.plan.kind == AnswerKind::Status) {
      DecodeStatusReply(exchange.answer, &result.status, &error);
    } else {
      DecodePlayerFound(exchange.answer, &result.player, &error);
    }
    result.answer = std::move(exchange.answer);
  } else if (exchange.unreachable) {
    result.outcome = ServerOutcome::Unreachable;
    result.error = "port unreachable";
  } else if (exchange.badDatagrams > 0) {
    result.outcome = ServerOutcome::BadAnswer;
    result.error = "bad answer: " + exchange.badReason +
                   (exchange.badDatagrams > 1
                        ? " (" + std::to_string(exchange.badDatagrams) + " datagrams refused)"
                        : "");
  } else {
    result.outcome = ServerOutcome::NoAnswer;
    result.error = exchange.attempts == 0
                       ? "no answer: not asked before the deadline"
                       : "no answer after " + std::to_string(exchange.attempts) +
                             (exchange.attempts == 1 ? " try" : " tries");
  }
  Bytes().swap(exchange.answer);
  run.callback(result);
}

void DeliverInOrder(Run& run) {
  while (run.nextInOrder < run.targets.size() &&
         (run.targets[run.nextInOrder].final || run.targets[run.nextInOrder].duplicate)) {
    const size_t index = run.nextInOrder++;
    if (!run.targets[index].duplicate) Deliver(run, index);
  }
}

void Finished(Run& run, size_t index) {
  run.targets[index].final = true;
  if (run.plan.inListOrder) {
    DeliverInOrder(run);
  } else {
    Deliver(run, index);
  }
}

Bytes RequestOf(const SurveyPlan& plan) {
  return plan.kind == AnswerKind::Status ? EncodeStatusQuery() : EncodeFindPlayer(plan.playerName);
}

bool Resolve(const SurveyPlan& plan, const std::string& host, uint32_t* address) {
  return plan.resolve ? plan.resolve(host, address) : ResolveIPv4(host, address);
}

}  // namespace

std::vector<ResolvedEntry> ResolveEntries(const std::vector<ListEntry>& entries, const SurveyPlan& plan) {
  std::vector<ResolvedEntry> resolved(entries.size());
  std::unordered_set<uint64_t> seen;
  seen.reserve(entries.size());
  for (size_t index = 0; index < entries.size(); ++index) {
    ResolvedEntry& target = resolved[index];
    const std::string& text = entries[index].text;
    std::string host;
    uint16_t port = 0;
    if (!SplitEndpoint(text, &host, &port, &target.error, plan.defaultPort)) continue;
    target.named = !ParseIPv4(host, &target.server.address);
    if (target.named && (!IsHostName(host) || !Resolve(plan, host, &target.server.address))) {
      target.failure = IsHostName(host) ? ServerOutcome::Unresolved : ServerOutcome::BadEntry;
      target.error = "\"" + host + "\" in \"" + text + "\" is no IPv4 address and no name that resolves to one";
      continue;
    }
    target.server.port = port;
    target.usable = true;
    target.duplicate = !seen.insert(EndpointKey(target.server)).second;
  }
  return resolved;
}

struct SurveyMemory::Impl {};

SurveyMemory::SurveyMemory() : impl_(std::make_unique<Impl>()) {}
SurveyMemory::~SurveyMemory() = default;

SurveyTotals RunSurvey(const std::vector<ListEntry>& entries, const SurveyPlan& plan,
                       const SurveyCallback& callback) {
  Run run{entries, plan, callback, {}, {}, {}, 0, {}};
  GatherTargets(run);
  const Bytes request = RequestOf(plan);
  for (size_t index = 0; index < run.targets.size(); ++index) {
    Target& target = run.targets[index];
    if (target.duplicate) continue;
    if (!target.usable) {
      ++run.totals.badEntries;
      continue;
    }
    Exchange exchange;
    exchange.server = target.server;
    exchange.request = request;
    exchange.kind = plan.kind;
    target.exchange = run.exchanges.size();
    run.targetOfExchange.push_back(index);
    run.exchanges.push_back(std::move(exchange));
  }
  run.totals.asked = run.exchanges.size();
  // What is final before anything is sent: the bad entries.
  for (size_t index = 0; index < run.targets.size(); ++index) {
    if (!run.targets[index].usable) {
      run.targets[index].final = true;
      if (!plan.inListOrder) Deliver(run, index);
    }
  }
  if (plan.inListOrder) DeliverInOrder(run);
  QuerySocket socket;
  std::string error;
  if (!socket.Open(&error, ReceiveBufferFor(plan.maxInFlight))) throw SurveyError{error};
  int deadlineMs = 0;
  if (plan.deadline != Clock::time_point::max()) {
    const double left = MillisecondsUntil(Clock::now(), plan.deadline);
    deadlineMs = left < 1 ? 1 : static_cast<int>(left);
  }
  const auto report = [&] {
    if (plan.progress) {
      plan.progress(run.totals.answered, run.totals.failed + run.totals.badEntries,
                    run.totals.asked - run.totals.answered - run.totals.failed);
    }
  };
  report();
  const ExchangeTotals totals = RunExchanges(
      socket, run.exchanges, ExchangeTiming{plan.timeoutMs, plan.retries, plan.maxInFlight, deadlineMs},
      [&](size_t exchange) {
        ++(run.exchanges[exchange].answered ? run.totals.answered : run.totals.failed);
        Finished(run, run.targetOfExchange[exchange]);
        report();
      });
  run.totals.strays = static_cast<size_t>(totals.strayDatagrams);
  return run.totals;
}
