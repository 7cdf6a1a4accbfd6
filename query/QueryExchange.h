// Requests to many servers at once, each answered or given up after its
// retries. A server has at most one request outstanding at any time, so
// that normal use never trips its reply limits.
#pragma once

#include <vector>

#include "QueryNet.h"

struct Exchange {
  Endpoint server;
  Bytes request;
  // Filled in by RunExchanges.
  bool answered = false;
  Bytes answer;
  double roundTripMs = 0;
  int attempts = 0;
};

struct ExchangeTiming {
  int timeoutMs = 1000;  // wait for an answer to each attempt
  int retries = 2;       // attempts after the first
};

// Sends every request and collects the first datagram that each server
// sends back. Servers named more than once are asked one after the other.
void RunExchanges(QuerySocket& socket, std::vector<Exchange>& exchanges, const ExchangeTiming& timing);
