// The DLL's entry point: nothing but the attach step, which runs under the
// loader lock and so touches only host memory and kernel file calls. The
// attach pins the DLL, so it never sees a detach before the process ends,
// and it has nothing to undo then. A refused attach (the DLL could not be
// pinned) fails the load, before anything of the DLL was handed out.
// The DLL is built without exceptions and without the C++ runtime, so
// nothing below can throw.
#include <windows.h>

#include "platform/Platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) return AttachModule() ? TRUE : FALSE;
  return TRUE;
}
