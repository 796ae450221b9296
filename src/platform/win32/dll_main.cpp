// SPDX-License-Identifier: MIT
// The DLL's entry point. Loading leaves the port record untouched. Unloading
// is handled by the library's own static destructors, which MinGW's DLL
// start-up code (__DllMainCRTStartup) runs after this entry has returned from
// DLL_PROCESS_DETACH, so they see what it noted.
#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "process_exit.h"

// A non-null `reserved` at detach means the process is exiting: the system
// has already ended every other thread, wherever it was, and the unload must
// not wait for anything they held.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr) zorvane::platform::NoteProcessExit();
  return TRUE;
}
