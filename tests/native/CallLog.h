// The simulator's call log in a form that gtest compares and prints: one
// line per host call, "HostName(arg, arg, ...)" with hexadecimal arguments.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "hostsim/HostSim.h"

namespace calllog {

struct Expected {
  hostsim::HostFn fn;
  std::vector<uint32_t> arguments;
};

inline uint32_t A(const void* pointer) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer)); }

inline std::string Line(hostsim::HostFn fn, const std::vector<uint32_t>& arguments) {
  std::string line = hostsim::RowOf(fn).name;
  line += '(';
  for (size_t i = 0; i < arguments.size(); ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%s0x%X", i == 0 ? "" : ", ", arguments[i]);
    line += number;
  }
  return line + ')';
}

inline std::vector<std::string> Lines(const std::vector<hostsim::HostCall>& calls) {
  std::vector<std::string> lines;
  for (const hostsim::HostCall& call : calls) lines.push_back(Line(call.fn, call.Args()));
  return lines;
}

inline std::vector<std::string> Lines(const std::vector<Expected>& calls) {
  std::vector<std::string> lines;
  for (const Expected& call : calls) lines.push_back(Line(call.fn, call.arguments));
  return lines;
}

}  // namespace calllog
