// Requests to many servers at once, each answered or given up after its
// retries, and answers told from forgeries.
//
// Every try carries the proof trailer (unless Validation::Legacy) with a
// nonce of its own. A server that takes part in address validation answers
// with a Challenge first or with the echo of the nonce; from then on only
// an answer that echoes the nonce of one of its outstanding tries counts.
// A server that has shown no sign of taking part is asked from a socket
// opened for that one try, whose port nobody else has seen, and only a
// datagram from its address and port to that socket counts. The cookie a
// Challenge brings is sent again with the next requests to that server,
// from the socket it belongs to.
//
// A server has its tries one after the other (a late answer to the
// previous try still counts), so that normal use never trips its reply
// limits. The number of servers waited for at once adapts: it grows while
// answers come back and shrinks when tries are lost, between a floor and
// maxInFlight.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QueryNet.h"

// What a server is asked for decides what counts as its answer.
enum class AnswerKind : uint8_t { Status, PlayerFound };

// How answers are told from forgeries.
enum class Validation : uint8_t {
  Default,  // requests carry the proof trailer; an answer without the echo
            // only from a server that has shown no sign of taking part
  Strict,   // only answers that echo the request count
  Legacy,   // requests without the trailer, as tools before it sent them
};

struct Exchange {
  Endpoint server;
  // Filled in by RunExchanges.
  bool answered = false;
  Bytes answer;            // the well-formed answer, without its echo
  double roundTripMs = 0;  // from the answered try to its answer
  double elapsedMs = 0;    // from the first try to the answer, or to giving up
  int attempts = 0;        // tries; a repeat that answers a Challenge is none
  int badDatagrams = 0;    // datagrams from the server that were no answer
  std::string badReason;   // why the last of them was refused
  bool unreachable = false;  // the platform reported its port closed
  bool echoed = false;       // the answer echoed its try's nonce
  bool challenged = false;   // the server asked for a cookie first
};

inline constexpr int kDefaultMaxInFlight = 8192;
inline constexpr int kMinimumInFlight = 64;

struct ExchangeTiming {
  int timeoutMs = 1000;  // wait for an answer to each attempt
  int retries = 2;       // attempts after the first
  int maxInFlight = kDefaultMaxInFlight;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  Validation validation = Validation::Default;
};

// What a run saw that belongs to no exchange.
struct ExchangeTotals {
  int strayDatagrams = 0;  // from sources asked nothing on that socket, or forged
  int mostInFlight = 0;    // the most servers waited for at once
  int leastWindow = 0;     // the window's smallest size
};

// What runs learn of servers (cookies, who takes part) and the sockets
// those cookies belong to; kept from one run to the next by its owner.
class ExchangeMemory {
 public:
  // keep: whether what is learned should outlive the run (and sockets
  // that servers' cookies belong to stay open for the next one).
  explicit ExchangeMemory(bool keep = true);
  ~ExchangeMemory();
  ExchangeMemory(const ExchangeMemory&) = delete;
  ExchangeMemory& operator=(const ExchangeMemory&) = delete;

  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Called once for each exchange, with its index, as soon as its result is
// final.
using ExchangeFinished = std::function<void(size_t index)>;
// Called between reads: appends the indexes of exchanges that may be
// started now; false once no more will come. Empty: all may start at once.
using ExchangeFeed = std::function<bool(std::vector<uint32_t>* ready)>;

// Sends every request (body: the request's own bytes, the trailer is
// added) and collects each server's first good answer; anything else a
// server sends is counted and waited past. Each server appears once.
// Throws ExchangeError when no socket can be opened at all.
ExchangeTotals RunExchanges(ExchangeMemory& memory, std::vector<Exchange>& exchanges, AnswerKind kind,
                            const Bytes& body, const ExchangeTiming& timing,
                            const ExchangeFinished& finished = {}, const ExchangeFeed& feed = {});

struct ExchangeError {
  std::string message;
};

// Whether a datagram is a well-formed answer of that kind; if not, why.
bool IsWellFormedAnswer(AnswerKind kind, const Bytes& datagram, std::string* error);
