// The host's server search: the module's addresses join the host's probes.
#pragma once

#include <cstdint>

// Notice 260. record points to three 32-bit words, the search's
// ServerQueryArgs; the file's addresses are probed first, then the stored
// ones. A null record does nothing. Always answers 0.
int32_t SearchExtraServers(uint32_t record);
