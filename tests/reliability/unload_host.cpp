// SPDX-License-Identifier: MIT
// A host that leaves the port open when it goes: it exits, or unloads the
// library, without calling Close. Run by unload_test with one argument:
//   exit LIBRARY     open the port, exchange, then return from main
//   dlclose LIBRARY  open the port, exchange, dlclose the library: it stays
//                    mapped (its workers may still run its code), open, and
//                    loads again as the same instance; Close then frees the
//                    workers and the device
// Exits 0 when all went as it should, else prints why and exits 1.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

using OpenFn = int32_t (*)(const char*, uint32_t, uint8_t, uint8_t, uint8_t);
using WriteFn = int32_t (*)(const char*, uint32_t);
using ReadFn = int32_t (*)(char*, uint32_t, char, uint16_t);
using CloseFn = int32_t (*)();

int Fail(const char* what) {
  std::fprintf(stderr, "unload_host: %s\n", what);
  return 1;
}

int CountThreads() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

struct Library {
  void* handle = nullptr;
  OpenFn open = nullptr;
  WriteFn write = nullptr;
  ReadFn read = nullptr;
  CloseFn close = nullptr;

  bool Load(const char* path) {
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return false;
    open = reinterpret_cast<OpenFn>(dlsym(handle, "OpenRS232"));
    write = reinterpret_cast<WriteFn>(dlsym(handle, "WriteRS232Buffer"));
    read = reinterpret_cast<ReadFn>(dlsym(handle, "ReadRS232"));
    close = reinterpret_cast<CloseFn>(dlsym(handle, "Close"));
    return open && write && read && close;
  }
};

// The device end: a pseudo-terminal master, with a slave of its own kept
// open so that the master never reports hang-up.
struct Device {
  int master = -1;
  int slave = -1;
  std::string path;

  bool Make() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0) return false;
    path = name;
    slave = ::open(name, O_RDWR | O_NOCTTY);
    return slave >= 0;
  }

  std::string Receive(std::size_t count) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (out.size() < count && std::chrono::steady_clock::now() < end) {
      pollfd entry{master, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      char chunk[256];
      const ssize_t n = ::read(master, chunk, sizeof chunk);
      if (n > 0) out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
  }
};

// Opens the device, sends and receives one line each way.
bool Exchange(Library& lib, Device& device) {
  if (lib.open(device.path.c_str(), 115200, 0, 8, 0) != 1) return false;
  if (lib.write("ping\n", 5) != 1 || device.Receive(5) != "ping\n") return false;
  // Sent once the read is waiting: a reply that is there before would be
  // delivered only at the read's time limit.
  std::thread reply([&device] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (::write(device.master, "pong\n", 5) != 5) std::perror("write");
  });
  char buffer[4096] = {};
  lib.read(buffer, 0, '\n', 3000);
  reply.join();
  return std::strcmp(buffer, "pong\n") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: unload_host exit|dlclose LIBRARY");
  const std::string mode = argv[1];
  // A sanitizer runtime starts a thread of its own with the first one the
  // process starts: start one first, so that the baseline includes it.
  std::thread([] {}).join();
  const int threads = CountThreads();
  Device device;
  if (!device.Make()) return Fail("cannot make a pseudo-terminal");
  Library lib;
  if (!lib.Load(argv[2])) return Fail(dlerror());
  if (!Exchange(lib, device)) return Fail("the first exchange failed");

  if (mode == "exit") return 0;  // the port is still open
  if (mode != "dlclose") return Fail("unknown mode");

  const auto start = std::chrono::steady_clock::now();
  if (dlclose(lib.handle) != 0) return Fail("dlclose failed");
  const auto took = std::chrono::steady_clock::now() - start;
  if (took > std::chrono::milliseconds(2500)) return Fail("unloading waited beyond Close's bound");
  void* still = dlopen(argv[2], RTLD_NOW | RTLD_NOLOAD);
  if (still == nullptr) return Fail("the library was unmapped while its workers could still run");
  dlclose(still);

  Library again;
  if (!again.Load(argv[2])) return Fail(dlerror());
  if (!Exchange(again, device)) return Fail("the exchange after loading again failed");
  again.close();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (CountThreads() != threads && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (CountThreads() != threads) return Fail("workers still run after Close");
  const int other = ::open(device.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (other < 0 || flock(other, LOCK_EX | LOCK_NB) != 0) return Fail("the device is still held");
  ::close(other);
  dlclose(again.handle);
  std::printf("unload_host: stayed loaded and open after dlclose; Close released it\n");
  return 0;
}
