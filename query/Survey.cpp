/*
 * Splits each list entry into an address or a name, passes each distinct server to RunExchanges,
 * and turns each finished exchange into a result for the callback. Entries, targets and exchanges
 * share one index, so any step can reach the matching data in Run. Addresses go out first; names
 * are resolved on detached threads, and the feed given to RunExchanges hands over their entries as
 * they resolve. An entry ends in Finished, which counts it and delivers it at once or in list
 * order, or in Ask as a duplicate. ResolveEntries uses the same splitting and resolver without
 * asking anything.
 */
#include "Survey.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace {

using Clock = std::chrono::steady_clock;

// Names resolved at once: the platform's resolver blocks, so each takes a
// thread while it waits.
constexpr size_t kResolverThreads = 32;

bool PlatformResolve(const std::string& host, uint32_t* address) { return ResolveIPv4(host, address); }

// Names resolved by threads of their own. The threads outlive a survey
// that stops waiting for them (a resolver may hang for many seconds), so
// what they share lives as long as the last of them.
class NameResolver {
 public:
  NameResolver(std::vector<std::string> hosts, ResolveFunction resolve) {
    shared_ = std::make_shared<Shared>();
    shared_->hosts = std::move(hosts);
    shared_->resolve = resolve ? std::move(resolve) : ResolveFunction(PlatformResolve);
    shared_->results.resize(shared_->hosts.size());
    // One thread a name up to the cap: 5 names start 5 threads, 100 names start 32 that take the
    // rest in turn.
    const size_t threads = std::min(kResolverThreads, shared_->hosts.size());
    for (size_t i = 0; i < threads; ++i) {
      // Each thread holds its own reference to the shared state, so one that returns from a slow
      // lookup after the resolver is gone still finds it alive. The resolve function may likewise
      // still be running after the survey has returned, so whatever it refers to has to live that
      // long.
      std::thread([shared = shared_] { Work(*shared); }).detach();
    }
  }
  // Does not wait for the threads: one inside a lookup finishes it, then sees abandoned and ends
  // instead of taking another name.
  ~NameResolver() {
    std::lock_guard<std::mutex> guard(shared_->lock);
    shared_->abandoned = true;
  }

  struct Result {
    size_t host;
    bool resolved;
    uint32_t address;
  };
  // The names resolved (or failed) since the last call.
  void Take(std::vector<Result>* done) {
    std::lock_guard<std::mutex> guard(shared_->lock);
    done->swap(shared_->done);
    shared_->done.clear();
  }

 private:
  struct Shared {
    std::mutex lock;
    std::vector<std::string> hosts;
    ResolveFunction resolve;
    size_t next = 0;
    bool abandoned = false;
    std::vector<Result> results;
    std::vector<Result> done;
  };

  static void Work(Shared& shared) {
    for (;;) {
      size_t host;
      {
        std::lock_guard<std::mutex> guard(shared.lock);
        if (shared.abandoned || shared.next == shared.hosts.size()) return;
        host = shared.next++;
      }
      uint32_t address = 0;
      // The lookup runs outside the lock, so that a slow name holds up neither the other threads
      // nor Take. The host list does not change once the threads run, so it is read without the
      // lock.
      const bool resolved = shared.resolve(shared.hosts[host], &address);
      std::lock_guard<std::mutex> guard(shared.lock);
      shared.done.push_back({host, resolved, address});
    }
  }

  std::shared_ptr<Shared> shared_;
};

// One list entry on its way to a result.
struct Target : ResolvedEntry {
  size_t host = SIZE_MAX;  // the name to resolve, while it is being resolved
  bool queued = false;     // asked (an exchange runs or ran for it)
  bool final = false;
};

// The state of one survey. It refers to the caller's entries, plan and callback, which have to
// outlive it, and it is filled by position, so a new or moved field changes both places that build
// it.
struct Run {
  const std::vector<ListEntry>& entries;
  const SurveyPlan& plan;
  const SurveyCallback& callback;
  std::vector<Target> targets;
  std::vector<Exchange> exchanges;  // by entry
  std::unordered_set<uint64_t> asked;
  std::vector<std::string> hosts;                 // names to resolve
  std::vector<std::vector<uint32_t>> hostEntries;  // the entries of each name
  // Names not yet settled; while it is above zero, the feed reports that more entries may come.
  size_t unresolvedHosts = 0;
  size_t nextInOrder = 0;
  SurveyTotals totals;
};

std::string NotResolvedError(const std::string& host, const std::string& text) {
  return "\"" + host + "\" in \"" + text + "\" is no IPv4 address and no name that resolves to one";
}

// Splits every entry; addresses are usable at once, names wait for the
// resolver, the rest are bad entries.
void PrepareTargets(Run& run) {
  run.targets.resize(run.entries.size());
  std::unordered_map<std::string, size_t> hostIndex;
  for (size_t index = 0; index < run.entries.size(); ++index) {
    Target& target = run.targets[index];
    const std::string& text = run.entries[index].text;
    std::string host;
    uint16_t port = 0;
    // A target starts with failure BadEntry, so an entry refused in this loop needs only its error
    // text.
    if (!SplitEndpoint(text, &host, &port, &target.error, run.plan.defaultPort)) continue;
    target.server.port = port;
    if (ParseIPv4(host, &target.server.address)) {
      target.usable = true;
      continue;
    }
    target.named = true;
    if (!IsHostName(host)) {
      target.error = NotResolvedError(host, text);
      continue;
    }
    // A name used by several entries is looked up once. Entries alpha:1, beta:1 and alpha:2 give
    // the hosts alpha and beta with the entries {0, 2} and {1}; each entry keeps its own port.
    const auto placed = hostIndex.emplace(host, run.hosts.size());
    if (placed.second) {
      run.hosts.push_back(host);
      run.hostEntries.emplace_back();
    }
    target.host = placed.first->second;
    run.hostEntries[target.host].push_back(static_cast<uint32_t>(index));
  }
  run.unresolvedHosts = run.hosts.size();
}

void Deliver(Run& run, size_t index) {
  Target& target = run.targets[index];
  ServerResult result;
  result.index = index;
  result.entry = &run.entries[index];
  result.at = std::chrono::system_clock::now();
  if (!target.queued) {
    result.outcome = target.failure;
    result.error = target.error;
    run.callback(result);
    return;
  }
  Exchange& exchange = run.exchanges[index];
  result.server = exchange.server;
  if (target.named) result.name = run.entries[index].text;
  result.attempts = exchange.attempts;
  result.elapsedMs = exchange.elapsedMs;
  result.badDatagrams = exchange.badDatagrams;
  result.echoed = exchange.echoed;
  result.challenged = exchange.challenged;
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
  // Swapping with an empty object gives the memory back now, which clear need not do; otherwise a
  // long list could hold on to it until the run ends.
  Bytes().swap(exchange.answer);
  std::string().swap(exchange.badReason);
  run.callback(result);
}

void DeliverInOrder(Run& run) {
  // Stops at the first entry still open. If entry 2 of 0, 1, 2 finishes first, it is held back; 0
  // then goes out alone, and 1 takes 2 along with it.
  while (run.nextInOrder < run.targets.size() &&
         (run.targets[run.nextInOrder].final || run.targets[run.nextInOrder].duplicate)) {
    const size_t index = run.nextInOrder++;
    if (!run.targets[index].duplicate) Deliver(run, index);
  }
}

void Progress(const Run& run) {
  if (run.plan.progress) {
    // Bad entries count as failed here though they were never asked: with 10 asked, 6 answered, 1
    // failed and 2 bad entries, the caller gets 6, 3 and 3.
    run.plan.progress(run.totals.answered, run.totals.failed + run.totals.badEntries,
                      run.totals.asked - run.totals.answered - run.totals.failed);
  }
}

void Finished(Run& run, size_t index) {
  Target& target = run.targets[index];
  // Set before DeliverInOrder, which would otherwise stop at this entry.
  target.final = true;
  if (target.queued) {
    ++(run.exchanges[index].answered ? run.totals.answered : run.totals.failed);
  } else {
    ++run.totals.badEntries;
  }
  if (run.plan.inListOrder) {
    DeliverInOrder(run);
  } else {
    Deliver(run, index);
  }
  Progress(run);
}

// A usable target is asked, once for each server: a later entry of the
// same server is a duplicate.
bool Ask(Run& run, size_t index) {
  Target& target = run.targets[index];
  // Compares endpoints, not texts, so two names that lead to the same server and port are caught
  // as well.
  if (!run.asked.insert(EndpointKey(target.server)).second) {
    target.duplicate = true;
    ++run.totals.duplicates;
    // List order may have been waiting at this entry, and no Finished follows for a duplicate to
    // move it on.
    if (run.plan.inListOrder) DeliverInOrder(run);
    return false;
  }
  target.queued = true;
  run.exchanges[index].server = target.server;
  ++run.totals.asked;
  return true;
}

void FailName(Run& run, size_t host, const std::string& why) {
  for (const uint32_t index : run.hostEntries[host]) {
    Target& target = run.targets[index];
    std::string name;
    uint16_t port = 0;
    std::string ignored;
    SplitEndpoint(run.entries[index].text, &name, &port, &ignored, run.plan.defaultPort);
    target.failure = ServerOutcome::Unresolved;
    target.error = why.empty() ? NotResolvedError(name, run.entries[index].text)
                               : "\"" + name + "\" in \"" + run.entries[index].text + "\" " + why;
    target.host = SIZE_MAX;
    Finished(run, index);
  }
}

Bytes RequestOf(const SurveyPlan& plan) {
  return plan.kind == AnswerKind::Status ? EncodeStatusQuery() : EncodeFindPlayer(plan.playerName);
}

ExchangeTiming TimingOf(const SurveyPlan& plan) {
  ExchangeTiming timing;
  timing.timeoutMs = plan.timeoutMs;
  timing.retries = plan.retries;
  timing.maxInFlight = plan.maxInFlight;
  timing.deadline = plan.deadline;
  timing.validation = plan.validation;
  return timing;
}

// How long names are waited for: the run's deadline, else a server's tries.
Clock::time_point ResolveDeadline(const SurveyPlan& plan, Clock::time_point start) {
  if (plan.deadline != Clock::time_point::max()) return plan.deadline;
  // With 1000 ms and 2 retries, names get 3000 ms. The product is taken as long long, since large
  // settings could overflow an int.
  return start + std::chrono::milliseconds(static_cast<long long>(plan.timeoutMs) * (plan.retries + 1));
}

std::string SecondsText(double milliseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", milliseconds / 1000);
  return text;
}

}  // namespace

struct SurveyMemory::Impl {
  ExchangeMemory exchanges{true};
};

SurveyMemory::SurveyMemory() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
SurveyMemory::~SurveyMemory() = default;

std::vector<ResolvedEntry> ResolveEntries(const std::vector<ListEntry>& entries, const SurveyPlan& plan) {
  SurveyPlan quiet = plan;
  quiet.progress = nullptr;
  std::vector<ResolvedEntry> resolved(entries.size());
  SurveyCallback ignore = [](const ServerResult&) {};
  Run run{entries, quiet, ignore, {}, std::vector<Exchange>(entries.size()), {}, {}, {}, 0, 0, {}};
  PrepareTargets(run);
  const Clock::time_point start = Clock::now();
  const Clock::time_point until = ResolveDeadline(plan, start);
  if (!run.hosts.empty()) {
    NameResolver resolver(run.hosts, plan.resolve);
    std::vector<NameResolver::Result> done;
    // Ends early when every name is settled. Names still out at the limit keep their host number,
    // by which the loop after this tells them apart.
    while (run.unresolvedHosts > 0 && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      resolver.Take(&done);
      for (const NameResolver::Result& result : done) {
        --run.unresolvedHosts;
        for (const uint32_t index : run.hostEntries[result.host]) {
          Target& target = run.targets[index];
          target.host = SIZE_MAX;
          if (result.resolved) {
            target.server.address = result.address;
            target.usable = true;
          } else {
            target.failure = ServerOutcome::Unresolved;
            target.error = "\"" + run.hosts[result.host] + "\" in \"" + entries[index].text +
                           "\" is no IPv4 address and no name that resolves to one";
          }
        }
      }
    }
  }
  // Duplicates are marked only once the wait for names is over, and in list order, so the earliest
  // usable entry of a server is the one kept.
  std::unordered_set<uint64_t> seen;
  for (size_t index = 0; index < entries.size(); ++index) {
    Target& target = run.targets[index];
    if (target.host != SIZE_MAX) {
      target.failure = ServerOutcome::Unresolved;
      target.error = "\"" + run.hosts[target.host] + "\" in \"" + entries[index].text + "\" did not resolve within " +
                     SecondsText(std::chrono::duration<double, std::milli>(until - start).count());
    }
    if (target.usable) target.duplicate = !seen.insert(EndpointKey(target.server)).second;
    resolved[index] = static_cast<ResolvedEntry&>(target);
  }
  return resolved;
}

SurveyTotals RunSurvey(const std::vector<ListEntry>& entries, const SurveyPlan& plan,
                       const SurveyCallback& callback) {
  Run run{entries, plan, callback, {}, std::vector<Exchange>(entries.size()), {}, {}, {}, 0, 0, {}};
  run.asked.reserve(entries.size());
  const Clock::time_point start = Clock::now();
  PrepareTargets(run);
  // What is final before anything is sent: the bad entries; the addresses
  // can be asked at once.
  std::vector<uint32_t> first;
  for (size_t index = 0; index < run.targets.size(); ++index) {
    Target& target = run.targets[index];
    // A name still to be resolved matches neither branch and stays open for the feed.
    if (target.usable) {
      if (Ask(run, index)) first.push_back(static_cast<uint32_t>(index));
    } else if (target.host == SIZE_MAX) {
      Finished(run, index);
    }
  }
  Progress(run);
  const Clock::time_point resolveUntil = ResolveDeadline(plan, start);
  std::unique_ptr<NameResolver> resolver;
  if (!run.hosts.empty()) resolver = std::make_unique<NameResolver>(run.hosts, plan.resolve);
  std::vector<NameResolver::Result> done;
  bool firstFed = false;
  // Hands RunExchanges the entries to ask: the addresses on the first call, and on any call those
  // whose names have resolved since the last. The return value says whether more may follow.
  const ExchangeFeed feed = [&](std::vector<uint32_t>* ready) {
    if (!firstFed) {
      *ready = first;
      firstFed = true;
      std::vector<uint32_t>().swap(first);
    }
    // Also keeps out late lookups: once the remaining names have been given up, the count is zero
    // and their results are no longer taken.
    if (run.unresolvedHosts == 0) return false;
    resolver->Take(&done);
    for (const NameResolver::Result& result : done) {
      --run.unresolvedHosts;
      if (!result.resolved) {
        FailName(run, result.host, "");
        continue;
      }
      for (const uint32_t index : run.hostEntries[result.host]) {
        Target& target = run.targets[index];
        target.host = SIZE_MAX;
        target.server.address = result.address;
        target.usable = true;
        if (Ask(run, index)) ready->push_back(index);
      }
    }
    if (run.unresolvedHosts > 0 && Clock::now() >= resolveUntil) {
      for (size_t host = 0; host < run.hosts.size(); ++host) {
        bool pending = false;
        // The entries of a name are settled together, so one that still carries the host number
        // means the name has no result yet.
        for (const uint32_t index : run.hostEntries[host]) pending = pending || run.targets[index].host == host;
        if (pending) {
          FailName(run, host,
                   "did not resolve within " +
                       SecondsText(std::chrono::duration<double, std::milli>(resolveUntil - start).count()));
        }
      }
      run.unresolvedHosts = 0;
    }
    return run.unresolvedHosts > 0;
  };
  std::unique_ptr<ExchangeMemory> own;
  // A plan's memory carries over to the next run; without one, the run makes a memory of its own
  // that ends with it.
  ExchangeMemory* memory = plan.memory != nullptr ? &plan.memory->impl().exchanges : nullptr;
  if (memory == nullptr) {
    own = std::make_unique<ExchangeMemory>(false);
    memory = own.get();
  }
  ExchangeTotals totals;
  try {
    totals = RunExchanges(*memory, run.exchanges, plan.kind, RequestOf(plan), TimingOf(plan),
                          [&](size_t index) { Finished(run, index); }, feed);
  } catch (const ExchangeError& error) {
    // Turned into the error type that callers of a survey know. The callback may already have run
    // by then, for bad entries found before the exchanges began.
    throw SurveyError{error.message};
  }
  // The deadline came while names were still being resolved.
  for (size_t host = 0; host < run.hosts.size(); ++host) {
    // Names settled by the feed carry no host number any more; this finds those left when the
    // exchanges ended before the feed gave them up.
    bool pending = false;
    for (const uint32_t index : run.hostEntries[host]) pending = pending || run.targets[index].host == host;
    if (pending) FailName(run, host, "did not resolve before the deadline");
  }
  run.totals.strays = static_cast<size_t>(totals.strayDatagrams);
  return run.totals;
}
