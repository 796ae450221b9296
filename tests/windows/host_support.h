// SPDX-License-Identifier: MIT
// What the Windows host tests share: checks, the line protocol to the device
// side, byte patterns, and the main that runs a case.
//
// A host test runs one case per process (the library keeps one record per
// process). The device side (device.py, on Linux) holds the other end of each
// COM port's pseudo-terminal pair. A line "@request" on standard output asks
// it for something; it answers with one line on standard input. Every other
// line is a result: "FAIL ..." for a failed check, "NOTE ..." and "INFO ..."
// for context, "DONE n failed" at the end.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace hosttest {

inline int failures = 0;

inline void Check(bool ok, const char* what, const char* file, int line) {
  if (ok) return;
  ++failures;
  std::printf("FAIL %s:%d: %s\n", file, line, what);
  std::fflush(stdout);
}

#define HOST_CHECK(condition) ::hosttest::Check((condition), #condition, __FILE__, __LINE__)

// Context for the checks that follow: shown when the case fails.
inline void Note(const std::string& text) {
  std::printf("NOTE %s\n", text.c_str());
  std::fflush(stdout);
}

// A measurement worth reporting whether or not the case passes.
inline void Info(const std::string& text) {
  std::printf("INFO %s\n", text.c_str());
  std::fflush(stdout);
}

inline std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// Asks the device side and returns its answer.
inline std::string Device(const std::string& request) {
  std::printf("@%s\n", request.c_str());
  std::fflush(stdout);
  std::string reply;
  if (!std::getline(std::cin, reply)) return "no device";
  return reply;
}

// Whether the device end of `port` receives exactly `bytes` next.
inline bool DeviceReceives(const char* port, const std::string& bytes) {
  const std::string reply = Device(std::string("expect ") + port + " " + Hex(bytes));
  if (reply != "ok") Note(std::string("device: ") + reply);
  return reply == "ok";
}

// Has the device send `bytes` on `port` after `delayMs`; returns at once.
inline void DeviceSends(const char* port, const std::string& bytes, unsigned delayMs) {
  Device(std::string("send ") + port + " " + std::to_string(delayMs) + " " + Hex(bytes));
}

// The line settings the Linux side sees on the port's terminal.
struct LineSettings {
  unsigned long speed = 0;
  int twoStopBits = -1;
  int flowControl = -1;  // XON/XOFF either way or RTS/CTS
};

inline LineSettings DeviceSees(const char* port) {
  LineSettings seen;
  const std::string reply = Device(std::string("termios ") + port);
  if (std::sscanf(reply.c_str(), "speed %lu stop2 %d flow %d", &seen.speed, &seen.twoStopBits,
                  &seen.flowControl) != 3) {
    Note("device: " + reply);
  }
  return seen;
}

// Printable bytes without 'G' (the library's idle terminator), NUL, CR or LF.
inline std::string Pattern(std::size_t length, unsigned seed = 0) {
  static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string text(length, ' ');
  for (std::size_t i = 0; i < length; ++i) text[i] = alphabet[(i + seed) % 36];
  return text;
}

inline uint64_t NowMs() { return GetTickCount64(); }

// Points `module`'s import of `function` from `dll` at `replacement`, as the
// loader would have bound it. Returns false if the module has no such import.
inline bool RebindImport(HMODULE module, const char* dll, const char* function,
                         void* replacement) {
  if (module == nullptr) return false;
  auto* base = reinterpret_cast<BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       entry->Name != 0; ++entry) {
    if (_stricmp(reinterpret_cast<const char*>(base + entry->Name), dll) != 0) continue;
    auto* name = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + entry->OriginalFirstThunk);
    auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
    for (; name->u1.AddressOfData != 0; ++name, ++slot) {
      if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal)) continue;
      const auto* byName =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) != 0) continue;
      DWORD protection = 0;
      if (!VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE,
                          &protection)) {
        return false;
      }
      slot->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, protection, &protection);
      return true;
    }
  }
  return false;
}

// The message boxes the library asked for, in place of showing them. With
// `hold` set, a box stays "up" (its call does not return) until Release(), as
// if the user had not dismissed it yet.
struct MessageBoxes {
  std::mutex lock;
  int count = 0;
  HWND owner = nullptr;
  std::string text;
  std::string caption;
  UINT type = 0;
  DWORD thread = 0;  // the thread that showed the last box
  bool hold = false;
  HANDLE shown = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE released = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE dismissed = CreateEventA(nullptr, FALSE, FALSE, nullptr);

  void Release() { SetEvent(released); }
};
inline MessageBoxes messageBoxes;

inline int WINAPI RecordMessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  bool hold = false;
  {
    std::lock_guard lock(messageBoxes.lock);
    ++messageBoxes.count;
    messageBoxes.owner = owner;
    messageBoxes.text = text != nullptr ? text : "(null)";
    messageBoxes.caption = caption != nullptr ? caption : "(null)";
    messageBoxes.type = type;
    messageBoxes.thread = GetCurrentThreadId();
    hold = messageBoxes.hold;
  }
  SetEvent(messageBoxes.shown);
  if (hold) WaitForSingleObject(messageBoxes.released, INFINITE);
  SetEvent(messageBoxes.dismissed);
  return IDOK;
}

// Has `module` (zorvane.dll) show its message boxes through the recorder.
inline bool RecordMessageBoxes(HMODULE module, bool hold) {
  messageBoxes.hold = hold;
  return RebindImport(module, "user32.dll", "MessageBoxA",
                      reinterpret_cast<void*>(&RecordMessageBox));
}

// The ids of this process's threads that exist now.
inline std::set<DWORD> ThreadsOfProcess() {
  std::set<DWORD> threads;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return threads;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) threads.insert(entry.th32ThreadID);
  }
  CloseHandle(snapshot);
  return threads;
}

// Whether the thread with this id has ended (or is gone altogether).
inline bool ThreadEnded(DWORD id) {
  HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, id);
  if (thread == nullptr) return true;
  const bool ended = WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
  CloseHandle(thread);
  return ended;
}

// The main of a host test program: runs the case its one argument names,
// then prints "DONE N failed" (what the device side waits for) and exits
// 0 when nothing failed; 2 with the list of cases for a wrong argument.
inline int RunCase(int argc, char** argv, const char* program,
                   const std::map<std::string, std::function<void()>>& cases) {
  if (argc != 2 || cases.count(argv[1]) == 0) {
    std::printf("usage: %s CASE; cases:", program);
    for (const auto& entry : cases) std::printf(" %s", entry.first.c_str());
    std::printf("\n");
    return 2;
  }
  cases.at(argv[1])();
  std::printf("DONE %d failed\n", failures);
  std::fflush(stdout);
  return failures == 0 ? 0 : 1;
}

}  // namespace hosttest
