// SPDX-License-Identifier: MIT
// The output of `zorvane term`: the device's text as it arrives, status
// lines, and (in interactive mode) the input area, the line being typed,
// kept after the device's text. Every call may be made from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace zorvane::tool {

class Screen {
 public:
  // `fd`: where to write. `forTerminal`: a terminal reads it, so each line
  //   end of the device (CR, LF or CR LF) becomes one line break and other
  //   control bytes show as \xNN; otherwise the bytes pass unchanged.
  //   Bytes from 0x7F up show as \xNN too: a terminal would take them for
  //   parts of UTF-8 characters or controls.
  // `inputArea`: the typed line is shown (interactive mode).
  // `hex`: every byte of the device shows as two hex digits, separated by
  //   spaces, with a line break after each LF byte; to a terminal or not.
  // `timestamps`: each line of the device starts with the local time of its
  //   first byte, "[17:20:01.123] ".
  Screen(int fd, bool forTerminal, bool inputArea, bool hex = false, bool timestamps = false)
      : fd_(fd), forTerminal_(forTerminal), hasInputArea_(inputArea), hex_(hex),
        timestamps_(timestamps) {}

  void DeviceText(std::string_view bytes);
  // A line of its own after the device's text.
  void Line(std::string_view text);
  void SetInputArea(std::string text);
  // The sent line, shown on a line of its own; empties the input area.
  void CommitLine(std::string_view line);
  // Leaves the cursor at the start of a fresh line.
  void Finish();
  // In hex mode, ends the line of hex digits being shown (at the end of a
  // reply); otherwise does nothing.
  void EndHexLine();

  // A write to `fd` failed (the reader went away); later writes are dropped.
  bool Failed() const;

  struct Activity {
    uint64_t bytes = 0;
    std::chrono::steady_clock::time_point last{};
  };
  // How much device text came so far, and when the latest.
  Activity Received() const;

 private:
  void Write(std::string_view bytes);
  // Follows the cursor's column through what is written.
  void Track(std::string_view bytes);
  // The time stamp for a device line that starts now, or "".
  std::string LineStart() const;
  void EraseInput();
  void DrawInput();
  void EndDeviceLine();

  const int fd_;
  const bool forTerminal_;
  const bool hasInputArea_;
  const bool hex_;
  const bool timestamps_;
  mutable std::mutex mutex_;
  std::string input_;
  bool inputShown_ = false;
  std::size_t column_ = 0;        // of the cursor, as far as this screen wrote
  std::size_t inputColumns_ = 0;  // that the input area takes on screen
  bool inEscape_ = false;         // within a control sequence it wrote
  bool midLine_ = false;  // the last byte shown did not end a line
  bool lastWasCr_ = false;
  bool failed_ = false;
  Activity received_;
};

}  // namespace zorvane::tool
