#include "ExporterState.h"

#include <algorithm>
#include <stdexcept>

#include "Metrics.h"
#include "WatchChanges.h"

namespace {

using Steady = std::chrono::steady_clock;

// The hour is cut in this many slots, and each slot keeps at most its
// first sample and its latest, so that a server scraped every second still
// keeps at most 720 samples and no change is lost to the sparkline's eye.
constexpr int kSlotsPerSpan = 360;

double SecondsSince(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

}  // namespace

ExporterState::ExporterState(AskListFunction askList, AskOneFunction askOne, ExporterOptions options)
    : askList_(std::move(askList)), askOne_(std::move(askOne)), options_(options) {}

void ExporterState::Record(const std::vector<ServerState>& servers) {
  const WallClock::time_point now = WallClock::now();
  const auto slotLength = std::chrono::duration_cast<WallClock::duration>(kSparklineSpan) / kSlotsPerSpan;
  const auto slotOf = [&](WallClock::time_point at) { return at.time_since_epoch() / slotLength; };
  for (const ServerState& state : servers) {
    History& history = history_[state.server];
    const std::vector<nlohmann::json> events = DetectChanges(history.seen ? &history.last : nullptr, state);
    if (!events.empty() && history.seen) {
      history.hasChange = true;
      history.changedAt = state.at;
      history.change = DescribeChange(events.back());
      if (events.size() > 1) history.change += " (and " + std::to_string(events.size() - 1) + " more)";
    } else if (!events.empty()) {
      // The first answer is no change; the first sight of a server is.
      history.hasChange = true;
      history.changedAt = state.at;
      history.change = state.up ? "first seen up" : "first seen down";
    }
    history.last = state;
    history.seen = true;
    const PlayerSample sample{state.at, state.up, static_cast<int>(state.players.size())};
    const size_t kept = history.samples.size();
    if (kept >= 2 && slotOf(history.samples[kept - 2].at) == slotOf(sample.at)) {
      history.samples.back() = sample;
    } else {
      history.samples.push_back(sample);
    }
    while (!history.samples.empty() && history.samples.front().at < now - kSparklineSpan) {
      history.samples.pop_front();
    }
  }
}

void ExporterState::SnapshotLocked() {
  auto snapshot = std::make_shared<ListView>();
  ListView& view = *snapshot;
  view.servers = servers_;
  view.surveySeconds = surveySeconds_;
  view.errors = errors_;
  for (const ServerState& state : servers_) {
    PageRow row;
    row.state = state;
    const auto found = history_.find(state.server);
    if (found != history_.end()) {
      row.history.assign(found->second.samples.begin(), found->second.samples.end());
      row.hasChange = found->second.hasChange;
      row.changedAt = found->second.changedAt;
      row.change = found->second.change;
    }
    view.rows.push_back(std::move(row));
  }
  view.metrics =
      MetricsText(view.servers, {view.surveySeconds, true, view.errors}, MetricsDialect::Prometheus);
  view_ = std::move(snapshot);
}

std::shared_ptr<const ListView> ExporterState::List() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    const bool fresh = surveyed_ && !expired_ && Steady::now() - surveyedAt_ < options_.minInterval;
    if (fresh) return view_;
    if (!surveying_) break;
    const uint64_t running = generation_;
    surveyDone_.wait(guard, [&] { return generation_ != running; });
    return view_;  // the answers of the survey it waited for
  }
  surveying_ = true;
  expired_ = false;  // a reload from now on expires this survey's answers too
  guard.unlock();
  const Steady::time_point start = Steady::now();
  std::vector<ServerState> servers;
  bool failed = false;
  try {
    servers = askList_();
  } catch (const std::exception&) {
    failed = true;
  }
  const double seconds = SecondsSince(start);
  guard.lock();
  surveying_ = false;
  surveyed_ = true;
  ++generation_;
  // Even a survey that failed waits out the interval before the next.
  surveyedAt_ = Steady::now();
  if (failed) {
    ++errors_;
  } else {
    const bool badEntry = std::any_of(servers.begin(), servers.end(),
                                      [](const ServerState& state) { return state.result == "bad entry"; });
    if (badEntry) ++errors_;
    servers_ = std::move(servers);
    surveySeconds_ = seconds;
    Record(servers_);
  }
  SnapshotLocked();
  surveyDone_.notify_all();
  return view_;
}

void ExporterState::ExpireList() {
  std::lock_guard<std::mutex> guard(lock_);
  expired_ = true;
}

ProbeView ExporterState::Probe(const std::string& target) {
  std::unique_lock<std::mutex> guard(lock_);
  const Steady::time_point now = Steady::now();
  const auto cached = probes_.find(target);
  if (cached != probes_.end() && now - cached->second.at < options_.minInterval) return cached->second.view;
  if (probesRunning_ >= options_.probesAtOnce) {
    ProbeView busy;
    busy.busy = true;
    return busy;
  }
  ++probesRunning_;
  guard.unlock();
  ProbeView view;
  const Steady::time_point start = Steady::now();
  try {
    view.state = askOne_(target);
  } catch (const std::exception& error) {
    view.state.server = target;
    view.state.result = "no answer";
    view.state.error = error.what();
    view.state.at = WallClock::now();
  }
  view.seconds = SecondsSince(start);
  guard.lock();
  --probesRunning_;
  if (probes_.size() >= options_.probeCacheEntries) {
    for (auto it = probes_.begin(); it != probes_.end();) {
      it = Steady::now() - it->second.at >= options_.minInterval ? probes_.erase(it) : std::next(it);
    }
  }
  if (probes_.size() >= options_.probeCacheEntries) {
    probes_.erase(std::min_element(probes_.begin(), probes_.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; }));
  }
  probes_[target] = CachedProbe{Steady::now(), view};
  return view;
}

bool ValidProbeTarget(const std::string& target) {
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon > 253) return false;
  const std::string port = target.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  for (size_t i = 0; i < colon; ++i) {
    const char c = target[i];
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!allowed) return false;
  }
  return target[0] != '-' && target[0] != '.';
}
