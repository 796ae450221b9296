// SPDX-License-Identifier: MIT
#include "cli.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>
#include <system_error>

namespace zorvane::tool {

// Steps through a subcommand's arguments and turns them into checked numbers and serial line
// settings. Next() must return true before the other reader methods are used, since they work on
// the argument it stored. Value() advances the same index, so a value it takes is not met again as
// an argument. TakeLineFormatOption builds on this: it matches with Is(), fetches with Value() and
// stores into LineFormat. Bad input throws UsageError, which can leave a LineFormat with only the
// earlier options applied.
bool ArgReader::Next() {
  if (next_ >= args_.size()) return false;
  current_ = args_[next_++];
  // Only the first "--" is swallowed; with the flag set, a second one comes out as a positional
  // argument. The recursion therefore goes one level deep at most.
  if (!afterDashes_ && current_ == "--") {
    afterDashes_ = true;
    return Next();
  }
  // A lone "-" is a value, as are arguments after "--".
  positional_ = afterDashes_ || current_.size() < 2 || current_[0] != '-';
  return true;
}

bool ArgReader::IsHelp() const {
  if (positional_ || (current_ != "--help" && current_ != "-h")) return false;
  if (next_ < args_.size()) {
    throw UsageError("unexpected argument '" + std::string(args_[next_]) + "' after " +
                     std::string(current_));
  }
  return true;
}

bool ArgReader::Is(std::string_view name) const {
  if (positional_ || !current_.starts_with(name)) return false;
  // The name must end the argument or be followed by "=", so "--baudrate" does not match "--baud".
  // Comparing sizes first keeps the index in range.
  return current_.size() == name.size() || current_[name.size()] == '=';
}

std::string_view ArgReader::Value() {
  // The split is at the first "=": "--name=a=b" gives "a=b", and "--name=" gives an empty value,
  // not the next argument.
  if (const auto eq = current_.find('='); eq != std::string_view::npos) {
    return current_.substr(eq + 1);
  }
  if (next_ >= args_.size()) {
    throw UsageError("option " + std::string(current_) + " needs a value");
  }
  // Taken as it stands, even with a leading dash: "--baud --data" yields "--data" as the rate,
  // which ParseNumber then rejects.
  return args_[next_++];
}

void ArgReader::NoValue() const {
  if (current_.find('=') != std::string_view::npos) {
    throw UsageError("option " + std::string(current_.substr(0, current_.find('='))) +
                     " takes no value");
  }
}

void ArgReader::Unexpected() const {
  if (positional_) throw UsageError("unexpected argument '" + std::string(current_) + "'");
  throw UsageError("unknown option '" + std::string(current_) + "'");
}

uint64_t ParseNumber(std::string_view text, std::string_view what, uint64_t min, uint64_t max) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  // Parsing stops at the first non-digit, so "12x" leaves stop short of end. Signs and leading
  // spaces are refused, and a number too big for 64 bits sets error.
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || value < min || value > max) {
    throw UsageError(std::string(what) + " must be a whole number from " + std::to_string(min) +
                     " to " + std::to_string(max) + ", not '" + std::string(text) + "'");
  }
  return value;
}

bool TakeLineFormatOption(ArgReader& reader, LineFormat& format) {
  if (reader.Is("--baud") || reader.Is("-b")) {
    if (format.baudGiven) throw UsageError("the baud rate is given twice");
    // The upper bound makes the narrowing cast lossless.
    format.baudRate = static_cast<uint32_t>(ParseNumber(reader.Value(), "--baud", 1, UINT32_MAX));
    format.baudGiven = true;
  } else if (reader.Is("--data")) {
    format.dataBits = static_cast<uint8_t>(ParseNumber(reader.Value(), "--data", 5, 8));
  } else if (reader.Is("--parity")) {
    // Words or their first letters, in any case: "even", "EVEN", "e", "E".
    static constexpr std::string_view kNames[] = {"none", "odd", "even", "mark", "space"};
    const std::string_view given = reader.Value();
    std::string name(given);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    bool known = false;
    // The index is the parity code stored, so kNames must keep the order of LineFormat's codes:
    // "e" matches index 2, even. The first letters must stay distinct for the short forms to be
    // unambiguous.
    for (uint8_t code = 0; code < std::size(kNames); ++code) {
      if (name == kNames[code] || (name.size() == 1 && name[0] == kNames[code][0])) {
        format.parity = code;
        known = true;
      }
    }
    if (!known) {
      throw UsageError("--parity must be none, odd, even, mark or space (or n, o, e, m, s), "
                       "not '" + std::string(given) + "'");
    }
  } else if (reader.Is("--stop")) {
    const std::string_view bits = reader.Value();
    // What is stored is a code, not a count: "1" becomes 0 and "2" becomes 2.
    if (bits == "1") {
      format.stopBits = 0;
    } else if (bits == "1.5") {
      format.stopBits = 1;
    } else if (bits == "2") {
      format.stopBits = 2;
    } else {
      throw UsageError("--stop must be 1, 1.5 or 2, not '" + std::string(bits) + "'");
    }
  } else {
    return false;
  }
  return true;
}

bool TakePositionalBaud(std::string_view text, LineFormat& format) {
  // all_of is true for an empty range, hence the separate test. Digits out of range, such as "0",
  // pass here and throw in ParseNumber.
  if (text.empty() || !std::all_of(text.begin(), text.end(),
                                   [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return false;
  }
  if (format.baudGiven) throw UsageError("the baud rate is given twice");
  format.baudRate = static_cast<uint32_t>(ParseNumber(text, "the baud rate", 1, UINT32_MAX));
  format.baudGiven = true;
  return true;
}

std::string Describe(const LineFormat& format) {
  static constexpr char kParityLetters[] = {'N', 'O', 'E', 'M', 'S'};
  static constexpr const char* kStopNames[] = {"1", "1.5", "2"};
  std::string text = std::to_string(format.baudRate) + " baud, " +
                     std::to_string(format.dataBits);
  // Codes outside the tables print "?" instead of reading past the array.
  text += format.parity < 5 ? kParityLetters[format.parity] : '?';
  text += format.stopBits < 3 ? kStopNames[format.stopBits] : "?";
  return text;
}

// The extern declaration in cli.h gives this constant external linkage; without it, a const at
// namespace scope would be local to this file.
const char* const kLineFormatHelp =
    "  -b, --baud N           baud rate (default 9600)\n"
    "  --parity P             none, odd, even, mark or space, or their first letter,\n"
    "                         in any case (default none)\n"
    "  --data N               data bits, 5 to 8 (default 8)\n"
    "  --stop N               stop bits, 1 or 2 (default 1; 1.5 where the system has it)\n";

}  // namespace zorvane::tool
