// SPDX-License-Identifier: MIT
// The exported diagnosis of a failed open: the host's line format in the
// platform's codes, the platform's explanation, and its kind as a result.
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "port/exported_call.h"
#include "zorvane_port.h"

namespace zorvane {
namespace {

using platform::OpenFailureKind;

int32_t ResultOf(OpenFailureKind kind) {
  switch (kind) {
    case OpenFailureKind::kNotFound: return ZORVANE_E_NOT_FOUND;
    case OpenFailureKind::kBusy: return ZORVANE_E_BUSY;
    case OpenFailureKind::kPermission: return ZORVANE_E_PERMISSION;
    case OpenFailureKind::kSettingRefused: return ZORVANE_E_SETTING_REFUSED;
    case OpenFailureKind::kNetwork: return ZORVANE_E_NETWORK;
    case OpenFailureKind::kOther: break;
  }
  return ZORVANE_E_SYSTEM;
}

// What an open would refuse before it looks at any device.
const char* OutOfRange(const zorvane_format& format) {
  if (format.data_bits < 5 || format.data_bits > 8) return "the line format's data bits must be 5 to 8.";
  if (format.parity > ZORVANE_PARITY_SPACE) return "the line format's parity must be one of ZORVANE_PARITY_.";
  if (format.stop_bits > ZORVANE_STOP_BITS_2) return "the line format's stop bits must be one of ZORVANE_STOP_BITS_.";
  if (format.flow_control > ZORVANE_FLOW_XON_XOFF) {
    return "the line format's flow control must be one of ZORVANE_FLOW_.";
  }
  return nullptr;
}

platform::CommState Asked(const zorvane_format& format) {
  platform::CommState asked;
  asked.baudRate = format.baud_rate;
  asked.byteSize = format.data_bits;
  asked.parity = format.parity;
  asked.stopBits = format.stop_bits;
  return asked;
}

// As much of `text` as fits, always ended with a NUL.
void CopyMessage(const std::string& text, char* message, uint32_t size) {
  if (size == 0) return;
  const std::size_t length = text.size() < size ? text.size() : size - 1;
  std::memcpy(message, text.data(), length);
  message[length] = '\0';
}

}  // namespace
}  // namespace zorvane

extern "C" ZORVANE_API int32_t ZORVANE_CALL zorvane_explain_open_failure(const char* name,
                                                                         const zorvane_format* format,
                                                                         char* message, uint32_t size) {
  using namespace zorvane;
  if (message != nullptr && size > 0) message[0] = '\0';
  return ExportedCall(ZORVANE_E_SYSTEM, [&]() -> int32_t {
    if (name == nullptr || format == nullptr || (message == nullptr && size > 0)) {
      return ZORVANE_E_INVALID_ARGUMENT;
    }
    if (const char* wrong = OutOfRange(*format)) {
      CopyMessage(wrong, message, size);
      return ZORVANE_E_INVALID_ARGUMENT;
    }
    const platform::OpenFailure failure = platform::CurrentPlatform().ExplainOpenFailure(name, Asked(*format));
    CopyMessage(failure.message, message, size);
    return ResultOf(failure.kind);
  });
}
