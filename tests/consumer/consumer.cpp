// SPDX-License-Identifier: MIT
// A host program that only knows the installed header and library.
#include <zorvane.h>
#include <zorvane_port.h>

#include <cstdio>
#include <cstring>

// Exercises both the flat calls and the handle call against a device path expected not to exist,
// so no port is needed, and exits 0 only if all five checks hold.
int main() {
  // The filler differs from "error", so the comparison below passes only if the read itself wrote
  // the buffer.
  char reply[4096] = "untouched";
  const bool refused = OpenRS232("/nonexistent/zorvane-consumer", 9600, 0, 8, 0) == 0;
  ReadRS232(reply, 0, '\n', 0);
  const bool error = std::strcmp(reply, "error") == 0;
  // With the open refused, Close must still return 1, while the write after it must return 0.
  const bool closed = Close() == 1;
  const bool written = WriteRS232Buffer("x", 1) == 0;
  const zorvane_format format{9600, 8, ZORVANE_PARITY_NONE, ZORVANE_STOP_BITS_1, ZORVANE_FLOW_NONE};
  zorvane_handle port = 0;
  // The left side of && runs first, so the error text is read only after this open has failed with
  // the expected code.
  const bool objectRefused = zorvane_open("/nonexistent/zorvane-consumer", &format, 0, &port) == ZORVANE_E_NOT_FOUND &&
                             std::strlen(zorvane_last_error()) > 0;
  if (refused && error && closed && written && objectRefused) {
    std::puts("consumer: ok");
    return 0;
  }
  std::puts("consumer: unexpected result");
  return 1;
}
