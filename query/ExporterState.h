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

  // The list's answers: asked afresh when the last survey is older than the
  // minimum interval; a request that comes while a survey runs waits for
  // it and takes its answers.
  std::shared_ptr<const ListView> List();
  // The list changed (a reload): the next List() asks it afresh.
  void ExpireList();
  ProbeView Probe(const std::string& target);

 private:
  struct History {
    ServerState last;
    bool seen = false;
    std::deque<PlayerSample> samples;
    bool hasChange = false;
    WallClock::time_point changedAt;
    std::string change;
  };
  struct CachedProbe {
    std::chrono::steady_clock::time_point at;
    ProbeView view;
  };

  void Record(const std::vector<ServerState>& servers);
  void SnapshotLocked();

  AskListFunction askList_;
  AskOneFunction askOne_;
  ExporterOptions options_;

  std::mutex lock_;
  std::condition_variable surveyDone_;
  bool surveying_ = false;
  bool surveyed_ = false;
  bool expired_ = false;  // a reload came after the last survey began
  uint64_t generation_ = 0;  // surveys finished
  std::chrono::steady_clock::time_point surveyedAt_;
  std::vector<ServerState> servers_;
  std::shared_ptr<const ListView> view_;
  double surveySeconds_ = 0;
  uint64_t errors_ = 0;
  std::map<std::string, History> history_;  // by server address

  int probesRunning_ = 0;
  std::map<std::string, CachedProbe> probes_;  // by target as asked
};

// HOST:PORT as a probe may name it: an IPv4 address or a DNS name (letters,
// digits, '-' and '.', at most 253), and a port from 1 to 65535.
bool ValidProbeTarget(const std::string& target);
