/* SPDX-License-Identifier: MIT */
/* Two ports at once with the port objects, from C: a text command on each,
 * then binary frames (a length byte and that many bytes, NUL, 0xFF and "\n"
 * among them) that the instrument sends back, read by count and by gap.
 *
 *   c_port_objects PORT_A PORT_B    two ports, e.g. from two `zorvane sim`
 *
 * The instruments are expected to answer "FRAMES" with "OK" and then to send
 * every frame back as it came until the empty frame (a single 0 byte), as
 * the virtual instrument does.
 *
 * Build: cc c_port_objects.c $(pkg-config --cflags --libs zorvane)
 * Exits 0 when every reply came back intact, 1 otherwise, 2 on wrong usage. */

#include <zorvane_port.h>

#include <stdio.h>
#include <string.h>

enum { kBaudRate = 9600, kReplyTimeoutMs = 2000, kGapMs = 200, kPorts = 2 };

typedef struct port {
  const char* label;
  const char* name;
  zorvane_handle handle;
} port;

/* 1 when `result` is ZORVANE_OK; otherwise prints why and gives 0. */
static int ok(int32_t result, const port* p, const char* what) {
  if (result == ZORVANE_OK) return 1;
  printf("  (%s: %s failed, result %d: %s)\n", p->label, what, (int)result, zorvane_last_error());
  return 0;
}

static int send_all(const port* p, const void* data, uint32_t length) {
  uint32_t written = 0;
  return ok(zorvane_write(p->handle, data, length, kReplyTimeoutMs, &written), p, "zorvane_write");
}

/* Reads one reply line and prints it; checks it is `expected` followed by
 * "\n" unless `expected` is NULL. */
static int expect_line(const port* p, const char* expected) {
  char reply[256];
  uint32_t count = 0;
  if (!ok(zorvane_read_until(p->handle, "\n", 1, reply, sizeof reply, kReplyTimeoutMs, &count), p,
          "zorvane_read_until")) {
    return 0;
  }
  printf("< %s: %.*s\n", p->label, (int)(count > 0 ? count - 1 : 0), reply);
  if (expected == NULL) return 1;
  if (count != strlen(expected) + 1 || memcmp(reply, expected, count - 1) != 0 ||
      reply[count - 1] != '\n') {
    printf("  (%s: expected \"%s\")\n", p->label, expected);
    return 0;
  }
  return 1;
}

static void print_frame(const port* p, const unsigned char* frame, uint32_t length) {
  uint32_t i;
  printf("< %s:", p->label);
  for (i = 0; i < length && i < 12; ++i) printf(" %02X", frame[i]);
  if (length > 12) printf(" ... (%u bytes)", (unsigned)length);
  printf("\n");
}

static int same_frame(const port* p, const unsigned char* got, uint32_t got_length,
                      const unsigned char* sent, uint32_t sent_length) {
  print_frame(p, got, got_length);
  if (got_length == sent_length && memcmp(got, sent, sent_length) == 0) return 1;
  printf("  (%s: the frame did not come back as sent)\n", p->label);
  return 0;
}

/* Reads a frame by count: its length byte, then exactly that many bytes. */
static int read_frame_by_count(const port* p, const unsigned char* sent, uint32_t sent_length) {
  unsigned char frame[256];
  uint32_t count = 0;
  uint32_t payload = 0;
  if (!ok(zorvane_read(p->handle, frame, 1, kReplyTimeoutMs, 0, &count), p, "zorvane_read")) return 0;
  payload = frame[0];
  if (payload > 0 &&
      !ok(zorvane_read(p->handle, frame + 1, payload, kReplyTimeoutMs, 0, &count), p, "zorvane_read")) {
    return 0;
  }
  return same_frame(p, frame, 1 + payload, sent, sent_length);
}

/* Reads a frame that ends by silence: whatever came until the line was quiet
 * for kGapMs. */
static int read_frame_by_gap(const port* p, const unsigned char* sent, uint32_t sent_length) {
  unsigned char frame[512];
  uint32_t count = 0;
  if (!ok(zorvane_read(p->handle, frame, sizeof frame, kReplyTimeoutMs, kGapMs, &count), p,
          "zorvane_read")) {
    return 0;
  }
  return same_frame(p, frame, count, sent, sent_length);
}

int main(int argc, char** argv) {
  /* A length-prefixed frame with NUL, 0xFF and "\n" in it. */
  static const unsigned char mixed[] = {6, 0x00, 0xFF, '\n', 0x01, 0x00, 0xFE};
  /* A Modbus request (read 10 holding registers of unit 1, with its CRC). */
  static const unsigned char modbus[] = {8, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
  static const unsigned char empty[] = {0};
  unsigned char every_value[256]; /* 255, then 0x00 to 0xFE */
  const zorvane_format format = {kBaudRate, 8, ZORVANE_PARITY_NONE, ZORVANE_STOP_BITS_1,
                                 ZORVANE_FLOW_NONE};
  port ports[kPorts] = {{"A", NULL, 0}, {"B", NULL, 0}};
  zorvane_handle handles[kPorts];
  int served[kPorts] = {0, 0};
  int failed = 0;
  int left;
  int i;

  setvbuf(stdout, NULL, _IOLBF, BUFSIZ);
  if (argc != 3 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
    fprintf(stderr, "usage: %s PORT_A PORT_B\n  for instance the ports two `zorvane sim` print\n",
            argv[0]);
    return 2;
  }
  every_value[0] = 255;
  for (i = 0; i < 255; ++i) every_value[i + 1] = (unsigned char)i;

  for (i = 0; i < kPorts; ++i) {
    ports[i].name = argv[i + 1];
    if (!ok(zorvane_open(ports[i].name, &format, 0, &ports[i].handle), &ports[i], "zorvane_open")) {
      fprintf(stderr, "cannot open %s\n", ports[i].name);
      while (--i >= 0) zorvane_close(ports[i].handle);
      return 1;
    }
    handles[i] = ports[i].handle;
    printf("Opened %s as %s at %d baud, 8N1\n", ports[i].name, ports[i].label, kBaudRate);
  }

  /* Both asked before either is read: each port's receive worker keeps its
   * reply until it is read. */
  for (i = 0; i < kPorts; ++i) failed += !send_all(&ports[i], "*IDN?\nFRAMES\n", 13);
  for (i = 0; i < kPorts; ++i) {
    failed += !expect_line(&ports[i], NULL);
    failed += !expect_line(&ports[i], "OK");
  }
  if (failed != 0) goto done;

  /* By count: a different frame on each port. */
  failed += !send_all(&ports[0], mixed, sizeof mixed);
  failed += !send_all(&ports[1], modbus, sizeof modbus);
  failed += !read_frame_by_count(&ports[0], mixed, sizeof mixed);
  failed += !read_frame_by_count(&ports[1], modbus, sizeof modbus);

  /* By gap, served in the order the ports become ready: the longest frame
   * there is, every byte value once. */
  for (i = 0; i < kPorts; ++i) failed += !send_all(&ports[i], every_value, sizeof every_value);
  for (left = kPorts; left > 0 && failed == 0;) {
    uint8_t ready[kPorts] = {0, 0};
    if (!ok(zorvane_wait_any(handles, kPorts, kReplyTimeoutMs, ready), &ports[0], "zorvane_wait_any")) {
      ++failed;
      break;
    }
    for (i = 0; i < kPorts; ++i) {
      if (!ready[i] || served[i]) continue;
      served[i] = 1;
      --left;
      failed += !read_frame_by_gap(&ports[i], every_value, sizeof every_value);
    }
  }

  /* The empty frame comes back too and returns each instrument to commands. */
  for (i = 0; i < kPorts; ++i) {
    failed += !send_all(&ports[i], empty, sizeof empty);
    failed += !read_frame_by_count(&ports[i], empty, sizeof empty);
    failed += !send_all(&ports[i], "ECHO back to commands\n", 22);
    failed += !expect_line(&ports[i], "back to commands");
  }

done:
  for (i = 0; i < kPorts; ++i) zorvane_close(ports[i].handle);
  if (failed != 0) {
    fprintf(stderr, "%d of the replies did not come back intact\n", failed);
    return 1;
  }
  printf("Closed %s and %s: every reply came back intact\n", ports[0].name, ports[1].name);
  return 0;
}
