// What the exporter knows between requests: the last answers of its list,
// asked at most once per minimum interval however often it is scraped,
// each server's player counts of the last hour and its last change, and
// the probes of single servers, bounded in number and cached like the list.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ServerState.h"
#include "StatusPage.h"

// One survey of the list; throws std::runtime_error when it cannot ask.
using AskListFunction = std::function<std::vector<ServerState>()>;
// One survey of one validated HOST:PORT.
using AskOneFunction = std::function<ServerState(const std::string& target)>;

struct ExporterOptions {
  std::chrono::milliseconds minInterval{10000};
  int probesAtOnce = 4;
  size_t probeCacheEntries = 1024;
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

struct ProbeView {
  bool busy = false;  // too many probes at once: nothing was asked
  ServerState state;
  double seconds = 0;
};

class ExporterState {
 public:
  ExporterState(AskListFunction askList, AskOneFunction askOne, ExporterOptions options);
  ~ExporterState();
  ExporterState(const ExporterState&) = delete;
  ExporterState& operator=(const ExporterState&) = delete;

  // The servers of the list as the page shows them before the first survey
  // has asked them ("not asked yet"), in list order.
  void SetListed(std::vector<ServerState> listed);

  // The list's answers: asked afresh when the last survey is older than the
  // minimum interval; a request that comes while a survey runs waits for
  // it and takes its answers.
  std::shared_ptr<const ListView> List();
  ProbeView Probe(const std::string& target);
  // The answers as they are, for a person: never waits for a survey. When
  // they are older than the minimum interval (or there are none yet) a
  // survey is started in the background for the next look.
  std::shared_ptr<const ListView> ListNow();

 private:
  struct History {
    ServerState last;
    bool seen = false;
    std::deque<PlayerSample> samples;
    bool hasChange = false;
    WallClock::time_point changedAt;
    std::string change;
    std::string serverName;  // the last the server gave
    std::string mapName;
  };
  struct CachedProbe {
    std::chrono::steady_clock::time_point at;
    ProbeView view;
  };

  void Record(const std::vector<ServerState>& servers);
  void SnapshotLocked();
  std::shared_ptr<const ListView> ListedViewLocked() const;

  AskListFunction askList_;
  AskOneFunction askOne_;
  ExporterOptions options_;

  std::mutex lock_;
  std::condition_variable surveyDone_;
  bool surveying_ = false;
  bool surveyed_ = false;
  uint64_t generation_ = 0;  // surveys finished
  std::chrono::steady_clock::time_point surveyedAt_;
  std::vector<ServerState> servers_;
  std::shared_ptr<const ListView> view_;
  double surveySeconds_ = 0;
  uint64_t errors_ = 0;
  std::map<std::string, History> history_;  // by server address

  std::vector<ServerState> listed_;
  std::thread background_;  // a survey the page started
  bool backgroundDone_ = true;

  int probesRunning_ = 0;
  std::map<std::string, CachedProbe> probes_;  // by target as asked
};

// HOST:PORT as a probe may name it: an IPv4 address or a DNS name (letters,
// digits, '-' and '.', at most 253), and a port from 1 to 65535.
bool ValidProbeTarget(const std::string& target);
