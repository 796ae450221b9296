// SPDX-License-Identifier: MIT
#include "platform/line_format_text.h"

namespace zorvane::platform {

// Joins rate, byte size, parity letter and stop bits into one text: 9600, 8, 2 and 1 give "9600
// baud, 8E1.5". Both codes are range-checked before they index a table.
std::string DescribeLineFormat(const CommState& format) {
  static constexpr char kParityLetters[] = {'N', 'O', 'E', 'M', 'S'};
  static constexpr const char* kStopNames[] = {"1", "1.5", "2"};
  std::string text = std::to_string(format.baudRate) + " baud, " + std::to_string(format.byteSize);
  text += format.parity < 5 ? kParityLetters[format.parity] : '?';
  text += format.stopBits < 3 ? kStopNames[format.stopBits] : "?";
  return text;
}

}  // namespace zorvane::platform
