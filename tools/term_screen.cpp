// SPDX-License-Identifier: MIT
#include "term_screen.h"

#include <unistd.h>

#include <cerrno>

#include "escapes.h"
#include "term_log.h"

namespace zorvane::tool {

namespace {

constexpr std::size_t kTabWidth = 8;

}  // namespace

void Screen::Track(std::string_view bytes) {
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (inEscape_) {
      inEscape_ = !(byte >= 0x40 && byte <= 0x7e && c != '[');
    } else if (c == '\x1b') {
      inEscape_ = true;
    } else if (c == '\n' || c == '\r') {
      column_ = 0;
    } else if (c == '\b') {
      if (column_ > 0) --column_;
    } else if (c == '\t') {
      column_ = (column_ / kTabWidth + 1) * kTabWidth;
    } else if ((byte & 0xc0) != 0x80) {
      ++column_;  // one column per UTF-8 character
    }
  }
}

std::string Screen::LineStart() const {
  if (!timestamps_) return {};
  return "[" + LocalTimestamp().substr(11) + "] ";
}

void Screen::Write(std::string_view bytes) {
  if (forTerminal_) Track(bytes);
  while (!failed_ && !bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      failed_ = true;
    }
  }
}

// Backspaces over the input area rather than a carriage return, so the
// device's unfinished line in front of it stays on screen.
void Screen::EraseInput() {
  if (!inputShown_) return;
  Write(std::string(inputColumns_, '\b') + "\x1b[K");
  inputShown_ = false;
}

// A Tab of the line being typed is drawn as the spaces to the next tab stop
// from where it stands, so that the area can be erased column by column.
void Screen::DrawInput() {
  if (!hasInputArea_ || input_.empty()) return;
  const std::size_t start = column_;
  std::string drawn;
  std::size_t column = start;
  for (const char c : input_) {
    if (c == '\t') {
      const std::size_t next = (column / kTabWidth + 1) * kTabWidth;
      drawn.append(next - column, ' ');
      column = next;
    } else {
      drawn.push_back(c);
      column += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    }
  }
  Write(drawn);
  inputColumns_ = column - start;
  inputShown_ = true;
}

void Screen::EndDeviceLine() {
  if (midLine_ && (forTerminal_ || hex_)) Write("\n");
  midLine_ = false;
}

void Screen::DeviceText(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  received_.bytes += bytes.size();
  received_.last = std::chrono::steady_clock::now();
  if (bytes.empty()) return;
  EraseInput();
  if (hex_) {
    std::string shown;
    // Each byte as `send --hex` shows it.
    for (const char c : bytes) {
      if (!midLine_) shown += LineStart();
      if (midLine_) shown.push_back(' ');
      shown += ShowHex(std::string_view(&c, 1));
      midLine_ = c != '\n';
      if (!midLine_) shown.push_back('\n');
    }
    Write(shown);
  } else if (!forTerminal_ && !timestamps_) {
    Write(bytes);
    midLine_ = bytes.back() != '\n';
  } else if (!forTerminal_) {
    // Unchanged bytes, a time stamp before each line.
    std::string shown;
    for (const char c : bytes) {
      if (!midLine_) shown += LineStart();
      shown.push_back(c);
      midLine_ = c != '\n';
    }
    Write(shown);
  } else {
    std::string shown;
    for (const char c : bytes) {
      const auto byte = static_cast<unsigned char>(c);
      const bool afterCr = lastWasCr_;
      lastWasCr_ = c == '\r';
      if (c == '\n' && afterCr) continue;  // the LF of a CR LF, already shown
      if (!midLine_) shown += LineStart();
      if (c == '\r' || c == '\n') {
        shown.push_back('\n');
        midLine_ = false;
      } else if ((byte >= 0x20 && byte < 0x7f) || c == '\t') {
        shown.push_back(c);
        midLine_ = true;
      } else {
        // \xNN: a byte that is not printable, CR, LF or Tab has no other escape.
        shown += ShowEscaped(std::string_view(&c, 1));
        midLine_ = true;
      }
    }
    Write(shown);
  }
  DrawInput();
}

void Screen::Line(std::string_view text) {
  std::lock_guard lock(mutex_);
  EraseInput();
  EndDeviceLine();
  Write(std::string(text) + "\n");
  DrawInput();
}

void Screen::SetInputArea(std::string text) {
  std::lock_guard lock(mutex_);
  if (inputShown_ && text == input_) return;
  EraseInput();
  input_ = std::move(text);
  DrawInput();
}

void Screen::CommitLine(std::string_view line) {
  std::lock_guard lock(mutex_);
  EraseInput();
  input_.clear();
  EndDeviceLine();
  Write(std::string(line) + "\n");
}

void Screen::Finish() {
  std::lock_guard lock(mutex_);
  EraseInput();
  EndDeviceLine();
}

void Screen::EndHexLine() {
  std::lock_guard lock(mutex_);
  if (!hex_) return;
  EraseInput();
  EndDeviceLine();
  DrawInput();
}

bool Screen::Failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

Screen::Activity Screen::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

}  // namespace zorvane::tool
