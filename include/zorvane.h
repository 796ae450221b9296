/* SPDX-License-Identifier: MIT */
/*
 * Zorvane: a text interface to one RS-232 serial port.
 *
 * The library drives one port per process; its calls take no handle. While
 * the port is open, a receive worker collects incoming bytes as text and a
 * transmit worker sends what the host queued. Every call runs on the caller's
 * thread and returns a 32-bit integer; none throws.
 *
 * Results
 *   OpenRS232, WriteRS232, UpdateBaudrate, SetDtr, ClearDtr, SetRts, ClearRts:
 *     1 on success, 0 on failure.
 *   Close and the four read calls: always 1. The three waiting reads report
 *   through the text they leave in `destination`:
 *     the received text   the read's test passed;
 *     ""                  the test failed (for instance nothing came in time);
 *     "error"             the read was stopped by a Close on another thread,
 *                         or no port is open.
 *
 * Buffers
 *   Text is 8-bit and NUL-terminated. A destination buffer must hold 4096
 *   bytes: the library copies up to 4095 characters and a NUL into it.
 *   Between reads the library holds up to 4095 received characters. When
 *   more arrive, the port's own input queue keeps them until a read takes the
 *   text (a counted read then ends at once with the 4095 there are, and a
 *   count above 4095 is met by those 4095), for up to 100 ms after the
 *   last read; a reader that stays away longer gets the latest 4095, the
 *   oldest giving way. A received NUL byte ends the text of the port read
 *   that brought it.
 *
 * Thread safety
 *   Every call may be made from any thread. Calls that open, close or
 *   reconfigure the port are serialised against each other. A Close on one
 *   thread ends a waiting read on another (which then answers "error").
 *   Reads running on two threads at once share one set of conditions and one
 *   receive buffer, so each may take the other's text: read from one thread.
 *
 * Unloading
 *   Call Close before unloading. Unloading never blocks the host: the library
 *   is never unmapped while its workers may run (on Windows the workers keep
 *   the DLL loaded while the port is open; on Linux dlclose leaves the
 *   library loaded), so it stays loaded and open until Close, and a later
 *   load finds it as it was. A process that ends with the port open has it
 *   closed with Close's bounded wait (on Windows the system ends the
 *   workers itself).
 */
#ifndef ZORVANE_H
#define ZORVANE_H

#include <stdint.h>

#ifdef __cplusplus
#include <string>
#endif

#if defined(_WIN32)
#  if defined(ZORVANE_BUILDING)
#    define ZORVANE_API __declspec(dllexport)
#  elif defined(ZORVANE_STATIC)
#    define ZORVANE_API
#  else
#    define ZORVANE_API __declspec(dllimport)
#  endif
#else
#  if defined(ZORVANE_BUILDING)
#    define ZORVANE_API __attribute__((visibility("default")))
#  else
#    define ZORVANE_API
#  endif
#endif

/* The calling convention of every call: the compiler's default C convention
 * (cdecl on 32-bit Windows), so a host that includes this header calls the
 * library correctly without further settings. */
#if defined(_WIN32) && defined(_M_IX86) || defined(_WIN32) && defined(__i386__)
#  define ZORVANE_CALL __cdecl
#else
#  define ZORVANE_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the named port (on Linux a device path such as /dev/ttyUSB0; on
 * either system a network port "rfc2217://HOST:PORT" or "socket://HOST:PORT")
 * with the given line format and starts the workers. If a device name does
 * not open, it is tried once more with the prefix "\\.\". parity: 0 none, 1 odd, 2 even,
 * 3 mark, 4 space. byteSize: 5..8. stopBits: 0 one, 1 one and a half (not on
 * Linux), 2 two. The port is opened exclusively (on Linux against programs
 * that lock it too: one that opened it without a lock is not seen).
 * Returns 1 when the port is open, also when it already was (the open port
 * and its settings are then left as they are); 0 when opening failed (no such
 * device, busy, refused settings, a rate the driver did not take, null name).
 * Only the rate is read back: a pseudo-terminal runs 8 bits without parity
 * whatever the format, and opens with any. */
ZORVANE_API int32_t ZORVANE_CALL OpenRS232(const char* portName, uint32_t baudRate,
                                           uint8_t parity, uint8_t byteSize,
                                           uint8_t stopBits);

/* Stops both workers and releases the port; always returns 1, and the library
 * is closed afterwards. Output still going out (a block of the transmit
 * worker, or bytes a write left in the driver's queue; a slow line, flow
 * control holding it) has 2000 ms to finish; then what is not sent yet is
 * discarded, with the texts queued behind it, and Close returns within 2.5 s
 * in all: it never waits on the driver past that. A "Write error" message
 * still waiting for the user does not hold it. */
ZORVANE_API int32_t ZORVANE_CALL Close(void);

/* Changes the baud rate of the open port, keeping the rest of its format.
 * Returns 1 on success; 0 with no open port or a rate the driver refuses,
 * the port then staying at its old rate. The rate is read back after it is
 * set: one the driver did not take (it kept its old rate or fell back to
 * another, more than 2% off) counts as refused, here and in OpenRS232. */
ZORVANE_API int32_t ZORVANE_CALL UpdateBaudrate(uint32_t baudRate);

/* Raise or lower DTR and RTS. 1 on success; 0 with no open port or on a
 * device without modem lines (such as a pseudo-terminal). A level set here
 * stays through UpdateBaudrate; each OpenRS232 starts with both low. */
ZORVANE_API int32_t ZORVANE_CALL SetDtr(void);
ZORVANE_API int32_t ZORVANE_CALL ClearDtr(void);
ZORVANE_API int32_t ZORVANE_CALL SetRts(void);
ZORVANE_API int32_t ZORVANE_CALL ClearRts(void);

#ifdef __cplusplus
/* Queues `text` (all of its bytes, NUL bytes and any length included) for the
 * transmit worker, and clears everything received before it: the text, and
 * what the port's input queue and the receive worker hold, so a reply never
 * starts with bytes that came before its command. Returns at once:
 * 1 when the request was queued, 0 with no open port. Texts queued before the
 * worker takes them are sent one after the other, in order. A write the
 * system refuses is reported by a "Write error" message (on Linux a line on
 * standard error), not to the caller.
 * The std::string crosses the boundary by value: the host must be built with
 * the same C++ runtime as the library. */
ZORVANE_API int32_t ZORVANE_CALL WriteRS232(std::string text);
#endif

/* WriteRS232 for any caller (C, other languages, another C++ runtime): queues
 * the `length` bytes at `data`, NUL bytes included, exactly as WriteRS232
 * queues a text of those bytes. A null `data` with a non-zero length is
 * refused (0). */
ZORVANE_API int32_t ZORVANE_CALL WriteRS232Buffer(const char* data, uint32_t length);

/* Waits at most timeoutMs (0: test once) for a reply: with length > 0 until
 * `length` bytes have arrived during the call (or the buffer is full: a
 * length above 4095 is met by 4095 characters), else until `terminator` is
 * in the text. Then copies the text received since the last clear into
 * destination if it holds `length` characters (at most 4095) / the
 * terminator (otherwise ""), and clears the receive buffer. Only the read's
 * own condition ends the wait early: text or a signal left from before the
 * call (a 'G' between reads, a ReadSerial's count) does not, so the reply
 * that comes during the wait is delivered. Always returns 1. */
ZORVANE_API int32_t ZORVANE_CALL ReadRS232(char* destination, uint32_t length,
                                           char terminator, uint16_t timeoutMs);

/* As ReadRS232 with two terminators: waits until both have arrived and
 * delivers the text only if it holds both. */
ZORVANE_API int32_t ZORVANE_CALL ReadRS2322c(char* destination, char firstTerminator,
                                             char secondTerminator, uint16_t timeoutMs);

/* As ReadRS2322c, but delivers the text if it holds either terminator. It
 * still returns early only when both have arrived; with just one it waits out
 * timeoutMs. */
ZORVANE_API int32_t ZORVANE_CALL ReadRS2322cor(char* destination, char firstTerminator,
                                               char secondTerminator, uint16_t timeoutMs);

/* Waits at most 20 ms for received text. When some came (or was already
 * there, or came just as the 20 ms ran out), copies it into destination and
 * its length into *textLength; otherwise leaves both untouched. Clears the
 * receive buffer either way: nothing that came is cleared undelivered.
 * While expected > 0 the receive worker signals a count instead of looking
 * for terminators, until the next waiting read or WriteRS232. Always
 * returns 1. */
ZORVANE_API int32_t ZORVANE_CALL ReadSerial(char* destination, uint32_t expected,
                                            uint32_t* textLength);

#ifdef __cplusplus
}
#endif

#endif /* ZORVANE_H */
