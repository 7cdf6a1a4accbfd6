// Runs one of the module benchmarks' rows for an instruction counter
// (tools/count_module_instructions.sh, callgrind collecting only inside
// ReceiveHook): the answered StatusQuery and FindPlayer of the last player
// against a thin host, its players' names below 0x80 or (NonAscii) fifteen
// units of 0x80 and more each, a request answered with a Challenge, an
// unbound roll on a full server, and the hostile datagrams past their
// allowance at 256 bound players from one source or from many in turn, each
// with the timed rows' own setup (AnsweredQueries.h, PastAllowanceSetup.h). The setup's own receives and,
// for the queries, a few first ones that meet a source table not yet in its
// steady state are counted and then zeroed, so the figure is the measured
// datagrams' alone. The program fails, as the timed rows do, when
// the measured datagrams did not do what the row says: every query
// answered with a reply of its size, nothing past the allowance sent,
// walked, looked up or called.
// Usage: korvane_module_count StatusQuery|FindPlayer[NonAscii] players [queries]
//        korvane_module_count Challenge|UnboundRoll [datagrams]
//        korvane_module_count PastAllowance/<row> [datagrams [sources]]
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

bench::AnsweredQuery QueryOfRow(const std::string& row, uint32_t players) {
  const bench::NameKind names =
      row.find("NonAscii") != std::string::npos ? bench::NameKind::NonAscii : bench::NameKind::Ascii;
  if (row == "Challenge") return bench::ChallengeRow();
  return row.rfind("StatusQuery", 0) == 0 ? bench::StatusQueryRow(players, names)
                                          : bench::FindLastPlayerRow(players, names);
}

int CountAnsweredQueries(const std::string& row, long players, long queries) {
  const auto roster = static_cast<uint32_t>(players);
  const bench::AnsweredQuery query = QueryOfRow(row, roster);
  if (const char* why = bench::StartAnsweredQueries(roster, query)) {
    std::fprintf(stderr, "%s\n", why);
    return 1;
  }
  for (int i = 0; i < kWarmUpQueries; ++i) bench::ReceiveAnsweredQuery(g_call);
  ZeroCounts();
  for (long i = 0; i < queries; ++i) bench::ReceiveAnsweredQuery(g_call);
  if (const char* why = bench::FinishAnsweredQueries(kWarmUpQueries + queries)) {
    std::fprintf(stderr, "%s\n", why);
    return 1;
  }
  std::printf("%ld %s queries at %ld players, each answered with a reply of %u bytes\n", queries, row.c_str(),
              players, query.replySize);
  return 0;
}

// From count sources in turn, each past its allowance (the source is set
// between the receives, outside the hook).
int CountPastAllowance(bench::Hostile kind, long datagrams, long count) {
  const std::vector<bench::Source> sources = bench::SourcesOf(kind, static_cast<uint32_t>(count));
  if (sources.size() != static_cast<size_t>(count)) {
    std::fprintf(stderr, "%s runs from one source only\n", bench::NameOf(kind));
    return 2;
  }
  if (const char* why = bench::StartPastAllowance(kind, bench::kPastAllowancePlayers, sources)) {
    std::fprintf(stderr, "%s\n", why);
    return 1;
  }
  ZeroCounts();
  for (long i = 0; i < datagrams; ++i) {
    if (count > 1) bench::SetStandInSource(sources[static_cast<size_t>(i % count)].address);
    g_call.Receive(bench::kPastAllowanceSocket);
  }
  if (const char* actedOn = bench::FinishPastAllowance()) {
    std::fprintf(stderr, "%s\n", actedOn);
    return 1;
  }
  std::printf("%ld %s datagrams from %ld source(s) in turn past their allowance at %u bound players, none acted on\n",
              datagrams, bench::NameOf(kind), count, bench::kPastAllowancePlayers);
  return 0;
}

int CountUnboundRolls(long datagrams) {
  if (const char* why = bench::StartUnboundRolls(bench::kPastAllowancePlayers)) {
    std::fprintf(stderr, "%s\n", why);
    return 1;
  }
  ZeroCounts();
  for (long i = 0; i < datagrams; ++i) bench::ReceiveUnboundRoll(g_call);
  if (const char* why = bench::FinishUnboundRolls(static_cast<uint64_t>(datagrams))) {
    std::fprintf(stderr, "%s\n", why);
    return 1;
  }
  std::printf("%ld unbound rolls at %u bound players, each walked and refused\n", datagrams,
              bench::kPastAllowancePlayers);
  return 0;
}

int Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s StatusQuery|FindPlayer[NonAscii] players [queries]\n"
               "       %s Challenge|UnboundRoll [datagrams]\n"
               "       %s PastAllowance/<row> [datagrams [sources]]\n",
               program, program, program);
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
  const long datagrams = CountArgument(argc > 2 ? argv[2] : nullptr);
  if (datagrams <= 0) return Usage(argv[0]);
  // A challenge does not depend on the roster; 256 players as the rows
  // past the allowance have.
  if (row == "Challenge") return CountAnsweredQueries(row, bench::kPastAllowancePlayers, datagrams);
  if (row == "UnboundRoll") return CountUnboundRolls(datagrams);
  const std::string prefix = "PastAllowance/";
  const long sources = argc > 3 ? CountArgument(argv[3]) : 1;
  if (sources <= 0 || sources > 65535) return Usage(argv[0]);
  for (bench::Hostile kind : bench::kHostileKinds) {
    if (row == prefix + bench::NameOf(kind)) return CountPastAllowance(kind, datagrams, sources);
  }
  return Usage(argv[0]);
}
