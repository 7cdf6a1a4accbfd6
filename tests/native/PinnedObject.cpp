// A shared object that holds the native platform layer, with one entry
// that pins it the way the module pins itself at its first attach. The
// module's own code cannot be built position-independent (the receive
// hook's entry reaches recvfrom by absolute address), so the pin is tried
// here, in the layer that does it.
#include "platform/Platform.h"

extern "C" __attribute__((visibility("default"))) bool KorvanePinObject() { return PlatformPinModule(); }
