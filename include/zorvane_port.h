/* SPDX-License-Identifier: MIT */
/*
 * Zorvane port objects: any number of ports in one process, bytes of every
 * value, flow control, modem lines and break.
 *
 * These calls stand beside the twelve calls of zorvane.h and share nothing
 * with them but the devices: a device is open once in a process, by a port
 * object or by OpenRS232, and a second open of it is refused as busy.
 *
 * Handles
 *   zorvane_open gives a handle: a number, never 0, that names the port until
 *   zorvane_close. A handle that was closed, never given, or is out of date
 *   gives ZORVANE_E_INVALID_HANDLE from every call, never a crash: a handle
 *   carries a generation, so one kept after its port was closed never reaches
 *   a port opened later.
 *
 * Results
 *   Every call returns ZORVANE_OK (0) or a negative ZORVANE_E_ code, and
 *   none throws. zorvane_last_error() gives the reason of the calling thread's
 *   last failure as a sentence: for an open, what the tool says (who holds a
 *   busy device, the group to join, the server's own words). A call that
 *   moves bytes sets its count (*count, *written) also when it fails: the
 *   bytes it gave before its limit passed or the device went away are the
 *   caller's.
 *
 * Time limits
 *   In milliseconds, 32 bits; ZORVANE_NO_LIMIT waits for ever; 0 looks once.
 *
 * Receiving
 *   While a port is open its receive worker moves whatever arrives into the
 *   port's receive buffer, in order, every byte value kept. A read takes what
 *   it asks for and leaves the rest for the next read; it ends as soon as the
 *   bytes already buffered meet it. A write clears nothing. A buffer holds
 *   64 KB unless another size is given at the open; when it is full, the
 *   oldest bytes give way to new ones and zorvane_dropped counts them. Under
 *   flow control (RTS/CTS or XON/XOFF) nothing gives way: the port is not
 *   read until a read makes room, so the system's queue fills and flow
 *   control holds the device.
 *   An idle port costs no processor time: its worker waits with no limit.
 *
 * Threads
 *   A handle may be used from any thread. Reads of one port are serialised:
 *   a second read waits for the first to end, then runs with its own time
 *   limit counted from its call. Writes of one port are serialised the same
 *   way and keep their order. zorvane_close on one thread ends a read or a
 *   write waiting on another, which returns ZORVANE_E_CLOSED, and returns
 *   within 2.5 s; closing one port never disturbs another.
 *
 * A device that goes away
 *   (unplugged, hung up, its server closed or reset the connection) ends a
 *   waiting read at once with ZORVANE_E_DEVICE_GONE. The bytes that came
 *   before are still read first; then every call but zorvane_close answers
 *   ZORVANE_E_DEVICE_GONE.
 */
#ifndef ZORVANE_PORT_H
#define ZORVANE_PORT_H

#include <stdint.h>

#include "zorvane.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t zorvane_handle;

#define ZORVANE_NO_LIMIT 0xFFFFFFFFu

/* Results. */
#define ZORVANE_OK 0
#define ZORVANE_E_TIMEOUT (-1)          /* the time limit passed first */
#define ZORVANE_E_INVALID_HANDLE (-2)   /* closed, stale or never given */
#define ZORVANE_E_INVALID_ARGUMENT (-3) /* a null pointer, a value out of range */
#define ZORVANE_E_BUSY (-4)             /* another program, or another open here, holds it */
#define ZORVANE_E_NOT_FOUND (-5)        /* no such device, or no hardware behind it */
#define ZORVANE_E_PERMISSION (-6)       /* this user may not open it */
#define ZORVANE_E_SETTING_REFUSED (-7)  /* the driver or server refused a setting */
#define ZORVANE_E_DEVICE_GONE (-8)      /* unplugged, hung up, connection closed */
#define ZORVANE_E_NETWORK (-9)          /* the server could not be reached or spoken to */
#define ZORVANE_E_CLOSED (-10)          /* zorvane_close ended the call */
#define ZORVANE_E_NOT_SUPPORTED (-11)   /* the device has no such function */
#define ZORVANE_E_SYSTEM (-12)          /* the system failed otherwise */
#define ZORVANE_E_CANCELLED (-13)       /* a cancel, or a discard of the output, ended the call */

#define ZORVANE_PARITY_NONE 0
#define ZORVANE_PARITY_ODD 1
#define ZORVANE_PARITY_EVEN 2
#define ZORVANE_PARITY_MARK 3
#define ZORVANE_PARITY_SPACE 4

#define ZORVANE_STOP_BITS_1 0
#define ZORVANE_STOP_BITS_1_5 1 /* not on Linux */
#define ZORVANE_STOP_BITS_2 2

#define ZORVANE_FLOW_NONE 0
#define ZORVANE_FLOW_RTS_CTS 1
#define ZORVANE_FLOW_XON_XOFF 2

/* The line format of a port. */
typedef struct zorvane_format {
  uint32_t baud_rate;
  uint8_t data_bits;    /* 5..8 */
  uint8_t parity;       /* ZORVANE_PARITY_ */
  uint8_t stop_bits;    /* ZORVANE_STOP_BITS_ */
  uint8_t flow_control; /* ZORVANE_FLOW_ */
} zorvane_format;

/* Opens `name` (a device such as /dev/ttyUSB0 or COM3, or a network port
 * "rfc2217://HOST:PORT" or "socket://HOST:PORT") with `format`, and a receive
 * buffer of `receive_buffer` bytes (0: 64 KB; at least 16), exclusively.
 * DTR and RTS start raised (RTS moved by the driver under RTS/CTS flow
 * control). *port is set on success. */
ZORVANE_API int32_t ZORVANE_CALL zorvane_open(const char* name, const zorvane_format* format,
                                              uint32_t receive_buffer, zorvane_handle* port);

/* Closes the port: output still going out has up to 2000 ms, then the rest
 * is discarded; calls waiting on the port end with ZORVANE_E_CLOSED. Returns
 * within 2.5 s. The handle is invalid from then on. */
ZORVANE_API int32_t ZORVANE_CALL zorvane_close(zorvane_handle port);

/* Hands the `length` bytes at `data` to the port, in order, waiting at most
 * `timeout_ms` for a port that cannot take them (flow control holding it
 * off). *written: how many it took, also when it fails. ZORVANE_E_TIMEOUT
 * when not all; ZORVANE_E_CANCELLED when zorvane_cancel_write or a discard of
 * the output ended it. */
ZORVANE_API int32_t ZORVANE_CALL zorvane_write(zorvane_handle port, const void* data, uint32_t length,
                                               uint32_t timeout_ms, uint32_t* written);

/* Reads up to `size` bytes into `buffer`: ends once it has `size`, or, when
 * `gap_ms` is not 0, once it has at least one byte and the line has been
 * quiet for `gap_ms` since the latest (a frame that ends by silence), or at
 * `timeout_ms` with what it has (ZORVANE_E_TIMEOUT when that is fewer than
 * `size` and no gap ended it). *count: the bytes given. */
ZORVANE_API int32_t ZORVANE_CALL zorvane_read(zorvane_handle port, void* buffer, uint32_t size,
                                              uint32_t timeout_ms, uint32_t gap_ms, uint32_t* count);

/* Reads up to and including the first occurrence of the `sequence_length`
 * (1 to 16) bytes at `sequence`, leaving what follows it. It ends also once
 * `size` bytes came without it (ZORVANE_OK, the bytes given end elsewhere),
 * and at `timeout_ms` (ZORVANE_E_TIMEOUT, with all the bytes that came).
 * *count: the bytes given. */
ZORVANE_API int32_t ZORVANE_CALL zorvane_read_until(zorvane_handle port, const void* sequence,
                                                    uint32_t sequence_length, void* buffer, uint32_t size,
                                                    uint32_t timeout_ms, uint32_t* count);

/* Ends the reads (zorvane_cancel_read) or the writes (zorvane_cancel_write)
 * of `port` that are under way, or waiting for their turn, when it is called;
 * from any thread. Each ends with ZORVANE_E_CANCELLED and what it has: the
 * bytes read so far in *count, the bytes the port took in *written. A read
 * or write begun after the call is not affected; with none under way the
 * call does nothing. */
ZORVANE_API int32_t ZORVANE_CALL zorvane_cancel_read(zorvane_handle port);
ZORVANE_API int32_t ZORVANE_CALL zorvane_cancel_write(zorvane_handle port);

/* Bytes received and not yet read; bytes written and not yet sent, as far as
 * the system tells (a network port: 0). Either pointer may be null. */
ZORVANE_API int32_t ZORVANE_CALL zorvane_waiting(zorvane_handle port, uint32_t* to_read, uint32_t* to_send);

/* How many received bytes the full receive buffer gave up since the open. */
ZORVANE_API int32_t ZORVANE_CALL zorvane_dropped(zorvane_handle port, uint64_t* dropped);

/* Waits at most `timeout_ms` until one of the `count` ports (1 to 64) has
 * bytes to read or is gone (device gone, closed, or a handle that is not
 * valid: the next call on it says which). ready[i] is set to 1 for each such
 * port and 0 for the others. ZORVANE_E_TIMEOUT when none. */
ZORVANE_API int32_t ZORVANE_CALL zorvane_wait_any(const zorvane_handle* ports, uint32_t count,
                                                  uint32_t timeout_ms, uint8_t* ready);

#define ZORVANE_DISCARD_INPUT 1u
#define ZORVANE_DISCARD_OUTPUT 2u

/* Discards what was received and not read (ZORVANE_DISCARD_INPUT: the
 * receive buffer and the system's queue), what was written and not sent
 * (ZORVANE_DISCARD_OUTPUT), or both. */
ZORVANE_API int32_t ZORVANE_CALL zorvane_discard(zorvane_handle port, uint32_t what);

/* Waits at most `timeout_ms` until everything written has gone out.
 * ZORVANE_E_TIMEOUT if some is still queued then. */
ZORVANE_API int32_t ZORVANE_CALL zorvane_drain(zorvane_handle port, uint32_t timeout_ms);

/* Raises (level 1) or lowers (0) DTR or RTS. ZORVANE_E_NOT_SUPPORTED on a
 * device without modem lines (a pseudo-terminal, a raw network port). */
ZORVANE_API int32_t ZORVANE_CALL zorvane_set_dtr(zorvane_handle port, int32_t level);
ZORVANE_API int32_t ZORVANE_CALL zorvane_set_rts(zorvane_handle port, int32_t level);

#define ZORVANE_LINE_CTS 0x10u
#define ZORVANE_LINE_DSR 0x20u
#define ZORVANE_LINE_RI 0x40u
#define ZORVANE_LINE_DCD 0x80u

/* The input lines now: the ZORVANE_LINE_ bits of the lines that are up. */
ZORVANE_API int32_t ZORVANE_CALL zorvane_modem_lines(zorvane_handle port, uint32_t* lines);

/* Holds the line in break for `duration_ms` (1 to 10000), then releases it;
 * returns when the break is over. */
ZORVANE_API int32_t ZORVANE_CALL zorvane_send_break(zorvane_handle port, uint32_t duration_ms);

/* Changes the line format while open (the rate alone: the same format with
 * another baud_rate). A format the driver refuses leaves the port as it was
 * (ZORVANE_E_SETTING_REFUSED). As with OpenRS232, the rate is read back (one
 * the driver did not take counts as refused); a pseudo-terminal takes any
 * format and runs 8 data bits without parity whatever it is told. */
ZORVANE_API int32_t ZORVANE_CALL zorvane_set_format(zorvane_handle port, const zorvane_format* format);
ZORVANE_API int32_t ZORVANE_CALL zorvane_get_format(zorvane_handle port, zorvane_format* format);

/* Why an open of `name` with `format` failed, found by looking at the device
 * (or asking the server) now: the result code zorvane_open gives for it, and
 * the reason as zorvane_last_error gives it, copied into `message` (cut to
 * `size` bytes with its NUL; may be null when `size` is 0). For hosts that
 * open with OpenRS232, whose 0 says nothing more. */
ZORVANE_API int32_t ZORVANE_CALL zorvane_explain_open_failure(const char* name, const zorvane_format* format,
                                                              char* message, uint32_t size);

/* The reason of this thread's last failed call, as a sentence ("" before
 * any). Valid until this thread's next call. */
ZORVANE_API const char* ZORVANE_CALL zorvane_last_error(void);

/* A short name of a result: "ok", "timeout", "invalid handle", ... */
ZORVANE_API const char* ZORVANE_CALL zorvane_result_name(int32_t result);

#ifdef __cplusplus
}
#endif

#endif /* ZORVANE_PORT_H */
