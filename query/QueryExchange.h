// Requests to many servers at once, each answered or given up after its
// retries. A server has at most one request outstanding at any time, so
// that normal use never trips its reply limits, and at most maxInFlight
// servers are waited for at once, so that their answers never overflow
// the socket's receive buffer.
#pragma once

#include <cstdint>
#include <functional>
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
  Bytes request;
  AnswerKind kind = AnswerKind::Status;
  std::string entry;  // the server as the user named it, when not by its address
  // Filled in by RunExchanges.
  bool answered = false;
  Bytes answer;            // the well-formed answer
  double roundTripMs = 0;  // from the answered try to its answer
  double elapsedMs = 0;    // from the first try to the answer, or to giving up
  int attempts = 0;
  int badDatagrams = 0;      // datagrams from the server that were no answer
  std::string badReason;     // why the last of them was refused
  bool unreachable = false;  // the platform reported its port closed
};

inline constexpr int kDefaultMaxInFlight = 1024;


struct ExchangeTiming {
  int timeoutMs = 1000;  // wait for an answer to each attempt
  int retries = 2;       // attempts after the first
  int maxInFlight = kDefaultMaxInFlight;
  int deadlineMs = 0;  // the whole run, 0 for none
};

// What a run saw that belongs to no exchange.
struct ExchangeTotals {
  int strayDatagrams = 0;  // from sources that were asked nothing
};

// Called once for each exchange, with its index, as soon as its result is
// final.
using ExchangeFinished = std::function<void(size_t index)>;

// Sends every request and collects each server's first well-formed answer;
// anything else a server sends is counted and waited past. Servers named
// more than once are asked one after the other.
ExchangeTotals RunExchanges(QuerySocket& socket, std::vector<Exchange>& exchanges,
                            const ExchangeTiming& timing, const ExchangeFinished& finished = {});

// Whether a datagram is a well-formed answer of that kind; if not, why.
bool IsWellFormedAnswer(AnswerKind kind, const Bytes& datagram, std::string* error);

// The socket's receive buffer for that many answers in flight.
int ReceiveBufferFor(int maxInFlight);
