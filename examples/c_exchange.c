/* SPDX-License-Identifier: MIT */
/* The typical exchange with an instrument, from C: open the port, send three
 * commands with WriteRS232Buffer, read each reply up to its "\n", close.
 * WriteRS232 takes a C++ std::string; a C host sends with WriteRS232Buffer.
 *
 *   c_exchange PORT     e.g. /dev/ttyUSB0, or the port `zorvane sim` prints
 *
 * Build: cc c_exchange.c $(pkg-config --cflags --libs zorvane)
 * Exits 0 when every command got a reply, 1 otherwise, 2 on wrong usage. */

#include <zorvane.h>

#include <stdio.h>
#include <string.h>

enum { kBaudRate = 9600, kReplyTimeoutMs = 2000, kBufferSize = 4096 };

/* Sends one command line and waits for its reply; 0 when none came. */
static int query(const char* command) {
  char line[256];
  char reply[kBufferSize]; /* every destination holds 4096 bytes */
  size_t length;
  const int n = snprintf(line, sizeof line, "%s\n", command);
  if (n < 0 || (size_t)n >= sizeof line) return 0;

  printf("> %s\n", command);
  if (WriteRS232Buffer(line, (uint32_t)n) != 1) {
    printf("  (not sent: the port is not open)\n");
    return 0;
  }
  ReadRS232(reply, 0, '\n', kReplyTimeoutMs);
  if (reply[0] == '\0') {
    printf("  (no reply ending in \"\\n\" within %d ms)\n", kReplyTimeoutMs);
    return 0;
  }
  if (strcmp(reply, "error") == 0) {
    printf("  (the read failed: the port was closed or is not open)\n");
    return 0;
  }
  length = strlen(reply);
  while (length > 0 && (reply[length - 1] == '\n' || reply[length - 1] == '\r')) --length;
  printf("< %.*s\n", (int)length, reply);
  return 1;
}

int main(int argc, char** argv) {
  static const char* const commands[] = {"*IDN?", "MEAS?", "ECHO hello from C"};
  int failed = 0;
  size_t i;

  setvbuf(stdout, NULL, _IOLBF, BUFSIZ);
  if (argc != 2 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
    fprintf(stderr, "usage: %s PORT\n  for instance a port that `zorvane sim` prints\n", argv[0]);
    return 2;
  }
  /* 9600 baud, no parity (0), 8 data bits, one stop bit (0). */
  if (OpenRS232(argv[1], kBaudRate, 0, 8, 0) != 1) {
    fprintf(stderr, "cannot open %s at %d baud, 8N1: no such device, in use by another "
                    "program, or no permission (join the dialout group)\n", argv[1], kBaudRate);
    return 1;
  }
  printf("Opened %s at %d baud, 8N1\n", argv[1], kBaudRate);
  for (i = 0; i < sizeof commands / sizeof commands[0]; ++i) {
    if (!query(commands[i])) ++failed;
  }
  Close();
  if (failed != 0) {
    fprintf(stderr, "%d of 3 commands got no reply\n", failed);
    return 1;
  }
  printf("Closed %s: 3 of 3 commands answered\n", argv[1]);
  return 0;
}
