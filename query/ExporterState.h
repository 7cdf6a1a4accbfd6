// What the exporter knows between requests: the last answers of its list,
// asked at most once per minimum interval however often it is scraped,
// each server's player counts of the last hour and its last change, and
// the probes of single servers, bounded in number and cached like the list.
//
// A survey runs on a thread of its own and answers everyone who waits for
// it when it ends: whoever asks is told through a reply and holds nothing
// while it waits. Each request brings its deadline (the scrape's timeout,
// less a margin); a survey started for it ends by then, and reports a
// server that has not answered by then as down.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ServerState.h"
#include "StatusPage.h"

using SteadyClock = std::chrono::steady_clock;

// One survey of the list, to end by the deadline (max(): its tries);
// throws std::runtime_error when it cannot ask.
using AskListFunction = std::function<std::vector<ServerState>(SteadyClock::time_point deadline)>;

// What one probe found: the server's state, or that the target may not be
// asked (a name that resolved outside the allowed networks).
struct ProbeAsked {
  bool refused = false;
  std::string why;  // refused: in words
  ServerState state;
};
// One survey of one validated HOST:PORT, to end by the deadline.
using AskOneFunction = std::function<ProbeAsked(const std::string& target, SteadyClock::time_point deadline)>;

struct ExporterOptions {
  std::chrono::milliseconds minInterval{10000};
  int probesAtOnce = 4;
  // The probes' cache: the metrics text of each target and the names it
  // last showed, at most this many bytes; the least recently asked go.
  size_t probeCacheBytes = 4u << 20;
  // Targets that are neither in the list nor in the cache: this many a
  // second, after a burst of newTargetBurst.
  double newTargetsPerSecond = 10;
  double newTargetBurst = 100;
  // The list's servers as they are reported before the first survey has
  // answered (server and entry set; each is down, "not asked yet").
  std::vector<ServerState> listed;
};

// What one survey of the list gave, made once and shared by every request
// until the next: a scrape copies nothing.
struct ListView {
  std::vector<ServerState> servers;
  double surveySeconds = 0;  // of the survey these answers come from
  uint64_t errors = 0;       // surveys that could not ask every server of the list
  std::vector<PageRow> rows;
  std::string metrics;  // the servers as /metrics serves them
};

enum class ProbeVerdict {
  Answered,    // metrics holds the target's series (up or down)
  Busy,        // too many probes at once: nothing was asked
  TooManyNew,  // too many new targets of late: nothing was asked
  Refused,     // the target may not be asked: why says why
};

struct ProbeView {
  ProbeVerdict verdict = ProbeVerdict::Answered;
  std::string metrics;
  std::string why;
  bool up = false;
  double seconds = 0;  // how long the probe took
};

using ListReply = std::function<void(std::shared_ptr<const ListView>)>;
using ProbeReply = std::function<void(const ProbeView&)>;

class ExporterState {
 public:
  ExporterState(AskListFunction askList, AskOneFunction askOne, ExporterOptions options);
  ~ExporterState();  // drains
  ExporterState(const ExporterState&) = delete;
  ExporterState& operator=(const ExporterState&) = delete;

  // The list's answers: asked afresh when the last survey is older than
  // the minimum interval. A request that comes while a survey runs takes
  // that survey's answers when the survey ends by the request's deadline,
  // and else, at its deadline, the last answers (before the first survey
  // has ended: the list's servers, not asked yet).
  void List(SteadyClock::time_point deadline, ListReply reply);
  // target: validated HOST:PORT; listed: a server of the list, which no
  // rate of new targets holds back. Answered from the cache within the
  // minimum interval; a probe of a target already under way is joined.
  void Probe(const std::string& target, bool listed, SteadyClock::time_point deadline, ProbeReply reply);

  // The answers as they are, for a person: never waits. Before the first
  // survey has ended, the list's servers, not asked yet. When the answers
  // are older than the minimum interval a survey (with no deadline but its
  // tries) is started, or joined, for the next look.
  std::shared_ptr<const ListView> Latest();

  // The same, waiting for the answer (no deadline).
  std::shared_ptr<const ListView> List();
  // The list changed (a reload): the next request asks it afresh.
  void ExpireList();
  ProbeView Probe(const std::string& target, bool listed = false);

  size_t ProbeCacheBytes() const;
  // Until no survey runs (and every reply has been given).
  void Drain();

 private:
  struct History {
    ServerState last;
    bool seen = false;
    std::deque<PlayerSample> samples;
    bool hasChange = false;
    WallClock::time_point changedAt;
    std::string change;
    nlohmann::json names = nlohmann::json::object();  // text_0 and text_18 of the last answer
  };
  struct CachedProbe {
    SteadyClock::time_point at;
    ProbeView view;
    std::string server;  // the address it was asked at
    nlohmann::json names = nlohmann::json::object();
    size_t bytes = 0;
    std::list<std::string>::iterator use;  // its place in useOrder_
  };
  struct RunningProbe {
    SteadyClock::time_point deadline;
    std::vector<ProbeReply> waiting;
  };

  // A reply given once, by whichever of the survey and the deadline comes first.
  class OnceReply {
   public:
    explicit OnceReply(ListReply reply) : reply_(std::move(reply)) {}
    void Give(const std::shared_ptr<const ListView>& view) {
      if (!given_.exchange(true)) reply_(view);
    }

   private:
    ListReply reply_;
    std::atomic<bool> given_{false};
  };

  void SurveyList(SteadyClock::time_point deadline);
  void WaitAtMostUntil(SteadyClock::time_point deadline, const std::shared_ptr<OnceReply>& once);
  std::shared_ptr<const ListView> NotAskedYetLocked();
  void RunProbe(const std::string& target, SteadyClock::time_point deadline);
  ProbeView ProbeResult(const std::string& target, ProbeAsked asked, double seconds);
  void Keep(const std::string& target, CachedProbe entry);
  void Record(const std::vector<ServerState>& servers);
  void SnapshotLocked();
  bool TakeNewTarget(SteadyClock::time_point now);
  void Started();
  void Ended();

  AskListFunction askList_;
  AskOneFunction askOne_;
  ExporterOptions options_;

  mutable std::mutex lock_;
  std::condition_variable idle_;
  int threads_ = 0;  // surveys under way

  bool surveying_ = false;
  SteadyClock::time_point surveyDeadline_;
  std::vector<std::shared_ptr<OnceReply>> listWaiting_;
  std::condition_variable surveyDone_;
  uint64_t generation_ = 0;  // surveys ended
  std::shared_ptr<const ListView> notAskedYet_;
  bool surveyed_ = false;
  bool expired_ = false;  // a reload came after the last survey began
  SteadyClock::time_point surveyedAt_;
  std::vector<ServerState> servers_;
  std::shared_ptr<const ListView> view_;
  double surveySeconds_ = 0;
  uint64_t errors_ = 0;
  std::map<std::string, History> history_;  // by server address

  int probesRunning_ = 0;
  std::map<std::string, RunningProbe> running_;  // by target as asked
  std::map<std::string, CachedProbe> probes_;    // by target as asked
  std::list<std::string> useOrder_;              // the cache's targets, least recently asked first
  size_t probeBytes_ = 0;
  double newTokens_ = 0;
  SteadyClock::time_point tokensAt_;
};

// HOST:PORT as a probe may name it: an IPv4 address or a DNS name (letters,
// digits, '-' and '.', at most 253), and a port from 1 to 65535.
bool ValidProbeTarget(const std::string& target);

// A state with the names (text_0, text_18) of an earlier answer where it
// has none of its own: a server that goes down keeps its labels.
void KeepNames(ServerState* state, const nlohmann::json& names);
