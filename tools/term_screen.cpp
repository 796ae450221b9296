#include "term_screen.h"

#include <unistd.h>

#include <cerrno>

namespace zorvane::tool {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";  // --hex, as `send --hex` shows bytes

// Terminal columns of `text`: one per UTF-8 character.
std::size_t Columns(std::string_view text) {
  std::size_t columns = 0;
  for (const char c : text) columns += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return columns;
}

}  // namespace

void Screen::Write(std::string_view bytes) {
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
  Write(std::string(Columns(input_), '\b') + "\x1b[K");
  inputShown_ = false;
}

void Screen::DrawInput() {
  if (!hasInputArea_ || input_.empty()) return;
  Write(input_);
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
    for (const char c : bytes) {
      const auto byte = static_cast<unsigned char>(c);
      if (midLine_) shown.push_back(' ');
      shown.push_back(kUpperHex[byte >> 4]);
      shown.push_back(kUpperHex[byte & 0xf]);
      midLine_ = c != '\n';
      if (!midLine_) shown.push_back('\n');
    }
    Write(shown);
  } else if (!forTerminal_) {
    Write(bytes);
    midLine_ = bytes.back() != '\n';
  } else {
    std::string shown;
    for (const char c : bytes) {
      const auto byte = static_cast<unsigned char>(c);
      const bool afterCr = lastWasCr_;
      lastWasCr_ = c == '\r';
      if (c == '\r' || (c == '\n' && !afterCr)) {
        shown.push_back('\n');
        midLine_ = false;
      } else if (c == '\n') {
        // the LF of a CR LF, already shown
      } else if ((byte >= 0x20 && byte < 0x7f) || c == '\t') {
        shown.push_back(c);
        midLine_ = true;
      } else {
        shown += "\\x";
        shown.push_back(kHexDigits[byte >> 4]);
        shown.push_back(kHexDigits[byte & 0xf]);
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
