// The DLL's entry point: nothing but the attach and detach steps, which run
// under the loader lock and so touch only host memory and kernel file calls.
// The DLL is built without exceptions and without the C++ runtime, so
// nothing below can throw.
#include <windows.h>

#include "platform/Platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) AttachModule();
  // A null reserved argument means FreeLibrary; otherwise the process ends.
  if (reason == DLL_PROCESS_DETACH) DetachModule(reserved != nullptr);
  return TRUE;
}
