// SPDX-License-Identifier: MIT
#include "term_log.h"

#include <chrono>
#include <ctime>

#include "escapes.h"

namespace zorvane::tool {

// Appends time-stamped lines to a log file. Entry builds each line whole, then writes and flushes
// it while holding the mutex, so entries from different threads do not mix. After the first failed
// write or flush, Entry returns without writing.
std::string LocalTimestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder is the part of the current second: 1700000000123 ms gives 123, and a remainder
  // of 7 prints as .007.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          now.time_since_epoch()).count() % 1000;
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &seconds);
#else
  localtime_r(&seconds, &local);
#endif
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  char withMillis[48];
  std::snprintf(withMillis, sizeof withMillis, "%.*s.%03d", static_cast<int>(length), text,
                static_cast<int>(millis));
  return withMillis;
}

TermLog::TermLog(const std::string& path)
    : path_(path), file_(path.empty() ? nullptr : std::fopen(path.c_str(), "a")) {}

void TermLog::Entry(char direction, std::string_view bytes, bool escape) {
  std::lock_guard lock(mutex_);
  if (!file_ || failed_) return;
  const std::string line = LocalTimestamp() + " " + direction + " " +
                           (escape ? ShowEscaped(bytes) : std::string(bytes)) + "\n";
  // Flushed at once: the log is read while the session runs, or after a kill.
  failed_ = std::fwrite(line.data(), 1, line.size(), file_.get()) != line.size() ||
            std::fflush(file_.get()) != 0;
}

bool TermLog::Failed() const {
  // Entry may be setting the flag in another thread, so reading it takes the lock too.
  std::lock_guard lock(mutex_);
  return failed_;
}

}  // namespace zorvane::tool
