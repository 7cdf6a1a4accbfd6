// Runs one of the module benchmarks' rows for an instruction counter
// (tools/count_module_instructions.sh, callgrind collecting only inside
// ReceiveHook): the answered StatusQuery and FindPlayer of the last player
// against a thin host, its players' names below 0x80 or (NonAscii) fifteen
// units of 0x80 and more each, and the hostile datagrams past their allowance at
// 256 bound players from one source, each with the timed rows' own setup
// (AnsweredQueries.h, PastAllowanceSetup.h). The setup's own receives and,
// for the queries, a few first ones that meet a source table not yet in its
// steady state are counted and then zeroed, so the figure is the measured
// datagrams' alone. The program fails, as the timed rows do, when
// the measured datagrams did not do what the row says: every query
// answered with a reply of its size, nothing past the allowance sent,
// walked, looked up or called.
// Usage: korvane_module_count StatusQuery|FindPlayer[NonAscii] players [queries]
//        korvane_module_count PastAllowance/<row> [datagrams]
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "AnsweredQueries.h"
#include "BenchPlatform.h"
#include "HookCall.h"
#include "PastAllowanceSetup.h"

namespace {

// Queries before the count: the first one enters the source in the
// source table.
inline constexpr int kWarmUpQueries = 4;
inline constexpr long kDefaultDatagrams = 1000;

bench::HookCall g_call;

void ZeroCounts() { CALLGRIND_ZERO_STATS; }

long CountArgument(const char* text) {
  if (text == nullptr) return kDefaultDatagrams;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return *end == '\0' && value > 0 ? value : -1;
}

int CountAnsweredQueries(const std::string& row, long players, long queries) {
  const auto roster = static_cast<uint32_t>(players);
  const bench::NameKind names =
      row.find("NonAscii") != std::string::npos ? bench::NameKind::NonAscii : bench::NameKind::Ascii;
  const bench::AnsweredQuery query = row.rfind("StatusQuery", 0) == 0 ? bench::StatusQueryRow(roster, names)
                                                                      : bench::FindLastPlayerRow(roster, names);
  if (const char* why = bench::StartAnsweredQueries(roster, query)) {
    std::fprintf(stderr, "%s\n", why);
    return 1;
  }
  for (int i = 0; i < kWarmUpQueries; ++i) bench::ReceiveAnsweredQuery(g_call);
  ZeroCounts();
  for (long i = 0; i < queries; ++i) bench::ReceiveAnsweredQuery(g_call);
  if (const char* why = bench::FinishAnsweredQueries(kWarmUpQueries + queries, query)) {
    std::fprintf(stderr, "%s\n", why);
    return 1;
  }
  std::printf("%ld %s queries at %ld players, each answered with a reply of %u bytes\n", queries, row.c_str(),
              players, query.replySize);
  return 0;
}

int CountPastAllowance(bench::Hostile kind, long datagrams) {
  const std::vector<bench::Source> sources = bench::SourcesOf(kind, 1);
  if (const char* why = bench::StartPastAllowance(kind, bench::kPastAllowancePlayers, sources)) {
    std::fprintf(stderr, "%s\n", why);
    return 1;
  }
  ZeroCounts();
  for (long i = 0; i < datagrams; ++i) g_call.Receive(bench::kPastAllowanceSocket);
  if (const char* actedOn = bench::FinishPastAllowance()) {
    std::fprintf(stderr, "%s\n", actedOn);
    return 1;
  }
  std::printf("%ld %s datagrams from one source past its allowance at %u bound players, none acted on\n",
              datagrams, bench::NameOf(kind), bench::kPastAllowancePlayers);
  return 0;
}

int Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s StatusQuery|FindPlayer[NonAscii] players [queries]\n"
               "       %s PastAllowance/<row> [datagrams]\n",
               program, program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage(argv[0]);
  const std::string row = argv[1];
  if (row == "StatusQuery" || row == "FindPlayer" || row == "StatusQueryNonAscii" ||
      row == "FindPlayerNonAscii") {
    const long players = argc > 2 ? CountArgument(argv[2]) : -1;
    const long queries = CountArgument(argc > 3 ? argv[3] : nullptr);
    if (players <= 0 || players > 65535 || queries <= 0) return Usage(argv[0]);
    return CountAnsweredQueries(row, players, queries);
  }
  const std::string prefix = "PastAllowance/";
  const long datagrams = CountArgument(argc > 2 ? argv[2] : nullptr);
  for (bench::Hostile kind : bench::kHostileKinds) {
    if (row == prefix + bench::NameOf(kind) && datagrams > 0) return CountPastAllowance(kind, datagrams);
  }
  return Usage(argv[0]);
}
