#include "module/ModuleAttach.h"

#include "host/HostBindings.h"
#include "options/OptionsFile.h"
#include "protocol/ReceiveHook.h"

uint8_t AttachDone = 0;

namespace {

// What the slot held before the hook went in, written back at unload.
uint32_t SlotBeforeAttach = 0;

uint32_t ReceiveHookAddress() { return AddressOf(&ReceiveHook); }

}  // namespace

void AttachModule() {
  if (AttachDone != 0) return;
  AttachDone = 1;
  SlotBeforeAttach = ReadHost<uint32_t>(HostVariable::RecvfromSlot);
  StoreHostWord(HostVariable::RecvfromSlot, ReceiveHookAddress());
  LoadOptions();
}

void DetachModule(bool processExiting) {
  if (processExiting || AttachDone == 0) return;
  SwapHostWordIf(HostVariable::RecvfromSlot, ReceiveHookAddress(), SlotBeforeAttach);
}
