#include "QueryExchange.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <unordered_map>

namespace {

using Clock = std::chrono::steady_clock;

// New requests sent between two reads of the socket, and datagrams read
// before the next requests go out: sending is paced by reading.
constexpr int kSendBurst = 32;
constexpr int kReadBurst = 256;

double MillisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

struct TryTimer {
  Clock::time_point due;
  uint32_t index;
  int attempt;
};

struct ExchangeState {
  Clock::time_point firstSent;
  Clock::time_point lastSent;
  bool active = false;
  bool done = false;
  uint32_t nextSameServer = 0;  // index + 1 of the next exchange with this server
};

struct Run {
  QuerySocket& socket;
  std::vector<Exchange>& exchanges;
  const ExchangeTiming& timing;
  const ExchangeFinished& finished;
  std::vector<ExchangeState> states;
  // The exchange that has each server's attention, by source address and port.
  std::unordered_map<uint64_t, uint32_t> active;
  std::deque<uint32_t> waiting;  // not yet started, in order
  std::deque<TryTimer> timers;   // in order of their due time: every try waits the same
  size_t unfinished = 0;
  int exchangesStarted = 0;  // a report that names no server fits only the first
  ExchangeTotals totals;
};

void FinishExchange(Run& run, uint32_t index, Clock::time_point now) {
  ExchangeState& state = run.states[index];
  Exchange& exchange = run.exchanges[index];
  if (state.active) {
    exchange.elapsedMs = MillisecondsBetween(state.firstSent, now);
    run.active.erase(EndpointKey(exchange.server));
  }
  state.active = false;
  state.done = true;
  --run.unfinished;
  if (state.nextSameServer != 0) run.waiting.push_front(state.nextSameServer - 1);
  if (run.finished) run.finished(index);
}

void SendTry(Run& run, uint32_t index, Clock::time_point now) {
  Exchange& exchange = run.exchanges[index];
  ++exchange.attempts;
  run.states[index].lastSent = now;
  run.socket.Send(exchange.server, exchange.request);
  run.timers.push_back({now + std::chrono::milliseconds(run.timing.timeoutMs), index, exchange.attempts});
}

// Starts waiting exchanges while fewer than maxInFlight servers are waited for.
void StartWaiting(Run& run, Clock::time_point now) {
  for (int sent = 0; sent < kSendBurst && !run.waiting.empty() &&
                     static_cast<int>(run.active.size()) < run.timing.maxInFlight;
       ++sent) {
    const uint32_t index = run.waiting.front();
    run.waiting.pop_front();
    ExchangeState& state = run.states[index];
    state.active = true;
    state.firstSent = now;
    run.active[EndpointKey(run.exchanges[index].server)] = index;
    ++run.exchangesStarted;
    SendTry(run, index, now);
  }
}

// Tries again, or gives up on, each exchange whose try has waited long enough.
void ExpireTries(Run& run, Clock::time_point now) {
  while (!run.timers.empty() && run.timers.front().due <= now) {
    const TryTimer timer = run.timers.front();
    run.timers.pop_front();
    const Exchange& exchange = run.exchanges[timer.index];
    if (run.states[timer.index].done || exchange.attempts != timer.attempt) continue;
    if (exchange.attempts <= run.timing.retries) {
      SendTry(run, timer.index, now);
    } else {
      FinishExchange(run, timer.index, now);
    }
  }
}

void TakeDatagram(Run& run, const Received& received, Clock::time_point now) {
  const auto found = run.active.find(EndpointKey(received.from));
  if (found == run.active.end()) {
    ++run.totals.strayDatagrams;
    return;
  }
  const uint32_t index = found->second;
  Exchange& exchange = run.exchanges[index];
  Bytes datagram(received.data, received.data + received.size);
  std::string error;
  if (!IsWellFormedAnswer(exchange.kind, datagram, &error)) {
    ++exchange.badDatagrams;
    exchange.badReason = std::move(error);
    return;
  }
  exchange.answered = true;
  exchange.answer = std::move(datagram);
  exchange.roundTripMs = MillisecondsBetween(run.states[index].lastSent, now);
  FinishExchange(run, index, now);
}

// A closed port ends its exchange at once. When the platform does not say
// whose port it was, it can only be the one server asked so far.
void TakeUnreachable(Run& run, const Received& received, Clock::time_point now) {
  uint32_t index = 0;
  if (received.fromKnown) {
    const auto found = run.active.find(EndpointKey(received.from));
    if (found == run.active.end()) return;
    index = found->second;
  } else {
    if (run.exchangesStarted != 1 || run.active.size() != 1) return;
    index = run.active.begin()->second;
  }
  run.exchanges[index].unreachable = true;
  FinishExchange(run, index, now);
}

void ReadSocket(Run& run) {
  for (int read = 0; read < kReadBurst; ++read) {
    const Received received = run.socket.ReceiveNow();
    const Clock::time_point now = Clock::now();
    if (received.kind == ReceiveKind::Nothing) return;
    if (received.kind == ReceiveKind::Datagram) {
      TakeDatagram(run, received, now);
    } else {
      TakeUnreachable(run, received, now);
    }
  }
}

int MillisecondsToWait(const Run& run, Clock::time_point now, Clock::time_point deadline) {
  if (!run.waiting.empty() && static_cast<int>(run.active.size()) < run.timing.maxInFlight) return 0;
  Clock::time_point until = deadline;
  if (!run.timers.empty()) until = std::min(until, run.timers.front().due);
  const double left = std::min(MillisecondsBetween(now, until), 1000.0);
  return left <= 0 ? 0 : static_cast<int>(left) + 1;
}

void GiveUpUnfinished(Run& run, Clock::time_point now) {
  for (uint32_t index = 0; index < run.exchanges.size(); ++index) {
    if (!run.states[index].done) FinishExchange(run, index, now);
  }
}

// Each server's first exchange waits in list order; later ones with the
// same server follow it.
void QueueExchanges(Run& run) {
  std::unordered_map<uint64_t, uint32_t> last;
  last.reserve(run.exchanges.size());
  for (uint32_t index = 0; index < run.exchanges.size(); ++index) {
    const auto placed = last.emplace(EndpointKey(run.exchanges[index].server), index);
    if (placed.second) {
      run.waiting.push_back(index);
    } else {
      run.states[placed.first->second].nextSameServer = index + 1;
      placed.first->second = index;
    }
  }
}

}  // namespace

bool IsWellFormedAnswer(AnswerKind kind, const Bytes& datagram, std::string* error) {
  if (kind == AnswerKind::Status) {
    StatusReply reply;
    return DecodeStatusReply(datagram, &reply, error);
  }
  PlayerFoundReply reply;
  return DecodePlayerFound(datagram, &reply, error);
}

int ReceiveBufferFor(int maxInFlight) {
  // A small answer costs a few hundred bytes of bookkeeping besides its data.
  constexpr int kPerAnswer = 2048;
  return std::max(maxInFlight, 128) * kPerAnswer;
}

ExchangeTotals RunExchanges(QuerySocket& socket, std::vector<Exchange>& exchanges,
                            const ExchangeTiming& timing, const ExchangeFinished& finished) {
  Run run{socket, exchanges,        timing, finished, std::vector<ExchangeState>(exchanges.size()), {}, {},
          {},     exchanges.size(), 0,      {}};
  run.active.reserve(
      std::min<size_t>(exchanges.size(), static_cast<size_t>(std::max(timing.maxInFlight, 1))));
  QueueExchanges(run);
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline =
      timing.deadlineMs > 0 ? start + std::chrono::milliseconds(timing.deadlineMs) : Clock::time_point::max();
  while (run.unfinished > 0) {
    Clock::time_point now = Clock::now();
    if (now >= deadline) {
      GiveUpUnfinished(run, now);
      break;
    }
    ExpireTries(run, now);
    StartWaiting(run, now);
    now = Clock::now();
    if (run.unfinished > 0 && socket.Wait(MillisecondsToWait(run, now, deadline))) ReadSocket(run);
  }
  return run.totals;
}
