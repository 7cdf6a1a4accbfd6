// A survey: every server of a list asked once, for its status or for one
// player, and one result per list entry handed to the caller as soon as it
// is final. status, find, watch and the exporter are all surveys; they
// differ only in what they do with the results.
//
//   SurveyPlan plan;                          // what to ask, and how
//   plan.kind = AnswerKind::Status;           // or PlayerFound, with plan.playerName
//   plan.timeoutMs = 1000;                    // see SurveyPlan for the rest
//   std::vector<ListEntry> entries = ...;     // as written: arguments, ReadServerList
//   SurveyMemory memory;                      // optional; keep it between surveys
//   plan.memory = &memory;
//   const SurveyTotals totals = RunSurvey(entries, plan, [](const ServerResult& result) {
//     // result.outcome, result.server, result.rttMs, result.status.roster, ...
//   });
//
// The callback runs on the calling thread, once for each entry (a server
// named twice is asked and reported once, where it first appears; the
// others only count in totals.duplicates). The result and what it holds are
// valid only during the call: copy what is kept. RunSurvey returns when
// every entry has its result, or at plan.deadline. It throws SurveyError
// when the run cannot start (no socket).
//
// A SurveyMemory keeps what a survey learned of each server (its cookie
// and whether it takes part in address validation), so that a survey
// repeated within the cookie's time pays no challenge round trip. It holds
// a few dozen bytes a server; drop it to forget.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QueryExchange.h"
#include "QueryList.h"
#include "QueryNet.h"
#include "QueryWire.h"

// Resolves a host name (never a dotted address: those are read directly)
// to an IPv4 address in host byte order; false when it does not resolve.
// It is called from threads of the survey's own, several at once.
using ResolveFunction = std::function<bool(const std::string& host, uint32_t* address)>;

class SurveyMemory;

struct SurveyPlan {
  AnswerKind kind = AnswerKind::Status;
  std::string playerName;    // PlayerFound: the name's wire bytes (EncodeName)
  uint16_t defaultPort = 0;  // for entries without a port, 0 for none
  int timeoutMs = 1000;      // wait for an answer to each try
  int retries = 2;           // tries after the first
  int maxInFlight = kDefaultMaxInFlight;  // cap of the servers waited for at once
  // The end of the whole run, name resolution included; servers still
  // waiting then count as silent. max(): none.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool inListOrder = false;  // results in the list's order, else as they are final
  Validation validation = Validation::Default;
  ResolveFunction resolve;          // empty: the platform's resolver
  SurveyMemory* memory = nullptr;   // null: nothing is kept after the run
  // Called now and then while the survey runs (for a progress line); may
  // be empty.
  std::function<void(size_t answered, size_t failed, size_t waiting)> progress;
};

enum class ServerOutcome : uint8_t {
  Answered,     // found, for PlayerFound
  NoAnswer,     // silent through its tries (for PlayerFound: or without the player)
  BadAnswer,    // only datagrams that were no answer came
  Unreachable,  // the platform reported its port closed
  BadEntry,     // the entry names no server (not HOST:PORT, a bad port)
  Unresolved,   // the entry's name did not resolve (in time)
};

struct ServerResult {
  size_t index = 0;                  // the entry's place in the list
  const ListEntry* entry = nullptr;  // the entry as written
  Endpoint server;                   // for BadEntry and Unresolved: nothing
  std::string name;                  // the entry when it named the server by a name, else empty
  ServerOutcome outcome = ServerOutcome::NoAnswer;
  std::string error;          // why not answered, in words
  int attempts = 0;           // tries sent
  double rttMs = 0;           // Answered: from the answered try to its answer
  double elapsedMs = 0;       // from the first try to the result
  int badDatagrams = 0;       // datagrams from the server that were no answer
  bool echoed = false;        // Answered: the answer echoed its request (the server validates)
  bool challenged = false;    // the server asked for a cookie before it answered
  std::chrono::system_clock::time_point at;  // when the result became final
  StatusReply status;         // Status, Answered: option word, status record, roster
  PlayerFoundReply player;    // PlayerFound, Answered
  Bytes answer;               // Answered: the answer's bytes, without the echo
};

struct SurveyTotals {
  size_t asked = 0;  // servers asked (entries less bad ones and duplicates)
  size_t answered = 0;
  size_t failed = 0;      // asked and not answered
  size_t badEntries = 0;  // BadEntry and Unresolved
  size_t duplicates = 0;
  size_t strays = 0;  // datagrams that belong to no try
};

struct SurveyError {
  std::string message;
};

using SurveyCallback = std::function<void(const ServerResult& result)>;

// One list entry's server, as a survey finds it before asking.
struct ResolvedEntry {
  Endpoint server;
  bool usable = false;     // else failure and error say why
  ServerOutcome failure = ServerOutcome::BadEntry;  // BadEntry or Unresolved
  std::string error;
  bool named = false;      // named by a name, not an address
  bool duplicate = false;  // the same server as an earlier entry
};

// The servers of the entries, names resolved concurrently and within
// plan.deadline (or, without one, within a server's tries); one per entry.
std::vector<ResolvedEntry> ResolveEntries(const std::vector<ListEntry>& entries, const SurveyPlan& plan);

SurveyTotals RunSurvey(const std::vector<ListEntry>& entries, const SurveyPlan& plan,
                       const SurveyCallback& callback);

// What surveys learned of servers; see the top of this file.
class SurveyMemory {
 public:
  SurveyMemory();
  ~SurveyMemory();
  SurveyMemory(const SurveyMemory&) = delete;
  SurveyMemory& operator=(const SurveyMemory&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};
