// The DLL's entry point. Loading leaves the port record untouched, and
// unloading is handled by the library's own static destructor, which the
// runtime runs after this entry returns.
#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
