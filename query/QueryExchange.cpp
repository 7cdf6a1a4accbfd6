#include "QueryExchange.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <unordered_map>

namespace {

using Clock = std::chrono::steady_clock;

// New servers asked between two reads, and datagrams read before the next
// requests go out (from one socket, and in all): sending is paced by
// reading.
constexpr int kSendBurst = 32;
constexpr int kReadBurstPerSocket = 16;
constexpr int kReadBurst = 1024;
// A server's tries that still count when answered late: a few (a try and
// its repeat after a Challenge, from a shared socket and then from one of
// its own), and of those on sockets of their own the newest two.
constexpr size_t kTriesKept = 6;
constexpr size_t kAloneKept = 2;
// Challenges of one exchange that are answered by a repeat.
constexpr int kChallengesAnswered = 2;
// Sockets shared by the tries that the echo protects, opened as the window
// grows (one for every kTriesPerShared servers waited for), each with a
// receive buffer for many answers.
constexpr size_t kSharedKept = 1024;
constexpr size_t kTriesPerShared = 8;
constexpr int kSharedReceiveBuffer = 1 << 20;
// The window: where it starts, and how often it may double or shrink.
constexpr int kInitialWindow = 4096;
constexpr auto kWindowPeriod = std::chrono::milliseconds(100);
// Fewer lost tries than this in a period say nothing of the path.
constexpr int kLossesThatCount = 4;
// A cookie is taken in its slot and the next; one older than two slots is
// not worth sending.
constexpr auto kCookieLife = std::chrono::milliseconds(2 * kCookieSlotMilliseconds);

constexpr uint32_t kNoOwner = UINT32_MAX;

// Shared sockets take at most a quarter of what the descriptor limit
// leaves, so that sockets of their own remain for the tries that need them.
size_t SharedLimit() { return std::max<size_t>(1, std::min(kSharedKept, SocketSet::Limit() / 4)); }

double MillisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

uint32_t U32At(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
         (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

enum class Participation : uint8_t { Unknown, Yes, No };

struct Try {
  Clock::time_point sentAt;
  Clock::time_point attemptAt;  // when this attempt first went out (a repeat's is its challenged try's)
  uint32_t nonce = 0;
  int32_t socket = -1;
  uint8_t attempt = 0;
  bool alone = false;  // on a socket opened for it, whose port only its server has seen
};

struct ExchangeState {
  Clock::time_point firstSent;
  std::vector<Try> tries;  // outstanding, oldest first
  uint32_t serial = 0;     // of the newest try: its timer is the one that counts
  uint8_t challenges = 0;
  bool askedAlone = false;  // asked from a socket of its own after an answer without the echo
  bool queued = false;
  bool active = false;
  bool done = false;
};

// What became of the servers first asked in one period of the window.
struct PeriodRecord {
  int64_t period = -1;
  int answered = 0;
  int lost = 0;  // of those, the ones answered only to a retry: a try was lost on the way
};

struct TryTimer {
  Clock::time_point due;
  uint32_t exchange;
  uint32_t serial;
};

}  // namespace

// What one socket is used for.
struct SocketUse {
  uint32_t serial = 0;        // which opening of this id
  int tries = 0;              // outstanding tries on it
  int homes = 0;              // servers whose cookie belongs to it
  uint32_t owner = kNoOwner;  // the exchange whose unprotected try has it alone
  size_t sharedAt = SIZE_MAX; // its place in the shared list, when there
  bool alone = false;         // opened for one try, closed after it
};

struct KnownServer {
  std::array<uint8_t, kCookieSize> cookie{};
  Clock::time_point cookieAt;
  int32_t socket = -1;  // the socket the cookie belongs to
  uint32_t socketSerial = 0;
  Participation participates = Participation::Unknown;
};

struct ExchangeMemory::State {
  bool keep = true;
  SocketSet sockets;
  std::vector<SocketUse> uses;  // by socket id
  std::vector<int> shared;      // open sockets no unprotected try has alone
  uint32_t serials = 0;
  std::unordered_map<uint64_t, KnownServer> servers;
  std::array<uint8_t, 4096> random{};
  size_t randomLeft = 0;

  uint32_t Nonce() {
    if (randomLeft < 4) {
      FillRandom(random.data(), random.size());
      randomLeft = random.size();
    }
    randomLeft -= 4;
    return U32At(random.data() + randomLeft);
  }

  SocketUse& Use(int id) {
    if (static_cast<size_t>(id) >= uses.size()) uses.resize(static_cast<size_t>(id) + 1);
    return uses[static_cast<size_t>(id)];
  }

  bool IsOpen(int id, uint32_t serial) const {
    return id >= 0 && static_cast<size_t>(id) < uses.size() && uses[static_cast<size_t>(id)].serial == serial &&
           serial != 0;
  }

  void AddShared(int id) {
    SocketUse& use = Use(id);
    if (use.sharedAt != SIZE_MAX) return;
    use.sharedAt = shared.size();
    shared.push_back(id);
  }

  void RemoveShared(int id) {
    SocketUse& use = Use(id);
    if (use.sharedAt == SIZE_MAX) return;
    const int last = shared.back();
    shared[use.sharedAt] = last;
    Use(last).sharedAt = use.sharedAt;
    shared.pop_back();
    use.sharedAt = SIZE_MAX;
  }

  int OpenSocket(std::string* error, int receiveBufferBytes = 0) {
    const int id = sockets.Open(error, receiveBufferBytes);
    if (id < 0) return -1;
    SocketUse& use = Use(id);
    use = SocketUse{};
    use.serial = ++serials;
    return id;
  }

  void CloseSocket(int id) {
    RemoveShared(id);
    Use(id).serial = 0;
    sockets.Close(id);
  }

  // A socket opened for one try is closed when that try is over; shared
  // ones stay. One that a server's cookie belongs to joins the shared ones
  // instead, while there is room, when what is learned outlives the run:
  // the next survey then asks that server with its cookie from it. Shared
  // sockets carry only tries that the echo protects, so its port being
  // known costs nothing.
  void Settle(int id) {
    SocketUse& use = Use(id);
    if (use.serial == 0 || use.tries > 0 || !use.alone) return;
    if (keep && use.homes > 0 && shared.size() < SharedLimit()) {
      use.alone = false;
      use.owner = kNoOwner;
      sockets.SetReceiveBuffer(id, kSharedReceiveBuffer);
      AddShared(id);
      return;
    }
    CloseSocket(id);
  }

  // Closes a socket that no try uses, to make room for a new one.
  bool MakeRoom() {
    for (size_t i = shared.size(); i-- > 0;) {
      const int id = shared[i];
      if (Use(id).tries == 0) {
        CloseSocket(id);
        return true;
      }
    }
    return false;
  }
};

ExchangeMemory::ExchangeMemory(bool keep) : state_(std::make_unique<State>()) { state_->keep = keep; }
ExchangeMemory::~ExchangeMemory() = default;

namespace {

struct Run {
  ExchangeMemory::State& memory;
  std::vector<Exchange>& exchanges;
  AnswerKind kind;
  const Bytes& body;
  const ExchangeTiming& timing;
  const ExchangeFinished& finished;
  std::vector<ExchangeState> states;
  std::unordered_map<uint64_t, uint32_t> active;  // by the server's address and port
  std::deque<uint32_t> waiting;                    // not yet started, in order
  std::deque<TryTimer> timers;                     // in order of their due time: every try waits the same
  size_t unfinished = 0;
  Bytes datagram;  // the request being sent
  // The window.
  double window = 0;
  double floor = 0;
  double cap = 0;
  Clock::time_point start;
  Clock::time_point periodStart;
  int64_t period = 0;          // periods since the start
  int64_t growFrom = 0;        // the first period in which the window may grow again
  std::vector<PeriodRecord> periods;  // a ring, by period
  ExchangeTotals totals;
};

void Stray(Run& run) { ++run.totals.strayDatagrams; }

void ReleaseTry(Run& run, uint32_t index, const Try& attempt) {
  SocketUse& use = run.memory.Use(attempt.socket);
  --use.tries;
  if (use.owner == index && use.tries == 0) use.owner = kNoOwner;
  run.memory.Settle(attempt.socket);
}

void FinishExchange(Run& run, uint32_t index, Clock::time_point now) {
  ExchangeState& state = run.states[index];
  Exchange& exchange = run.exchanges[index];
  if (state.active) {
    exchange.elapsedMs = MillisecondsBetween(state.firstSent, now);
    run.active.erase(EndpointKey(exchange.server));
    for (const Try& attempt : state.tries) ReleaseTry(run, index, attempt);
    std::vector<Try>().swap(state.tries);
  }
  state.active = false;
  state.done = true;
  --run.unfinished;
  if (run.finished) run.finished(index);
}

KnownServer* Known(Run& run, const Endpoint& server) {
  const auto found = run.memory.servers.find(EndpointKey(server));
  return found == run.memory.servers.end() ? nullptr : &found->second;
}

// How a try is made. One that the echo protects may go from a socket other
// servers know: only a server known to take part (always with --strict,
// which takes nothing else). A server known not to take part (every one,
// with --legacy) is asked from a socket of its own, and so is one not
// known either way: its first answer, echoed or not, then counts where it
// lands, so a server that predates validation costs one round trip, and
// one that validates challenges that socket and is asked again from it.
enum class TryPlace : uint8_t { Shared, Alone, AloneOrShared };

TryPlace PlaceOf(Run& run, const Exchange& exchange) {
  if (run.timing.validation == Validation::Legacy) return TryPlace::Alone;
  if (run.timing.validation == Validation::Strict) return TryPlace::Shared;
  const KnownServer* known = Known(run, exchange.server);
  if (known == nullptr || known->participates == Participation::Unknown) return TryPlace::AloneOrShared;
  return known->participates == Participation::Yes ? TryPlace::Shared : TryPlace::Alone;
}

// The socket for a try that the echo protects: the one the server's
// cookie belongs to, else any shared one (a Challenge then brings a cookie
// for it). The cookie to send comes back, zeros for none.
int ProtectedSocket(Run& run, const Exchange& exchange, Clock::time_point now,
                    std::array<uint8_t, kCookieSize>* cookie, std::string* error) {
  cookie->fill(0);
  ExchangeMemory::State& memory = run.memory;
  const KnownServer* known = Known(run, exchange.server);
  if (known != nullptr && memory.IsOpen(known->socket, known->socketSerial)) {
    if (now - known->cookieAt < kCookieLife) *cookie = known->cookie;
    return known->socket;
  }
  if (memory.shared.size() < SharedLimit() && memory.shared.size() * kTriesPerShared <= run.active.size()) {
    const int id = memory.OpenSocket(error, kSharedReceiveBuffer);
    if (id >= 0) memory.AddShared(id);
  }
  if (memory.shared.empty()) return -1;
  return memory.shared[memory.Nonce() % memory.shared.size()];
}

// A socket that nobody has seen, for one try alone.
int FreshSocket(Run& run, std::string* error) {
  int id = run.memory.OpenSocket(error);
  if (id < 0 && run.memory.MakeRoom()) id = run.memory.OpenSocket(error);
  if (id >= 0) run.memory.Use(id).alone = true;
  return id;
}

// Sends the try on socket (or on a socket chosen for it when socket is -1;
// one given is a repeat that answers a Challenge to the try of attemptAt).
void SendTry(Run& run, uint32_t index, uint8_t attempt, Clock::time_point now, int socket = -1,
             Clock::time_point attemptAt = {}) {
  Exchange& exchange = run.exchanges[index];
  ExchangeState& state = run.states[index];
  std::array<uint8_t, kCookieSize> cookie{};
  std::string error;
  bool alone = false;
  if (socket >= 0) {
    // A repeat that answers a Challenge, from the socket it came to.
    const KnownServer* known = Known(run, exchange.server);
    if (known != nullptr && known->socket == socket) cookie = known->cookie;
    alone = run.memory.Use(socket).owner == index;
  } else {
    const TryPlace place = PlaceOf(run, exchange);
    if (place != TryPlace::Shared) {
      socket = FreshSocket(run, &error);
      alone = socket >= 0;
    }
    // Without a socket of its own to spare, a server not known either way
    // is asked as one that takes part; an answer without the echo there
    // is only a sign that it predates validation (see TakeDatagram).
    if (place == TryPlace::Shared || (socket < 0 && place == TryPlace::AloneOrShared)) {
      socket = ProtectedSocket(run, exchange, now, &cookie, &error);
    }
  }
  // The new try holds its socket before older ones let theirs go.
  if (socket >= 0) {
    ++run.memory.Use(socket).tries;
    if (alone) run.memory.Use(socket).owner = index;
  }
  // The oldest try (on a socket of its own, other than this one).
  const auto releaseFirst = [&](bool onlyAlone) {
    for (auto kept = state.tries.begin(); kept != state.tries.end(); ++kept) {
      if (onlyAlone && (!kept->alone || kept->socket == socket)) continue;
      ReleaseTry(run, index, *kept);
      state.tries.erase(kept);
      return;
    }
  };
  const auto aloneElsewhere = std::count_if(state.tries.begin(), state.tries.end(), [&](const Try& kept) {
    return kept.alone && kept.socket != socket;
  });
  if (alone && socket >= 0 && static_cast<size_t>(aloneElsewhere) >= kAloneKept) releaseFirst(true);
  if (state.tries.size() >= kTriesKept) releaseFirst(false);
  ++state.serial;
  run.timers.push_back({now + std::chrono::milliseconds(run.timing.timeoutMs), index, state.serial});
  if (socket < 0) return;  // nothing to send from: the try can only time out
  Try sent;
  sent.sentAt = now;
  sent.attemptAt = attemptAt == Clock::time_point() ? now : attemptAt;
  sent.nonce = run.memory.Nonce();
  sent.socket = socket;
  sent.attempt = attempt;
  sent.alone = alone;
  state.tries.push_back(sent);
  run.datagram.assign(run.body.begin(), run.body.end());
  if (run.timing.validation != Validation::Legacy) {
    run.datagram.insert(run.datagram.end(), kProofMagic, kProofMagic + kProofMagicSize);
    run.datagram.insert(run.datagram.end(), cookie.begin(), cookie.end());
    for (int shift = 0; shift < 32; shift += 8) run.datagram.push_back(static_cast<uint8_t>(sent.nonce >> shift));
  }
  run.memory.sockets.Send(socket, exchange.server, run.datagram.data(), run.datagram.size());
}

int WindowNow(const Run& run) {
  return static_cast<int>(run.window);
}

// Starts waiting exchanges while fewer than the window's servers are
// waited for.
void StartWaiting(Run& run, Clock::time_point now) {
  for (int sent = 0; sent < kSendBurst && !run.waiting.empty() &&
                     static_cast<int>(run.active.size()) < WindowNow(run);
       ++sent) {
    const uint32_t index = run.waiting.front();
    run.waiting.pop_front();
    ExchangeState& state = run.states[index];
    state.active = true;
    state.firstSent = now;
    run.active[EndpointKey(run.exchanges[index].server)] = index;
    ++run.exchanges[index].attempts;
    SendTry(run, index, 1, now);
  }
  run.totals.mostInFlight = std::max(run.totals.mostInFlight, static_cast<int>(run.active.size()));
}

// Tries again, or gives up on, each exchange whose newest try has waited
// long enough.
void ExpireTries(Run& run, Clock::time_point now) {
  while (!run.timers.empty() && run.timers.front().due <= now) {
    const TryTimer timer = run.timers.front();
    run.timers.pop_front();
    ExchangeState& state = run.states[timer.exchange];
    if (state.done || state.serial != timer.serial) continue;
    Exchange& exchange = run.exchanges[timer.exchange];
    if (exchange.attempts <= run.timing.retries) {
      ++exchange.attempts;
      SendTry(run, timer.exchange, static_cast<uint8_t>(exchange.attempts), now);
    } else {
      FinishExchange(run, timer.exchange, now);
    }
  }
}

// The window doubles in every period in which it was used, unless it
// shrank lately, and shrinks when more than one in ten of the servers first
// asked in a period that answered did so only to a retry (a try was lost on
// the way), by a quarter or by the share lost, whichever is more. That is
// known only once the retries are answered, a timeout later, so each period
// is judged when that much time has passed; after a shrink the window grows
// again only once the periods it sent are judged and the servers waited for
// fit it again. Counting by the period of the first try keeps a server that
// loses a request of its own from weighing more when few other answers come
// at the time its retry is answered; silent and slow servers say nothing of
// the path.
int64_t PeriodOf(const Run& run, Clock::time_point at) {
  return at < run.start ? -1 : static_cast<int64_t>((at - run.start) / kWindowPeriod);
}

int64_t PeriodsUntilKnown(const ExchangeTiming& timing) {
  return timing.timeoutMs / kWindowPeriod.count() + 2;
}

PeriodRecord* RecordOf(Run& run, int64_t period) {
  if (period < 0) return nullptr;
  PeriodRecord& record = run.periods[static_cast<size_t>(period) % run.periods.size()];
  if (record.period != period) {
    if (period < run.period - static_cast<int64_t>(run.periods.size()) + 1) return nullptr;  // long judged
    record = PeriodRecord{};
    record.period = period;
  }
  return &record;
}

void Answered(Run& run, const Try& attempt) {
  const auto firstAt = attempt.attemptAt - (attempt.attempt - 1) * std::chrono::milliseconds(run.timing.timeoutMs);
  PeriodRecord* record = RecordOf(run, PeriodOf(run, firstAt));
  if (record == nullptr) return;
  ++record->answered;
  if (attempt.attempt > 1) ++record->lost;
}

void AdaptWindow(Run& run, Clock::time_point now) {
  if (now - run.periodStart < kWindowPeriod) return;
  run.periodStart = now;
  run.period = PeriodOf(run, now);
  const PeriodRecord* judged = RecordOf(run, run.period - PeriodsUntilKnown(run.timing));
  if (judged != nullptr && judged->lost >= kLossesThatCount && judged->lost * 10 > judged->answered) {
    const double kept = std::min(0.75, 1.0 - static_cast<double>(judged->lost) / judged->answered);
    run.window = std::max(run.floor, run.window * kept);
    run.growFrom = run.period + PeriodsUntilKnown(run.timing);
  } else if (run.period >= run.growFrom && static_cast<double>(run.active.size()) >= run.window * 0.5 &&
             static_cast<double>(run.active.size()) <= run.window) {
    run.window = std::min(run.cap, run.window * 2);
  }
  run.totals.leastWindow = std::min(run.totals.leastWindow, static_cast<int>(run.window));
}

KnownServer& Learn(Run& run, const Endpoint& server) { return run.memory.servers[EndpointKey(server)]; }

void TakeAnswer(Run& run, uint32_t index, const Try& attempt, Bytes datagram, bool echoed, Clock::time_point now) {
  Exchange& exchange = run.exchanges[index];
  exchange.answered = true;
  exchange.answer = std::move(datagram);
  exchange.echoed = echoed;
  exchange.roundTripMs = MillisecondsBetween(attempt.sentAt, now);
  Answered(run, attempt);
  FinishExchange(run, index, now);
}

void RefuseDatagram(Run& run, uint32_t index, std::string reason) {
  Exchange& exchange = run.exchanges[index];
  ++exchange.badDatagrams;
  exchange.badReason = std::move(reason);
}

const Try* TryWithNonce(const ExchangeState& state, int socket, uint32_t nonce) {
  for (const Try& attempt : state.tries) {
    if (attempt.socket == socket && attempt.nonce == nonce) return &attempt;
  }
  return nullptr;
}

// A Challenge for one of the server's tries: its cookie is kept, for the
// socket it came to, and the try is made again with it.
void TakeChallenge(Run& run, uint32_t index, int socket, const ChallengeReply& challenge,
                   Clock::time_point now) {
  ExchangeState& state = run.states[index];
  const Try* attempt = TryWithNonce(state, socket, challenge.nonce);
  if (attempt == nullptr) {
    Stray(run);
    return;
  }
  const uint8_t tryNumber = attempt->attempt;
  const Clock::time_point attemptAt = attempt->attemptAt;
  Exchange& exchange = run.exchanges[index];
  KnownServer& known = Learn(run, exchange.server);
  if (known.socket != socket || known.socketSerial != run.memory.Use(socket).serial) {
    if (run.memory.IsOpen(known.socket, known.socketSerial)) --run.memory.Use(known.socket).homes;
    known.socket = socket;
    known.socketSerial = run.memory.Use(socket).serial;
    ++run.memory.Use(socket).homes;
  }
  known.cookie = challenge.cookie;
  known.cookieAt = now;
  known.participates = Participation::Yes;
  exchange.challenged = true;
  if (state.challenges >= kChallengesAnswered) return;
  ++state.challenges;
  SendTry(run, index, tryNumber, now, socket, attemptAt);
}

ExtMessageType AnswerType(AnswerKind kind) {
  return kind == AnswerKind::PlayerFound ? ExtMessageType::PlayerFound : ExtMessageType::StatusQuery;
}

void TakeDatagram(Run& run, int socket, const Received& received, Clock::time_point now) {
  const auto found = run.active.find(EndpointKey(received.from));
  if (found == run.active.end()) {
    Stray(run);
    return;
  }
  const uint32_t index = found->second;
  ExchangeState& state = run.states[index];
  const Try* onSocket = nullptr;
  for (const Try& attempt : state.tries) {
    if (attempt.socket == socket) onSocket = &attempt;
  }
  if (onSocket == nullptr) {
    Stray(run);
    return;
  }
  const uint8_t* data = received.data;
  const size_t size = received.size;
  const bool validating = run.timing.validation != Validation::Legacy;
  ChallengeReply challenge;
  if (validating && DecodeChallenge(data, size, &challenge)) {
    TakeChallenge(run, index, socket, challenge, now);
    return;
  }
  size_t answerSize = 0;
  uint32_t nonce = 0;
  if (validating && SplitEcho(data, size, AnswerType(run.kind), &answerSize, &nonce)) {
    const Try* attempt = TryWithNonce(state, socket, nonce);
    if (attempt == nullptr) {
      Stray(run);
      return;
    }
    Learn(run, received.from).participates = Participation::Yes;
    Bytes datagram(data, data + answerSize);
    std::string error;
    if (!IsWellFormedAnswer(run.kind, datagram, &error)) {
      RefuseDatagram(run, index, std::move(error));
      return;
    }
    const Try answered = *attempt;
    TakeAnswer(run, index, answered, std::move(datagram), true, now);
    return;
  }
  // Without the echo: only from a server that has shown no sign of taking
  // part, to the socket of a try of its own.
  if (run.timing.validation == Validation::Strict) {
    RefuseDatagram(run, index, "the answer does not echo its request, and --strict takes only those that do");
    return;
  }
  Bytes datagram(data, data + size);
  std::string error;
  if (!IsWellFormedAnswer(run.kind, datagram, &error)) {
    RefuseDatagram(run, index, std::move(error));
    return;
  }
  const KnownServer* known = Known(run, received.from);
  if (known != nullptr && known->participates == Participation::Yes) {
    Stray(run);
    return;
  }
  if (!onSocket->alone) {
    // On a shared socket: anybody may know its port. A sign that the
    // server predates validation, worth one try from a socket of its own.
    if (state.askedAlone) {
      Stray(run);
      return;
    }
    state.askedAlone = true;
    Learn(run, received.from).participates = Participation::No;
    SendTry(run, index, onSocket->attempt, now);
    return;
  }
  if (validating) Learn(run, received.from).participates = Participation::No;
  const Try answered = *onSocket;
  TakeAnswer(run, index, answered, std::move(datagram), false, now);
}

// A closed port ends its exchange at once: the server named by the report,
// or the one whose try has the socket alone.
void TakeUnreachable(Run& run, int socket, const Received& received, Clock::time_point now) {
  uint32_t index = kNoOwner;
  if (received.fromKnown) {
    const auto found = run.active.find(EndpointKey(received.from));
    if (found == run.active.end()) return;
    index = found->second;
    bool onSocket = false;
    for (const Try& attempt : run.states[index].tries) onSocket = onSocket || attempt.socket == socket;
    if (!onSocket) return;
  } else {
    index = run.memory.Use(socket).owner;
    if (index == kNoOwner || !run.states[index].active) return;
  }
  run.exchanges[index].unreachable = true;
  FinishExchange(run, index, now);
}

// Returns whether it read all it may: then more may be waiting.
bool ReadSockets(Run& run, const std::vector<int>& ready) {
  int read = 0;
  for (const int socket : ready) {
    for (int count = 0; count < kReadBurstPerSocket && read < kReadBurst; ++count, ++read) {
      if (!run.memory.IsOpen(socket, run.memory.Use(socket).serial)) break;
      const Received received = run.memory.sockets.ReceiveNow(socket);
      const Clock::time_point now = Clock::now();
      if (received.kind == ReceiveKind::Nothing) break;
      if (received.kind == ReceiveKind::Datagram) {
        TakeDatagram(run, socket, received, now);
      } else {
        TakeUnreachable(run, socket, received, now);
      }
    }
  }
  return read >= kReadBurst;
}

// Whether tries may be given up now. While answers wait to be read (the
// last read took all it may), a try is not retried on their account,
// unless it is overdue by another timeout, so that a flood cannot hold
// the run.
bool MayExpire(const Run& run, bool behind, Clock::time_point now) {
  if (!behind || run.timers.empty()) return true;
  return now - run.timers.front().due >= std::chrono::milliseconds(run.timing.timeoutMs);
}

int MillisecondsToWait(const Run& run, Clock::time_point now, bool feeding) {
  if (!run.waiting.empty() && static_cast<int>(run.active.size()) < WindowNow(run)) return 0;
  Clock::time_point until = run.timing.deadline;
  if (!run.timers.empty()) until = std::min(until, run.timers.front().due);
  double most = feeding ? 10.0 : 1000.0;
  if (!run.active.empty()) most = std::min(most, static_cast<double>(kWindowPeriod.count()));
  const double left = std::min(MillisecondsBetween(now, until), most);
  return left <= 0 ? 0 : static_cast<int>(left) + 1;
}

void GiveUpUnfinished(Run& run, Clock::time_point now) {
  for (uint32_t index = 0; index < run.exchanges.size(); ++index) {
    if (run.states[index].queued && !run.states[index].done) FinishExchange(run, index, now);
  }
}

void Queue(Run& run, uint32_t index) {
  if (run.states[index].queued) return;
  run.states[index].queued = true;
  run.waiting.push_back(index);
  ++run.unfinished;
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

ExchangeTotals RunExchanges(ExchangeMemory& memory, std::vector<Exchange>& exchanges, AnswerKind kind,
                            const Bytes& body, const ExchangeTiming& timing, const ExchangeFinished& finished,
                            const ExchangeFeed& feed) {
  Run run{memory.state(), exchanges, kind, body, timing, finished, std::vector<ExchangeState>(exchanges.size()),
          {}, {}, {}, 0, {}, 0, 0, 0, {}, {}, 0, 0, {}, {}};
  // Every outstanding try may need a socket of its own.
  const size_t limit = SocketSet::Limit();
  const size_t reserved = SharedLimit() + 16;
  const double bySockets = static_cast<double>(std::max<size_t>(limit > reserved ? (limit - reserved) / kAloneKept : 8, 8));
  run.cap = std::min(static_cast<double>(std::max(timing.maxInFlight, 1)), bySockets);
  run.floor = std::min(run.cap, static_cast<double>(kMinimumInFlight));
  run.window = std::min(run.cap, static_cast<double>(kInitialWindow));
  run.active.reserve(std::min<size_t>(exchanges.size(), static_cast<size_t>(run.cap)));
  if (run.memory.shared.empty()) {
    std::string error;
    const int id = run.memory.OpenSocket(&error, kSharedReceiveBuffer);
    if (id < 0) throw ExchangeError{error};
    run.memory.AddShared(id);
  }
  bool feeding = static_cast<bool>(feed);
  if (!feeding) {
    for (uint32_t index = 0; index < exchanges.size(); ++index) Queue(run, index);
  }
  const Clock::time_point start = Clock::now();
  run.start = start;
  run.periodStart = start;
  run.periods.resize(static_cast<size_t>(PeriodsUntilKnown(timing) + 2));
  run.totals.leastWindow = static_cast<int>(run.window);
  std::vector<uint32_t> fed;
  std::vector<int> ready;
  bool behind = false;
  while (run.unfinished > 0 || feeding) {
    Clock::time_point now = Clock::now();
    if (now >= timing.deadline) {
      GiveUpUnfinished(run, now);
      break;
    }
    if (feeding) {
      fed.clear();
      feeding = feed(&fed);
      for (const uint32_t index : fed) Queue(run, index);
    }
    if (MayExpire(run, behind, now)) ExpireTries(run, now);
    AdaptWindow(run, now);
    StartWaiting(run, now);
    now = Clock::now();
    if (run.unfinished == 0 && !feeding) break;
    memory.state().sockets.Wait(MillisecondsToWait(run, now, feeding), &ready);
    behind = ReadSockets(run, ready);
  }
  if (!memory.state().keep) memory.state().servers.clear();
  return run.totals;
}
