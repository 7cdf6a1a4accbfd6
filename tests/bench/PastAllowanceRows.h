// Rows of hostile datagrams that arrive past their allowance: each must be
// swallowed at the allowance, before any lookup, whatever it asks for.
#pragma once

#include "BenchSummary.h"

namespace bench {

// Each row's median ns per datagram beside its target.
void PrintPastAllowanceFigures(Summary& summary);

}  // namespace bench
