// SPDX-License-Identifier: MIT
// Unloading the DLL while something of it still runs: a host that loads it at
// run time and frees it without calling Close, or with a message still up.
// The library's threads hold the DLL loaded, so the unload returns at once and
// none of them loses its code.
//
// Usage: unload_test CASE.
#include <windows.h>

#include <functional>
#include <map>
#include <string>

#include "host_support.h"

namespace {

using hosttest::Device;
using hosttest::DeviceReceives;
using hosttest::messageBoxes;

using OpenFunction = int32_t (*)(const char*, uint32_t, uint8_t, uint8_t, uint8_t);
using WriteFunction = int32_t (*)(std::string);
using CloseFunction = int32_t (*)();

struct Library {
  HMODULE module = nullptr;
  OpenFunction open = nullptr;
  WriteFunction write = nullptr;
  CloseFunction close = nullptr;

  bool Load() {
    module = LoadLibraryA("zorvane.dll");
    if (module == nullptr) return false;
    open = reinterpret_cast<OpenFunction>(reinterpret_cast<void (*)()>(GetProcAddress(module, "OpenRS232")));
    write = reinterpret_cast<WriteFunction>(reinterpret_cast<void (*)()>(GetProcAddress(module, "WriteRS232")));
    close = reinterpret_cast<CloseFunction>(reinterpret_cast<void (*)()>(GetProcAddress(module, "Close")));
    return open != nullptr && write != nullptr && close != nullptr;
  }
};

// Freed with the port open: the workers keep the library loaded; loaded
// again, it is still open on the port until the host closes it.
void PortOpen() {
  Library first;
  HOST_CHECK(first.Load());
  if (hosttest::failures != 0) return;
  HOST_CHECK(first.open("COM7", 9600, 0, 8, 0) == 1);
  HOST_CHECK(first.write("loaded once") == 1);
  HOST_CHECK(DeviceReceives("COM7", "loaded once"));

  const uint64_t start = hosttest::NowMs();
  HOST_CHECK(FreeLibrary(first.module) != 0);
  const uint64_t unloadMs = hosttest::NowMs() - start;
  hosttest::Info("FreeLibrary with the port open took " + std::to_string(unloadMs) + " ms");
  // The workers keep the library loaded: the unload must not wait for them.
  HOST_CHECK(unloadMs < 1000);
  Sleep(500);

  // Loaded again, it is the same library, still open on the same port.
  Library second;
  HOST_CHECK(second.Load());
  if (hosttest::failures != 0) return;
  HOST_CHECK(second.open("COM7", 19200, 0, 8, 0) == 1);
  HOST_CHECK(hosttest::DeviceSees("COM7").speed == 9600);
  HOST_CHECK(second.write("loaded twice") == 1);
  HOST_CHECK(DeviceReceives("COM7", "loaded twice"));
  HOST_CHECK(second.close() == 1);

  // Closed, it opens afresh with new settings.
  HOST_CHECK(second.open("COM7", 19200, 0, 8, 0) == 1);
  HOST_CHECK(hosttest::DeviceSees("COM7").speed == 19200);
  HOST_CHECK(second.close() == 1);
  HOST_CHECK(FreeLibrary(second.module) != 0);
}

// Closed and freed while a "Write error" box is up: the box's thread keeps
// the DLL loaded, so dismissing the box returns into mapped code; the DLL
// goes with that thread.
void MessageUp() {
  Library library;
  HOST_CHECK(library.Load());
  if (hosttest::failures != 0) return;
  HOST_CHECK(hosttest::RecordMessageBoxes(library.module, true));
  HOST_CHECK(library.open("COM12", 9600, 0, 8, 0) == 1);
  HOST_CHECK(library.write("before") == 1);
  HOST_CHECK(DeviceReceives("COM12", "before"));
  Device("hang_up COM12");
  HOST_CHECK(library.write("into the void") == 1);
  HOST_CHECK(WaitForSingleObject(messageBoxes.shown, 10000) == WAIT_OBJECT_0);
  DWORD boxThreadId = 0;
  {
    std::lock_guard lock(messageBoxes.lock);
    boxThreadId = messageBoxes.thread;
  }
  HANDLE boxThread = OpenThread(SYNCHRONIZE, FALSE, boxThreadId);
  HOST_CHECK(boxThread != nullptr);
  HOST_CHECK(library.close() == 1);

  HOST_CHECK(FreeLibrary(library.module) != 0);
  HOST_CHECK(GetModuleHandleA("zorvane.dll") != nullptr);  // held by the box's thread
  messageBoxes.Release();
  if (boxThread != nullptr) {
    HOST_CHECK(WaitForSingleObject(boxThread, 10000) == WAIT_OBJECT_0);
    CloseHandle(boxThread);
  }
  HOST_CHECK(GetModuleHandleA("zorvane.dll") == nullptr);  // its last reference is gone
  Device("reconnect COM12");

  // Loaded anew, it works as ever.
  Library again;
  HOST_CHECK(again.Load());
  if (hosttest::failures != 0) return;
  HOST_CHECK(again.open("COM7", 9600, 0, 8, 0) == 1);
  HOST_CHECK(again.write("loaded anew") == 1);
  HOST_CHECK(DeviceReceives("COM7", "loaded anew"));
  HOST_CHECK(again.close() == 1);
  HOST_CHECK(FreeLibrary(again.module) != 0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, std::function<void()>> cases = {
      {"port_open", PortOpen},
      {"message_up", MessageUp},
  };
  return hosttest::RunCase(argc, argv, "unload_test", cases);
}
