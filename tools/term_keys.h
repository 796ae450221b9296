// SPDX-License-Identifier: MIT
// The keys of `zorvane term` in interactive mode: a line editor for the
// command being typed, and the Ctrl-T commands.
//
//   Enter        send the line        Ctrl-] / Ctrl-C   exit
//   Backspace    erase a character    Ctrl-D            exit on an empty line
//   Ctrl-U       erase the line       Ctrl-T d / D      raise / lower DTR
//   Up / Down    earlier / later      Ctrl-T r / R      raise / lower RTS
//                lines sent           Ctrl-T s          show the modem lines
//                                     Ctrl-T k          send a break
//                                     Ctrl-T x NN       send the byte 0xNN
//                                     Ctrl-T Ctrl-KEY   send that control byte
//                                                       (Ctrl-T Ctrl-] exits)
//                                     Ctrl-T b          set the baud rate
//                                     Ctrl-T h          show the keys
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::tool {

struct KeyAction {
  enum Kind {
    kNone,
    kSendLine,
    kSendByte,
    kExit,
    kRaiseDtr,
    kLowerDtr,
    kRaiseRts,
    kLowerRts,
    kStatus,
    kBreak,
    kSetBaudRate,
    kBadBaudRate,
    kHelp,
  };
  KeyAction(Kind what = kNone, std::string typed = {}, uint32_t rate = 0)
      : kind(what), text(std::move(typed)), baudRate(rate) {}

  Kind kind;
  std::string text;   // kSendLine: the line, without a line end; kSendByte: the byte;
                      // kBadBaudRate: what was typed
  uint32_t baudRate;  // kSetBaudRate
};

class TermKeys {
 public:
  explicit TermKeys(uint32_t baudRate) : baudRate_(baudRate) {}

  KeyAction Feed(char key);

  // What the input area shows: the line being typed, or the baud-rate prompt.
  std::string InputArea() const;

  // The rate the prompt shows as the current one.
  void SetBaudRate(uint32_t baudRate) { baudRate_ = baudRate; }

  static constexpr const char* kHelpText =
      "Ctrl-] exit | Ctrl-T then: d/D DTR on/off, r/R RTS on/off, s modem lines, k break, "
      "x NN send byte 0xNN, Ctrl-KEY send that byte, b baud rate, h help | Up/Down earlier "
      "lines";

 private:
  enum class Mode { kLine, kCommand, kBaudRate, kHexByte, kEscape, kSequence };

  KeyAction FeedLine(char key);
  KeyAction FeedCommand(char key);
  KeyAction FeedBaudRate(char key);
  KeyAction FeedHexByte(char key);
  std::optional<KeyAction> PromptKey(char key, std::string& digits);
  void Recall(int step);

  Mode mode_ = Mode::kLine;
  std::string line_;
  std::string baudDigits_;
  std::string hexDigits_;
  std::vector<std::string> history_;
  std::size_t historyAt_ = 0;  // == history_.size(): the line being typed
  std::string typed_;          // the line being typed, while an earlier one is shown
  uint32_t baudRate_;
  bool lastWasCr_ = false;
};

}  // namespace zorvane::tool
