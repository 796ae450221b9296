// SPDX-License-Identifier: MIT
// The exported diagnosis of a failed open: the platform's explanation and
// the result an open gives for it.
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "port/exported_call.h"
#include "port/port_object.h"
#include "zorvane_port.h"

namespace zorvane {
namespace {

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
    if (const char* wrong = FormatOutOfRange(*format)) {
      CopyMessage(wrong, message, size);
      return ZORVANE_E_INVALID_ARGUMENT;
    }
    const platform::OpenFailure failure = platform::CurrentPlatform().ExplainOpenFailure(name, AskedState(*format));
    CopyMessage(failure.message, message, size);
    return OpenFailureResult(failure.kind);
  });
}
