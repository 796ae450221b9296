// SPDX-License-Identifier: MIT
// The --log file of `zorvane term`: both directions of the session, each
// chunk on a line of its own with its local time to the millisecond,
//   2026-12-23 17:20:01.123 > *IDN?\n
//   2026-12-23 17:20:01.135 < ZORVANE,VIRTUAL-INSTRUMENT,0,1.0\n
// bytes written with the tool's escapes (\r \n \t \\ \xNN), so every byte
// can be read back. Every call may be made from any thread.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zorvane::tool {

// The local time now to the millisecond: "2026-12-23 17:20:01.123".
std::string LocalTimestamp();

class TermLog {
 public:
  // Appends to `path`; with an empty `path` every call does nothing.
  // Valid() tells whether the file opened (errno then says why not).
  explicit TermLog(const std::string& path);
  TermLog(const TermLog&) = delete;
  TermLog& operator=(const TermLog&) = delete;

  bool Valid() const { return file_ != nullptr || path_.empty(); }

  void Sent(std::string_view bytes) { Entry('>', bytes, true); }
  void Received(std::string_view bytes) { Entry('<', bytes, true); }
  // A line of the tool's own, such as "device gone".
  void Note(std::string_view text) { Entry('#', text, false); }

  // A write to the file failed; later entries are dropped.
  bool Failed() const;

 private:
  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  void Entry(char direction, std::string_view bytes, bool escape);

  const std::string path_;
  std::unique_ptr<std::FILE, Closer> file_;
  mutable std::mutex mutex_;
  bool failed_ = false;
};

}  // namespace zorvane::tool
