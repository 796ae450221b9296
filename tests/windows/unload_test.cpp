// Unloading the DLL with the port still open: a host that loads it at run
// time and frees it without calling Close. The workers hold the DLL loaded,
// so the unload returns at once and no worker loses its code; loaded again,
// the library is still open on the port until the host closes it.
#include <windows.h>

#include <string>

#include "host_support.h"

namespace {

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

}  // namespace

int main() {
  Library first;
  HOST_CHECK(first.Load());
  if (hosttest::failures != 0) return 1;
  HOST_CHECK(first.open("COM7", 9600, 0, 8, 0) == 1);
  HOST_CHECK(first.write("loaded once") == 1);
  HOST_CHECK(hosttest::DeviceReceives("COM7", "loaded once"));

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
  if (hosttest::failures != 0) return 1;
  HOST_CHECK(second.open("COM7", 19200, 0, 8, 0) == 1);
  HOST_CHECK(hosttest::DeviceSees("COM7").speed == 9600);
  HOST_CHECK(second.write("loaded twice") == 1);
  HOST_CHECK(hosttest::DeviceReceives("COM7", "loaded twice"));
  HOST_CHECK(second.close() == 1);

  // Closed, it opens afresh with new settings.
  HOST_CHECK(second.open("COM7", 19200, 0, 8, 0) == 1);
  HOST_CHECK(hosttest::DeviceSees("COM7").speed == 19200);
  HOST_CHECK(second.close() == 1);
  HOST_CHECK(FreeLibrary(second.module) != 0);

  std::printf("DONE %d failed\n", hosttest::failures);
  std::fflush(stdout);
  return hosttest::failures == 0 ? 0 : 1;
}
