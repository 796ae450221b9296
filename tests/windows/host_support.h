// What the Windows host tests share: checks, the line protocol to the device
// side, and byte patterns.
//
// A host test runs one case per process (the library keeps one record per
// process). The device side (device.py, on Linux) holds the other end of each
// COM port's pseudo-terminal pair. A line "@request" on standard output asks
// it for something; it answers with one line on standard input. Every other
// line is a result: "FAIL ..." for a failed check, "NOTE ..." and "INFO ..."
// for context, "DONE n failed" at the end.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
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

}  // namespace hosttest
