/* SPDX-License-Identifier: MIT */
/* A C host built against the Windows archive's files alone: its headers and
 * its MinGW import library. It runs beside the archive's zorvane.dll and
 * checks that the DLL answers through both sets of calls, with a COM port
 * that does not exist.
 *
 *   archive_host PORT     PORT: a COM name that no device has
 *
 * Exits 0 when every check held, 1 otherwise, 2 on wrong usage. */

#include <zorvane.h>
#include <zorvane_port.h>

#include <stdio.h>
#include <string.h>

static int failures = 0;

static void check(int ok, const char* what) {
  printf("%s %s\n", ok ? "ok  " : "FAIL", what);
  if (!ok) ++failures;
}

int main(int argc, char** argv) {
  const char* name;
  const char* text;
  const char* reason;
  zorvane_format format = {9600, 8, ZORVANE_PARITY_NONE, ZORVANE_STOP_BITS_1, ZORVANE_FLOW_NONE};
  zorvane_handle port = 0;
  int32_t result;

  if (argc != 2) {
    fprintf(stderr, "usage: archive_host PORT\n");
    return 2;
  }
  name = argv[1];

  text = zorvane_result_name(ZORVANE_E_NOT_FOUND);
  check(text != NULL && text[0] != '\0', "zorvane_result_name names ZORVANE_E_NOT_FOUND");
  if (text != NULL) printf("     (\"%s\")\n", text);

  result = zorvane_open(name, &format, 0, &port);
  check(result == ZORVANE_E_NOT_FOUND, "zorvane_open of a missing port gives ZORVANE_E_NOT_FOUND");
  if (result != ZORVANE_E_NOT_FOUND) printf("     (it gave %d)\n", (int)result);
  reason = zorvane_last_error();
  check(reason != NULL && strlen(reason) > 0, "zorvane_last_error says why");
  if (reason != NULL) printf("     (\"%s\")\n", reason);
  if (result == ZORVANE_OK) zorvane_close(port);

  check(OpenRS232(name, 9600, 0, 8, 0) == 0, "OpenRS232 of a missing port returns 0");
  Close();

  return failures == 0 ? 0 : 1;
}
