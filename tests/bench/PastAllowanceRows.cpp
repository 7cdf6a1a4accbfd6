// Hostile datagrams past their allowance on a full server: 256 players of a
// thin host, each bound to a source of its own as when every player has
// made a request, and a stranger, from one address or from 300 addresses in
// turn, sending the same request over and over with the clock held still.
// The stranger's burst (and, for the queries, all sources' burst; with a
// trailer that is not valid, the burst of all challenges) is spent before
// the measurement, so every measured datagram takes the path of a request
// refused at the allowance. A validated tool, and a player's own source
// past its binding's allowance, send from one source only: ns per datagram from the hook's entry
// with the stand-in receive to the hook's return. A row fails when anything
// of a measured datagram reached past the allowance: a reply or relay sent,
// a host function called (a roll, a trap, a text shown), a player walk or
// an object lookup begun.
#include "PastAllowanceRows.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "BenchPlatform.h"
#include "HookCall.h"
#include "PastAllowanceSetup.h"

namespace {

using bench::Hostile;
using bench::kPastAllowancePlayers;

inline constexpr uint32_t kRotatingSources = 300;
inline constexpr double kTargetNanoseconds = 150;

struct HostileRow {
  Hostile kind;
  const char* label;  // in the table of figures
  double target;      // ns a datagram; 0 for a row shown for reference
};

const HostileRow kRows[] = {
    {Hostile::StatusQuery, "StatusQuery", kTargetNanoseconds},
    {Hostile::FindPlayerNobody, "FindPlayer, a name nobody has", kTargetNanoseconds},
    {Hostile::FindPlayerSomebody, "FindPlayer, a name somebody has", kTargetNanoseconds},
    {Hostile::TextForPlayer, "TextForPlayer to a player", kTargetNanoseconds},
    {Hostile::RollRequest, "RollRequest, unbound source", kTargetNanoseconds},
    {Hostile::TrapRequest, "TrapRequest, unbound source", kTargetNanoseconds},
    // The same refusal with the named player's binding first in the table:
    // beside the row above, what finding the binding of the player bound
    // last costs.
    {Hostile::RollRequestFirstBound, "RollRequest, player bound first", 0},
    {Hostile::ZeroCookieStatusQuery, "StatusQuery, zero cookie, past the challenges", kTargetNanoseconds},
    {Hostile::ForgedCookieStatusQuery, "StatusQuery, forged cookie, past the challenges", kTargetNanoseconds},
    {Hostile::ForgedCookieRollRequest, "RollRequest, forged cookie, past the challenges", kTargetNanoseconds},
    {Hostile::ValidatedStatusQuery, "StatusQuery, validated source", kTargetNanoseconds},
    {Hostile::BoundRollRequest, "RollRequest, the player's own source", kTargetNanoseconds},
    {Hostile::ValidatedBoundRollRequest, "RollRequest, the player's validated source", kTargetNanoseconds},
};

bench::HookCall g_call;

// range(0) players, range(1) hostile sources sending in turn.
void PastAllowance(benchmark::State& state, Hostile kind) {
  const auto players = static_cast<uint32_t>(state.range(0));
  const std::vector<bench::Source> sources = bench::SourcesOf(kind, static_cast<uint32_t>(state.range(1)));
  if (const char* why = bench::StartPastAllowance(kind, players, sources)) {
    state.SkipWithError(why);
    return;
  }
  size_t next = 0;
  for (auto _ : state) {
    bench::SetStandInSource(sources[next].address);
    if (++next == sources.size()) next = 0;
    benchmark::DoNotOptimize(g_call.Receive(bench::kPastAllowanceSocket));
  }
  if (const char* actedOn = bench::FinishPastAllowance()) state.SkipWithError(actedOn);
  state.counters["players"] = players;
  state.counters["sources"] = static_cast<double>(sources.size());
}

std::string RowName(const HostileRow& row, uint32_t sources) {
  return std::string("PastAllowance/") + bench::NameOf(row.kind) + "/" +
         std::to_string(kPastAllowancePlayers) + "/" + std::to_string(sources);
}

[[maybe_unused]] const bool kRegistered = [] {
  for (const HostileRow& row : kRows) {
    const Hostile kind = row.kind;
    auto* benchmark =
        benchmark::RegisterBenchmark((std::string("PastAllowance/") + bench::NameOf(kind)).c_str(),
                                     [kind](benchmark::State& state) { PastAllowance(state, kind); });
    benchmark->Args({kPastAllowancePlayers, 1})->Repetitions(5);
    if (!bench::HasOneSource(kind)) benchmark->Args({kPastAllowancePlayers, kRotatingSources});
  }
  return true;
}();

}  // namespace

namespace bench {

void PrintPastAllowanceFigures(Summary& summary) {
  summary.Heading("hostile datagrams past their allowance, 256 players bound, thin host (ns per datagram)");
  for (const HostileRow& row : kRows) {
    for (uint32_t sources : {1u, kRotatingSources}) {
      if (sources != 1 && bench::HasOneSource(row.kind)) continue;
      const std::string label = std::string(row.label) +
                                (sources == 1 ? ", 1 source" : ", " + std::to_string(sources) + " sources");
      summary.Median(RowName(row, sources), label.c_str(), row.target);
    }
  }
}

}  // namespace bench
