// SPDX-License-Identifier: MIT
#include "term_keys.h"

#include <charconv>
#include <optional>
#include <system_error>
#include <utility>

namespace zorvane::tool {

namespace {

// Turns typed bytes, one at a time, into actions for the caller, and keeps the line being edited
// and the lines sent before. Feed hands each byte to the handling for the current mode, which may
// change the mode, so that the next byte is read as a command, a prompt's digit or part of an
// escape sequence. InputArea picks what to show by that same mode.
constexpr char kCtrlC = 0x03;
constexpr char kCtrlD = 0x04;
constexpr char kCtrlT = 0x14;
constexpr char kCtrlU = 0x15;
constexpr char kCtrlBracket = 0x1d;
constexpr char kEscape = 0x1b;

bool IsErase(char key) { return key == 0x7f || key == 0x08; }

// Removes the last character, all bytes of it in UTF-8.
void EraseLast(std::string& text) {
  // For "é", 0xC3 0xA9, the loop drops the continuation byte 0xA9 and the last pop drops the lead
  // byte 0xC3.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xc0) == 0x80) {
    text.pop_back();
  }
  if (!text.empty()) text.pop_back();
}

}  // namespace

KeyAction TermKeys::Feed(char key) {
  // Tracked in every mode, so that when CR ends the baud-rate prompt, a following LF is still
  // dropped and does not send an empty line.
  const bool afterCr = lastWasCr_;
  lastWasCr_ = key == '\r';
  switch (mode_) {
    case Mode::kLine:
      // Enter sends CR; a pasted CR LF is one line end, not two.
      if (key == '\n' && afterCr) return {};
      return FeedLine(key);
    case Mode::kCommand:
      return FeedCommand(key);
    case Mode::kBaudRate:
      return FeedBaudRate(key);
    case Mode::kEscape:
      // An arrow or function key: ESC [ ... or ESC O ..., dropped whole.
      if (key == '[' || key == 'O') {
        mode_ = Mode::kSequence;
        return {};
      }
      // A lone Esc: the key after it counts as typed in the line, so Esc then Ctrl-C still exits.
      mode_ = Mode::kLine;
      return FeedLine(key);
    case Mode::kSequence:
      // A byte from 0x40 to 0x7e ends the sequence. Up, ESC [ A, ends at the A and recalls a line;
      // in ESC [ 3 ~ the 3 is skipped and the ~ ends it without effect.
      if (key >= 0x40 && key <= 0x7e) {
        mode_ = Mode::kLine;
        if (key == 'A') Recall(-1);
        if (key == 'B') Recall(1);
      }
      return {};
    case Mode::kHexByte:
      return FeedHexByte(key);
  }
  return {};
}

KeyAction TermKeys::FeedLine(char key) {
  switch (key) {
    case kCtrlBracket:
    case kCtrlC:
      return {KeyAction::kExit};
    case kCtrlD:
      return line_.empty() ? KeyAction{KeyAction::kExit} : KeyAction{};
    case kCtrlT:
      mode_ = Mode::kCommand;
      return {};
    case kCtrlU:
      line_.clear();
      return {};
    case kEscape:
      mode_ = Mode::kEscape;
      return {};
    case '\r':
    case '\n': {
      // An empty line, or a repeat of the newest entry, is sent but not stored again.
      if (!line_.empty() && (history_.empty() || history_.back() != line_)) {
        history_.push_back(line_);
      }
      historyAt_ = history_.size();
      typed_.clear();
      return {KeyAction::kSendLine, std::exchange(line_, {})};
    }
    default:
      break;
  }
  if (IsErase(key)) {
    EraseLast(line_);
  } else if (static_cast<unsigned char>(key) >= 0x20 || key == '\t') {
    line_.push_back(key);
  }
  return {};
}

void TermKeys::Recall(int step) {
  if (step < 0 && historyAt_ == 0) return;
  if (step > 0 && historyAt_ >= history_.size()) return;
  // Saves the unsent line before an older one replaces it. With two entries, Up moves historyAt_
  // from 2 to 1 to 0, and Down back to 2 restores typed_. Edits to a recalled line are lost at the
  // next step, as history_ is not changed.
  if (historyAt_ == history_.size()) typed_ = line_;
  historyAt_ = step < 0 ? historyAt_ - 1 : historyAt_ + 1;
  line_ = historyAt_ == history_.size() ? typed_ : history_[historyAt_];
}

KeyAction TermKeys::FeedCommand(char key) {
  // One key completes a command, so the mode goes back first; x and b then set their own prompt
  // mode.
  mode_ = Mode::kLine;
  // Ctrl-] leaves from every prompt; any other control key after Ctrl-T is
  // sent as it is: Ctrl-T Ctrl-C sends 0x03.
  if (key == kCtrlBracket) return {KeyAction::kExit};
  if (static_cast<unsigned char>(key) < 0x20) return {KeyAction::kSendByte, std::string(1, key)};
  switch (key) {
    case 'd': return {KeyAction::kRaiseDtr};
    case 'D': return {KeyAction::kLowerDtr};
    case 'r': return {KeyAction::kRaiseRts};
    case 'R': return {KeyAction::kLowerRts};
    case 's': return {KeyAction::kStatus};
    case 'k': return {KeyAction::kBreak};
    case 'x':
      mode_ = Mode::kHexByte;
      hexDigits_.clear();
      return {};
    case 'b':
      mode_ = Mode::kBaudRate;
      baudDigits_.clear();
      return {};
    default:
      return {KeyAction::kHelp};
  }
}

// The keys both prompts share: Ctrl-] and Ctrl-C exit, Esc, Ctrl-T and Ctrl-U
// cancel (Esc may begin an arrow key, dropped as in the line), Backspace
// erases a digit. Nothing for any other key.
std::optional<KeyAction> TermKeys::PromptKey(char key, std::string& digits) {
  if (key == kCtrlBracket || key == kCtrlC) return KeyAction{KeyAction::kExit};
  if (key == kEscape || key == kCtrlT || key == kCtrlU) {
    mode_ = key == kEscape ? Mode::kEscape : Mode::kLine;
    return KeyAction{};
  }
  if (IsErase(key)) {
    EraseLast(digits);
    return KeyAction{};
  }
  return std::nullopt;
}

KeyAction TermKeys::FeedHexByte(char key) {
  // A returned action means the key is dealt with, even when that action is kNone.
  if (auto action = PromptKey(key, hexDigits_)) return std::move(*action);
  const bool digit = (key >= '0' && key <= '9') || (key >= 'a' && key <= 'f') ||
                     (key >= 'A' && key <= 'F');
  if (!digit) return {};
  hexDigits_.push_back(key);
  if (hexDigits_.size() < 2) return {};
  mode_ = Mode::kLine;
  // Both characters were checked as hex digits, so the conversion cannot fail: "4f" gives 79, sent
  // as one byte.
  unsigned value = 0;
  std::from_chars(hexDigits_.data(), hexDigits_.data() + 2, value, 16);
  return {KeyAction::kSendByte, std::string(1, static_cast<char>(value))};
}

KeyAction TermKeys::FeedBaudRate(char key) {
  if (auto action = PromptKey(key, baudDigits_)) return std::move(*action);
  // Ten digits are enough for the largest uint32_t, 4294967295. A larger number such as 9999999999
  // makes from_chars report an error, which gives kBadBaudRate below.
  if (key >= '0' && key <= '9' && baudDigits_.size() < 10) {
    baudDigits_.push_back(key);
  } else if (key == '\r' || key == '\n') {
    mode_ = Mode::kLine;
    uint32_t rate = 0;
    const char* end = baudDigits_.data() + baudDigits_.size();
    const auto [stop, error] = std::from_chars(baudDigits_.data(), end, rate);
    if (baudDigits_.empty() || error != std::errc() || stop != end || rate == 0) {
      return {KeyAction::kBadBaudRate, baudDigits_};
    }
    return {KeyAction::kSetBaudRate, {}, rate};
  }
  return {};
}

std::string TermKeys::InputArea() const {
  if (mode_ == Mode::kBaudRate) {
    return "[baud rate, now " + std::to_string(baudRate_) + "; Enter sets, Esc cancels]: " +
           baudDigits_;
  }
  if (mode_ == Mode::kHexByte) {
    return "[byte to send, two hex digits; Esc cancels]: " + hexDigits_;
  }
  return line_;
}

}  // namespace zorvane::tool
