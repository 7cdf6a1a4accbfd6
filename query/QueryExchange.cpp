#include "QueryExchange.h"

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct InFlight {
  Exchange* exchange;
  Clock::time_point sentAt;
};

bool IsBusy(const std::vector<InFlight>& inFlight, const Endpoint& server) {
  for (const InFlight& entry : inFlight) {
    if (entry.exchange->server == server) return true;
  }
  return false;
}

// Starts the next attempt of every waiting exchange whose server is free.
void SendWaiting(QuerySocket& socket, std::vector<Exchange*>& waiting, std::vector<InFlight>& inFlight) {
  for (auto it = waiting.begin(); it != waiting.end();) {
    if (IsBusy(inFlight, (*it)->server)) {
      ++it;
      continue;
    }
    ++(*it)->attempts;
    socket.Send((*it)->server, (*it)->request);
    inFlight.push_back({*it, Clock::now()});
    it = waiting.erase(it);
  }
}

// Gives up, or tries again, on requests whose wait is over.
void ExpireAttempts(std::vector<Exchange*>& waiting, std::vector<InFlight>& inFlight,
                    const ExchangeTiming& timing) {
  for (auto it = inFlight.begin(); it != inFlight.end();) {
    if (MillisecondsSince(it->sentAt) < timing.timeoutMs) {
      ++it;
      continue;
    }
    if (it->exchange->attempts <= timing.retries) waiting.insert(waiting.begin(), it->exchange);
    it = inFlight.erase(it);
  }
}

int MillisecondsToNextExpiry(const std::vector<InFlight>& inFlight, const ExchangeTiming& timing) {
  double next = timing.timeoutMs;
  for (const InFlight& entry : inFlight) {
    const double left = timing.timeoutMs - MillisecondsSince(entry.sentAt);
    if (left < next) next = left;
  }
  return next < 0 ? 0 : static_cast<int>(next) + 1;
}

void TakeAnswer(std::vector<InFlight>& inFlight, const Endpoint& from, Bytes& datagram) {
  for (auto it = inFlight.begin(); it != inFlight.end(); ++it) {
    if (!(it->exchange->server == from)) continue;
    it->exchange->answered = true;
    it->exchange->answer = std::move(datagram);
    it->exchange->roundTripMs = MillisecondsSince(it->sentAt);
    inFlight.erase(it);
    return;
  }
  // Anything else (a late answer to an attempt given up, a stranger) is
  // not an answer.
}

}  // namespace

void RunExchanges(QuerySocket& socket, std::vector<Exchange>& exchanges, const ExchangeTiming& timing) {
  std::vector<Exchange*> waiting;
  for (Exchange& exchange : exchanges) waiting.push_back(&exchange);
  std::vector<InFlight> inFlight;
  SendWaiting(socket, waiting, inFlight);
  while (!inFlight.empty()) {
    Bytes datagram;
    Endpoint from;
    if (socket.Receive(MillisecondsToNextExpiry(inFlight, timing), &datagram, &from)) {
      TakeAnswer(inFlight, from, datagram);
    }
    ExpireAttempts(waiting, inFlight, timing);
    SendWaiting(socket, waiting, inFlight);
  }
}
