#include "module/ModuleAttach.h"

#include "host/HostBindings.h"
#include "options/OptionsFile.h"
#include "platform/OemConversion.h"
#include "protocol/ReceiveHook.h"
#include "protocol/SourceSecret.h"

uint8_t AttachDone = 0;

namespace {

uint32_t ReceiveHookAddress() { return AddressOf(&ReceiveHook); }

}  // namespace

// The module pins itself before it hands the host anything that points into
// it: the hook in the slot, and later the window handlers, the dialog
// callbacks and the connect thread. None of these can be taken back safely
// (a host thread may be inside the hook at any moment), so the module is
// never unloaded and has nothing to undo at detach. A module that cannot be
// pinned installs nothing and refuses the attach. The secret behind the
// proof of source addresses is drawn, and the name conversion's table
// completed, before the hook is in the slot: no host thread can reach a
// request or a name before them. A random source that fails leaves the
// server without the proof, answering as one that predates it.
bool AttachModule() {
  if (AttachDone != 0) return true;
  if (!PlatformPinModule()) return false;
  AttachDone = 1;
  DrawSourceSecret();
  PrepareOemConversion();
  StoreHostWord(HostVariable::RecvfromSlot, ReceiveHookAddress());
  LoadOptions();
  return true;
}
