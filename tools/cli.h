// SPDX-License-Identifier: MIT
// Command-line plumbing shared by the subcommands: exit codes, the argument
// reader, numbers and the serial line format.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zorvane::tool {

// What the tool returns to the shell; README-section.md documents them.
enum ExitCode : int {
  kExitOk = 0,
  kExitNoReply = 1,     // nothing (or not enough) came before the time-out
  kExitUsage = 2,       // wrong arguments
  kExitCannotOpen = 3,  // the port did not open
  kExitFailure = 4,     // anything else: the read failed, interrupted, I/O error
};

// Wrong usage; main turns it into a message, a hint to --help and exit 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Walks a subcommand's arguments. Options take the forms "--name VALUE" and
// "--name=VALUE"; after "--" every argument is positional.
class ArgReader {
 public:
  explicit ArgReader(std::span<char* const> args) : args_(args) {}

  // Moves to the next argument; false when there is none.
  bool Next();

  std::string_view Arg() const { return current_; }
  bool IsPositional() const { return positional_; }
  // True when the current argument is --help or -h; UsageError when any
  // argument follows it, since nothing after the help would be used.
  bool IsHelp() const;

  // True when the current argument is the option `name` (with or without
  // "=VALUE").
  bool Is(std::string_view name) const;

  // The current option's value, taking the next argument when it was not
  // given with "=". UsageError when there is none.
  std::string_view Value();

  // The current option takes no value; UsageError if one was given with "=".
  void NoValue() const;

  [[noreturn]] void Unexpected() const;

 private:
  std::span<char* const> args_;
  std::size_t next_ = 0;
  std::string_view current_;
  bool positional_ = false;
  bool afterDashes_ = false;
};

// A decimal number in [min, max]; UsageError naming `what` otherwise.
uint64_t ParseNumber(std::string_view text, std::string_view what, uint64_t min, uint64_t max);

// The line format in the library's codes.
struct LineFormat {
  uint32_t baudRate = 9600;
  uint8_t parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
  uint8_t dataBits = 8;  // 5..8
  uint8_t stopBits = 0;  // 0 one, 1 one and a half, 2 two
  bool baudGiven = false;  // --baud or -b was given
};

// Takes --baud (-b), --parity, --data or --stop from the reader into
// `format`; false when the current argument is none of them.
bool TakeLineFormatOption(ArgReader& reader, LineFormat& format);

// A positional baud rate (the argument after PORT where the command allows
// one): true and the rate set when `text` is all digits; false otherwise.
// UsageError when a rate was given with --baud too, or is out of range.
bool TakePositionalBaud(std::string_view text, LineFormat& format);

// "9600 baud, 8N1" (8E2, 7O1.5, ...).
std::string Describe(const LineFormat& format);

// The help lines for the line-format options.
extern const char* const kLineFormatHelp;

}  // namespace zorvane::tool
