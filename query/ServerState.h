// The last answer of one server, as watch mode, the metrics and the status
// page see it: taken from the JSON object that a status result prints, so
// that every face of a survey reads the same decoded fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Survey.h"

using WallClock = std::chrono::system_clock;

struct ServerState {
  std::string server;  // its address, HOST:PORT
  std::string entry;   // the name it was listed by, when not by its address
  bool up = false;     // it answered
  std::string result;  // "answered", "no answer", "unreachable", "bad answer", "bad entry"
  std::string error;   // why it did not answer
  double rttMs = 0;
  uint32_t optionWord = 0;
  nlohmann::json status = nlohmann::json::object();  // field name to value, as in the JSON line
  std::vector<std::string> players;                  // UTF-8 names, in roster order
  WallClock::time_point at;                          // when the result was final
};

// From one status result's JSON object (StatusJson or BadEntryJson). Every
// string comes out as valid UTF-8.
ServerState StateFromStatusJson(const nlohmann::json& line, WallClock::time_point at);

// One status survey's result for one list entry.
ServerState StateFromResult(const ServerResult& result);

// The server as a person reads it: its entry when it has one, else its address.
std::string DisplayName(const ServerState& state);
