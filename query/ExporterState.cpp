/*
 * Decides for each request whether to answer from memory, join work under way or start a new
 * survey, for the whole list as well as for single targets. A finished survey passes through
 * KeepAddresses and Record into SnapshotLocked, whose read-only view goes to everyone still
 * waiting; a finished probe passes through ProbeResult into a cache bounded in bytes. One mutex
 * guards the shared state: askList_ and askOne_ run without it, while helpers such as Record and
 * Keep expect it held. Threads are counted from before they start until after their replies, and
 * Drain waits for that count to reach zero.
 */
#include "ExporterState.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <stdexcept>

#include "ExporterLog.h"
#include "Metrics.h"
#include "SurveyThread.h"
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

std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

// What a cached probe costs besides its strings: the map's and the list's
// nodes and the entry itself.
constexpr size_t kEntryOverhead = 256;

// The texts of the status record that korvane_server_info carries.
constexpr const char* kNameFields[] = {"text_0", "text_18"};

// A field the record lacks is left out, so a server that shows neither gives an empty object.
nlohmann::json NamesOf(const ServerState& state) {
  nlohmann::json names = nlohmann::json::object();
  for (const char* field : kNameFields) {
    const auto found = state.status.find(field);
    if (found != state.status.end()) names[field] = *found;
  }
  return names;
}

// A server that went down, and one that came back, in the log; before is
// null for the first answer seen of it.
void LogTurn(const ServerState* before, const ServerState& now, const char* by) {
  // With before null, wasUp is false: a first answer that is up is logged at debug level only,
  // while one that is down warns at once. Down after down and up after up log nothing.
  const bool wasUp = before != nullptr && before->up;
  if (!now.up && (before == nullptr || wasUp)) {
    LogFields fields = {{"server", now.server}};
    if (!now.entry.empty()) fields.push_back({"entry", now.entry});
    fields.push_back({"by", by});
    fields.push_back({"result", now.result});
    fields.push_back({"reason", now.error.empty() ? now.result : now.error});
    Log(LogLevel::Warn, "server down", fields);
  } else if (now.up && !wasUp) {
    LogFields fields = {{"server", now.server}};
    if (!now.entry.empty()) fields.push_back({"entry", now.entry});
    fields.push_back({"by", by});
    fields.push_back({"players", std::to_string(now.players.size())});
    Log(before == nullptr ? LogLevel::Debug : LogLevel::Info, before == nullptr ? "server up" : "server up again",
        fields);
  }
}

// An entry named by a name that did not resolve this time keeps the
// address it had, so that its series stay the same series.
void KeepAddresses(const std::vector<ServerState>& before, std::vector<ServerState>* now) {
  // Entries are matched by position, so after a change of length nothing is carried over.
  if (before.size() != now->size()) return;
  for (size_t i = 0; i < now->size(); ++i) {
    ServerState& state = (*now)[i];
    // A bad entry is expected to carry its own text as its server. If this position held entry N
    // at address A and now comes back as a bad entry with server N, it gets server A and entry N
    // again; other text at the position is left alone.
    if (state.result == "bad entry" && !before[i].entry.empty() && before[i].entry == state.server) {
      state.server = before[i].server;
      state.entry = before[i].entry;
    }
  }
}

// One of the names kept of a server's last answer, empty when it had none.
std::string NameIn(const nlohmann::json& names, const char* field) {
  const auto found = names.find(field);
  return found != names.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

ExporterState::ExporterState(AskListFunction askList, AskOneFunction askOne, ExporterOptions options)
    : askList_(std::move(askList)),
      askOne_(std::move(askOne)),
      options_(options),
      newTokens_(options.newTargetBurst),
      tokensAt_(Steady::now()) {}

// The survey and probe threads use this object through a captured this, so none may outlive it.
ExporterState::~ExporterState() { Drain(); }

void ExporterState::Drain() {
  std::unique_lock<std::mutex> guard(lock_);
  idle_.wait(guard, [&] { return threads_ == 0; });
}

// Called with the lock held and before the thread is started, so that Drain can't see a count of
// zero in between.
void ExporterState::Started() { ++threads_; }

void ExporterState::Ended() {
  std::lock_guard<std::mutex> guard(lock_);
  // Notified with the lock still held: Drain can't return, and the object can't be destroyed,
  // before notify_all is done.
  if (--threads_ == 0) idle_.notify_all();
}

// The caller holds the lock. Histories are keyed by server address, which is why addresses have to
// be restored before this runs.
void ExporterState::Record(const std::vector<ServerState>& servers) {
  const WallClock::time_point now = WallClock::now();
  // One hour in 360 slots makes a slot of 10 seconds. The division in slotOf drops the remainder,
  // so two times share a number exactly when they fall in the same slot.
  const auto slotLength = std::chrono::duration_cast<WallClock::duration>(kSparklineSpan) / kSlotsPerSpan;
  const auto slotOf = [&](WallClock::time_point at) { return at.time_since_epoch() / slotLength; };
  for (const ServerState& state : servers) {
    History& history = history_[state.server];
    const std::vector<nlohmann::json> events = DetectChanges(history.seen ? &history.last : nullptr, state);
    if (!events.empty() && history.seen) {
      history.hasChange = true;
      history.changedAt = state.at;
      // Only the last event is described and the others are counted: three events give the last
      // one's text and " (and 2 more)".
      history.change = DescribeChange(events.back());
      if (events.size() > 1) history.change += " (and " + std::to_string(events.size() - 1) + " more)";
    } else if (!events.empty()) {
      // The first answer is no change; the first sight of a server is.
      history.hasChange = true;
      history.changedAt = state.at;
      history.change = state.up ? "first seen up" : "first seen down";
    }
    // Has to come before history.last is overwritten, since it compares the two.
    LogTurn(history.seen ? &history.last : nullptr, state, "list");
    history.last = state;
    history.seen = true;
    // Only an answer that is up replaces the names; a server that is down keeps those it had.
    if (state.up) history.names = NamesOf(state);
    const PlayerSample sample{state.at, state.up, static_cast<int>(state.players.size())};
    const size_t kept = history.samples.size();
    // Looks at the last sample but one, because a slot may hold two. With samples at seconds 0, 3
    // and 7 of a slot, 0 and 3 are pushed; at 7 the last but one is 0, of the same slot, so 7
    // replaces 3.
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

// Called with the lock held. It builds a whole new view and then swaps the pointer, so requests
// that still hold the former view go on reading it unchanged.
void ExporterState::SnapshotLocked() {
  auto snapshot = std::make_shared<ListView>();
  ListView& view = *snapshot;
  view.servers = servers_;
  view.surveySeconds = surveySeconds_;
  view.errors = errors_;
  // A second copy of the states, for the metrics alone: it gets the kept names filled in, while
  // view.servers and the rows keep what each server really answered.
  std::vector<ServerState> named;
  named.reserve(servers_.size());
  for (const ServerState& state : servers_) {
    PageRow row;
    row.state = state;
    const auto found = history_.find(state.server);
    if (found != history_.end()) {
      row.history.assign(found->second.samples.begin(), found->second.samples.end());
      row.hasChange = found->second.hasChange;
      row.changedAt = found->second.changedAt;
      row.change = found->second.change;
      row.serverName = NameIn(found->second.names, "text_0");
      row.mapName = NameIn(found->second.names, "text_18");
    }
    view.rows.push_back(std::move(row));
    named.push_back(state);
    if (found != history_.end()) KeepNames(&named.back(), found->second.names);
  }
  view.metrics = MetricsText(named, {view.surveySeconds, true, view.errors}, MetricsDialect::Prometheus);
  view_ = std::move(snapshot);
}

void ExporterState::List(Steady::time_point deadline, ListReply reply) {
  std::unique_lock<std::mutex> guard(lock_);
  // All three must hold: a survey has ended, no reload came since it began, and it ended less than
  // the minimum interval ago.
  const bool fresh = surveyed_ && !expired_ && Steady::now() - surveyedAt_ < options_.minInterval;
  if (fresh) {
    const std::shared_ptr<const ListView> view = view_;
    // Replies are given without the lock, which is not recursive: a reply that called back into
    // this object would otherwise block forever.
    guard.unlock();
    return reply(view);
  }
  const auto once = std::make_shared<OnceReply>(std::move(reply));
  // Queued before the check for a running survey, so that the survey's end serves this request
  // whether it was joined or is started below.
  listWaiting_.push_back(once);
  if (surveying_) {
    // A survey runs that may end too late for this request: at its own
    // deadline it takes the answers there are.
    if (surveyDeadline_ > deadline) WaitAtMostUntil(deadline, once);
    return;
  }
  surveying_ = true;
  expired_ = false;  // a reload from now on expires this survey's answers too
  surveyDeadline_ = deadline;
  Started();
  guard.unlock();
  if (!StartSurveyThread([this, deadline] { SurveyList(deadline); })) {
    // The caller is then held until the survey ends. SurveyList still calls Ended, so the count
    // stays balanced.
    SurveyList(deadline);  // no thread to be had: on this one
  }
}

// Called with the lock held. The reply is given the survey's answers when
// it ends by the deadline, else the last answers (or, before any, the list
// as not asked yet) then.
void ExporterState::WaitAtMostUntil(Steady::time_point deadline, const std::shared_ptr<OnceReply>& once) {
  // Remembered under the lock: if the survey ends before the waiting thread gets to run, the
  // number has already moved and the wait returns at once.
  const uint64_t running = generation_;
  Started();
  const auto wait = [this, deadline, once, running] {
    std::unique_lock<std::mutex> guard(lock_);
    surveyDone_.wait_until(guard, deadline, [&] { return generation_ != running; });
    // Null means that the survey ended in time; SurveyList then gives the reply from listWaiting_,
    // and this thread only has to count itself out.
    const std::shared_ptr<const ListView> view =
        generation_ != running ? nullptr : view_ ? view_ : NotAskedYetLocked();
    guard.unlock();
    if (view) once->Give(view);
    Ended();
  };
  if (!StartSurveyThread(wait)) {
    // Ended would take the lock that is already held here. Nobody needs waking either, since the
    // running survey still counts and the number can't reach zero.
    --threads_;
    once->Give(view_ ? view_ : NotAskedYetLocked());
  }
}

std::shared_ptr<const ListView> ExporterState::Latest() {
  std::shared_ptr<const ListView> view;
  {
    // The view is taken before List is called, and the lock is released in between because List
    // takes it itself.
    std::lock_guard<std::mutex> guard(lock_);
    view = view_ ? view_ : NotAskedYetLocked();
  }
  // Fresh answers come back at once and are dropped; stale ones start the
  // survey that the next look shows.
  List(Steady::time_point::max(), [](const std::shared_ptr<const ListView>&) {});
  return view;
}

// Called with the lock held. Built on first need and then shared, so its times are those of that
// first build.
std::shared_ptr<const ListView> ExporterState::NotAskedYetLocked() {
  if (!notAskedYet_) {
    auto view = std::make_shared<ListView>();
    view->servers = options_.listed;
    for (ServerState& state : view->servers) {
      state.result = "no answer";
      state.error = "not asked yet";
      state.at = WallClock::now();
      PageRow row;
      row.state = state;
      row.asked = false;
      view->rows.push_back(std::move(row));
    }
    view->metrics = MetricsText(view->servers, {0, true, 0}, MetricsDialect::Prometheus);
    notAskedYet_ = std::move(view);
  }
  return notAskedYet_;
}

void ExporterState::SurveyList(Steady::time_point deadline) {
  const Steady::time_point start = Steady::now();
  std::vector<ServerState> servers;
  bool failed = false;
  std::string why;
  // The lock is not held here, so other requests can be answered or queued while the servers are
  // asked. An exception leaves servers_ and surveySeconds_ as the last good survey set them.
  try {
    servers = askList_(deadline);
  } catch (const std::exception& error) {
    failed = true;
    why = error.what();
  }
  // Taken before the lock, so that waiting for it is not counted as survey time.
  const double seconds = SecondsSince(start);
  std::unique_lock<std::mutex> guard(lock_);
  surveying_ = false;
  surveyed_ = true;
  // Even a survey that failed waits out the interval before the next.
  surveyedAt_ = Steady::now();
  if (failed) {
    ++errors_;
    Log(LogLevel::Error, "the list could not be asked", {{"reason", why}});
  } else {
    // Counts surveys, not entries: three bad entries in one survey add 1.
    const bool badEntry = std::any_of(servers.begin(), servers.end(),
                                      [](const ServerState& state) { return state.result == "bad entry"; });
    if (badEntry) ++errors_;
    // Needs the former servers_, so it comes before the move, and before Record, which files each
    // history under the address.
    KeepAddresses(servers_, &servers);
    servers_ = std::move(servers);
    surveySeconds_ = seconds;
    Record(servers_);
    Log(LogLevel::Debug, "list surveyed",
        {{"servers", std::to_string(servers_.size())}, {"seconds", SecondsText(seconds)}});
  }
  // Done after a failure too, so that the raised error count reaches the metrics.
  SnapshotLocked();
  ++generation_;
  surveyDone_.notify_all();
  std::vector<std::shared_ptr<OnceReply>> waiting;
  // Emptied under the lock, in the same hold that cleared surveying_: a request that comes later
  // starts or joins another survey instead of being added to a list already served.
  waiting.swap(listWaiting_);
  const std::shared_ptr<const ListView> view = view_;
  guard.unlock();
  for (const auto& once : waiting) once->Give(view);
  // Comes after the replies, so that Drain returns only once they have been given.
  Ended();
}

void ExporterState::ExpireList() {
  std::lock_guard<std::mutex> guard(lock_);
  // SurveyList never clears this flag, so a survey already running doesn't count as fresh when it
  // ends. The view itself stays in place for Latest.
  expired_ = true;
}

std::shared_ptr<const ListView> ExporterState::List() {
  std::promise<std::shared_ptr<const ListView>> answer;
  std::future<std::shared_ptr<const ListView>> future = answer.get_future();
  // The lambda may refer to the local promise because get() below doesn't return before the reply
  // has set it.
  List(Steady::time_point::max(), [&answer](std::shared_ptr<const ListView> view) { answer.set_value(view); });
  return future.get();
}

bool ExporterState::TakeNewTarget(Steady::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - tokensAt_).count();
  tokensAt_ = now;
  newTokens_ = std::min(options_.newTargetBurst, newTokens_ + elapsed * options_.newTargetsPerSecond);
  if (newTokens_ < 1) return false;
  newTokens_ -= 1;
  return true;
}

void ExporterState::Probe(const std::string& target, bool listed, Steady::time_point deadline,
                          ProbeReply reply) {
  std::unique_lock<std::mutex> guard(lock_);
  const Steady::time_point now = Steady::now();
  const auto cached = probes_.find(target);
  if (cached != probes_.end()) {
    // Moves the target to the recently asked end, even when its answer is stale. splice relinks
    // the node, so the iterator kept in the entry stays valid.
    useOrder_.splice(useOrder_.end(), useOrder_, cached->second.use);
    if (now - cached->second.at < options_.minInterval) {
      const ProbeView view = cached->second.view;
      guard.unlock();
      return reply(view);
    }
  }
  ProbeView refused;
  const auto under = running_.find(target);
  if (under != running_.end()) {
    // Joined only if the running probe must end by this request's deadline. One that may run until
    // second 12 can't serve a request due at second 10, which is told Busy rather than starting a
    // second probe.
    if (under->second.deadline <= deadline) {
      under->second.waiting.push_back(std::move(reply));
      return;
    }
    refused.verdict = ProbeVerdict::Busy;
    refused.why = "a probe of this target is under way";
  } else if (probesRunning_ >= options_.probesAtOnce) {
    refused.verdict = ProbeVerdict::Busy;
    refused.why = "too many probes at once";
  } else if (!listed && cached == probes_.end() && !TakeNewTarget(now)) {
    refused.verdict = ProbeVerdict::TooManyNew;
    refused.why = "too many new targets of late";
  } else {
    ++probesRunning_;
    running_[target].deadline = deadline;
    running_[target].waiting.push_back(std::move(reply));
    Started();
    guard.unlock();
    if (!StartSurveyThread([this, target, deadline] { RunProbe(target, deadline); })) {
      RunProbe(target, deadline);  // no thread to be had: on this one
    }
    return;
  }
  // Such a refusal is not cached, so the next request is judged anew.
  guard.unlock();
  Log(LogLevel::Debug, "probe refused", {{"target", target}, {"reason", refused.why}});
  reply(refused);
}

void ExporterState::RunProbe(const std::string& target, Steady::time_point deadline) {
  const Steady::time_point start = Steady::now();
  ProbeAsked asked;
  try {
    asked = askOne_(target, deadline);
  } catch (const std::exception& error) {
    asked = ProbeAsked();
    asked.state.server = target;
    asked.state.result = "no answer";
    asked.state.error = error.what();
    asked.state.at = WallClock::now();
  }
  const double seconds = SecondsSince(start);
  std::unique_lock<std::mutex> guard(lock_);
  --probesRunning_;
  // Stores the answer in the same hold of the lock that removes the target from running_. A
  // request in that moment finds either the probe or its answer, unless the answer was too large
  // to keep.
  const ProbeView view = ProbeResult(target, std::move(asked), seconds);
  std::vector<ProbeReply> waiting;
  const auto under = running_.find(target);
  if (under != running_.end()) {
    waiting.swap(under->second.waiting);
    running_.erase(under);
  }
  guard.unlock();
  for (const ProbeReply& reply : waiting) reply(view);
  Ended();
}

// The probe's answer as it is served and kept. A server that is down keeps
// the address and the names it was last seen with.
ProbeView ExporterState::ProbeResult(const std::string& target, ProbeAsked asked, double seconds) {
  CachedProbe entry;
  entry.at = Steady::now();
  entry.view.seconds = seconds;
  const auto earlier = probes_.find(target);
  const CachedProbe* last = earlier != probes_.end() ? &earlier->second : nullptr;
  // A refusal is cached as well, so the same name is not looked at again within the minimum
  // interval.
  if (asked.refused) {
    entry.view.verdict = ProbeVerdict::Refused;
    entry.view.why = asked.why;
    Log(LogLevel::Debug, "probe refused", {{"target", target}, {"reason", asked.why}});
  } else {
    ServerState& state = asked.state;
    if (last != nullptr && !last->server.empty() && state.result == "bad entry") {
      state.server = last->server;
      state.entry = target;
    }
    // LogTurn reads only up from the earlier state, so the cache needs no full ServerState. After
    // a refusal there is no earlier answer, and the next one is logged as the first.
    ServerState before;
    if (last != nullptr && last->view.verdict == ProbeVerdict::Answered) {
      before.server = state.server;
      before.up = last->view.up;
    }
    LogTurn(last != nullptr && last->view.verdict == ProbeVerdict::Answered ? &before : nullptr, state,
            "probe");
    entry.server = state.server;
    entry.names = state.up ? NamesOf(state) : (last != nullptr ? last->names : nlohmann::json::object());
    // Has to precede MetricsText, which would otherwise write a server that is down without its
    // kept names.
    KeepNames(&state, entry.names);
    entry.view.up = state.up;
    entry.view.metrics = MetricsText({state}, {seconds, false, 0}, MetricsDialect::Prometheus);
  }
  // Copied before the move, because Keep may drop an entry that is too large and the caller needs
  // the answer all the same.
  const ProbeView view = entry.view;
  Keep(target, std::move(entry));
  return view;
}

// Into the cache, which holds at most its bytes: the targets asked least
// recently go first.
void ExporterState::Keep(const std::string& target, CachedProbe entry) {
  const auto earlier = probes_.find(target);
  if (earlier != probes_.end()) {
    // The former entry goes first, so its bytes are not counted twice and a stale answer doesn't
    // remain when the new one can't be kept.
    probeBytes_ -= earlier->second.bytes;
    useOrder_.erase(earlier->second.use);
    probes_.erase(earlier);
  }
  // The target counts twice, as the map's key and as the item in useOrder_. The sum is an
  // estimate, but the same number is added and later subtracted.
  entry.bytes = kEntryOverhead + 2 * target.size() + entry.view.metrics.size() + entry.view.why.size() +
                entry.server.size() + entry.names.dump().size();
  // Larger than the whole cache: given up before anything else is evicted for it.
  if (entry.bytes > options_.probeCacheBytes) return;
  // With a limit of 1000, three entries of 300 and a new one of 300, the sum of 1200 evicts one,
  // and 900 fits. useOrder_ and probes_ hold the same targets, so the find succeeds.
  while (probeBytes_ + entry.bytes > options_.probeCacheBytes && !useOrder_.empty()) {
    const auto oldest = probes_.find(useOrder_.front());
    probeBytes_ -= oldest->second.bytes;
    probes_.erase(oldest);
    useOrder_.pop_front();
  }
  probeBytes_ += entry.bytes;
  // Set before the entry moves into the map; the list's iterators stay valid while other items
  // come and go.
  entry.use = useOrder_.insert(useOrder_.end(), target);
  probes_.emplace(target, std::move(entry));
}

ProbeView ExporterState::Probe(const std::string& target, bool listed) {
  std::promise<ProbeView> answer;
  std::future<ProbeView> future = answer.get_future();
  // With max() as its deadline this can join any running probe of the target, but it may still be
  // refused for the number of probes or of new targets.
  Probe(target, listed, Steady::time_point::max(), [&answer](const ProbeView& view) { answer.set_value(view); });
  return future.get();
}

size_t ExporterState::ProbeCacheBytes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return probeBytes_;
}

// A field the state already has wins, whatever its value; one missing from both stays missing.
void KeepNames(ServerState* state, const nlohmann::json& names) {
  for (const char* field : kNameFields) {
    if (state->status.contains(field)) continue;
    const auto found = names.find(field);
    if (found != names.end()) state->status[field] = *found;
  }
}

bool ValidProbeTarget(const std::string& target) {
  // Split at the last colon. An earlier one falls into the host part and fails the letter check
  // there, so an IPv6 address is refused, bracketed or not.
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon > 253) return false;
  const std::string port = target.substr(colon + 1);
  // At most five digits keep value at or below 99999, so the sum below can't overflow. Leading
  // zeros pass: 00080 is port 80.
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
  // The colon is not at position 0, so the first character belongs to the host.
  return target[0] != '-' && target[0] != '.';
}
