// SPDX-License-Identifier: MIT
#include "escapes.h"

#include "cli.h"

namespace zorvane::tool {

namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit, so callers need only test the sign:
// 'd' is 3 + 10 = 13.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

// Walks the text with i resting on the last character used up, so that the loop's own ++i moves on
// to the next one.
std::string DecodeEscapes(std::string_view text, std::string_view what) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes.push_back(text[i]);
      continue;
    }
    // Steps from the backslash to its letter; the check must come before text[i] is read below.
    if (++i == text.size()) {
      throw UsageError(std::string(what) + " ends in a lone backslash (write \\\\ for one)");
    }
    switch (text[i]) {
      case 'r': bytes.push_back('\r'); break;
      case 'n': bytes.push_back('\n'); break;
      case 't': bytes.push_back('\t'); break;
      case '\\': bytes.push_back('\\'); break;
      case '0': bytes.push_back('\0'); break;
      case 'x': {
        // A digit past the end counts as a bad one, so "\x4" at the end of the text fails like
        // "\xzz".
        const int high = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
        if (high < 0 || low < 0) {
          throw UsageError(std::string(what) + ": \\x needs two hex digits, as in \\x0d");
        }
        // For \x0d this is 0 * 16 + 13 = 13, the carriage return.
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        break;
      }
      default:
        throw UsageError(std::string(what) + ": unknown escape \\" + std::string(1, text[i]) +
                         " (known: \\r \\n \\t \\\\ \\0 \\xNN)");
    }
  }
  return bytes;
}

char DecodeByte(std::string_view text, std::string_view what) {
  // The length is checked after decoding: the four characters \x03 pass as one byte, while a UTF-8
  // letter outside ASCII is two bytes or more and is rejected.
  const std::string bytes = DecodeEscapes(text, what);
  if (bytes.size() != 1) {
    throw UsageError(std::string(what) + " must be one character (or one escape such as \\n), not '" +
                     std::string(text) + "'");
  }
  return bytes[0];
}

std::string ShowEscaped(std::string_view bytes) {
  std::string shown;
  for (const char c : bytes) {
    // char may be signed; without the cast, a byte such as 0xff would give a negative index into
    // kHexDigits.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\r': shown += "\\r"; break;
      case '\n': shown += "\\n"; break;
      case '\t': shown += "\\t"; break;
      case '\\': shown += "\\\\"; break;
      default:
        if (byte >= 0x20 && byte < 0x7f) {
          shown.push_back(c);
        } else {
          shown += "\\x";
          shown.push_back(kHexDigits[byte >> 4]);
          shown.push_back(kHexDigits[byte & 0xf]);
        }
    }
  }
  return shown;
}

std::string ShowHex(std::string_view bytes) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string shown;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // Puts the space before each byte but the first, so none trails.
    if (!shown.empty()) shown.push_back(' ');
    shown.push_back(kUpperHex[byte >> 4]);
    shown.push_back(kUpperHex[byte & 0xf]);
  }
  return shown;
}

}  // namespace zorvane::tool
