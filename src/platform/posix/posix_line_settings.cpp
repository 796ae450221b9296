// SPDX-License-Identifier: MIT
// The line format, the time-outs and the modem lines of a port.
//
// Line settings go through TCGETS2/TCSETS2 (struct termios2), which takes
// any baud rate; termios_settings.cpp translates them. This file therefore
// uses the kernel's <asm/termbits.h> and must not include <termios.h>, whose
// definitions clash with it. A network port hands them to its NetworkLink.
#include "platform/posix/posix_line_settings.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "platform/posix/network_link.h"
#include "platform/posix/posix_port_io.h"
#include "platform/posix/termios_settings.h"

namespace zorvane::platform::posix {
namespace {

// Sets or clears modem lines; a device without them (a pseudo-terminal)
// is not an error here.
bool ApplyLineLevels(int fd, int raise, int lower) {
  for (auto [request, bits] : {std::pair{TIOCMBIS, raise}, std::pair{TIOCMBIC, lower}}) {
    if (bits == 0) continue;
    if (::ioctl(fd, request, &bits) != 0 && errno != ENOTTY && errno != EINVAL) return false;
  }
  return true;
}

// Runs `command` on a network port's link: one command at a time, under the
// port's lock (the link lets go of it while it waits for the server).
template <typename Command>
bool NetworkCommand(PortCore& core, Command&& command) {
  try {
    std::lock_guard serialised(core.net->CommandLock());
    std::unique_lock lock(core.mutex);
    return core.fd.Valid() && command(lock);
  } catch (...) {
    return false;
  }
}

}  // namespace

bool GetCommState(SerialPort& port, CommState& state) {
  PosixPort* posixPort = AsPosixPort(port);
  if (posixPort == nullptr) return false;
  PortCore& core = *posixPort->Core();
  std::lock_guard lock(core.mutex);
  if (core.net) {
    if (!core.fd.Valid()) return false;
    core.net->GetState(state);
    return true;
  }
  termios2 settings{};
  if (!core.fd.Valid() || ::ioctl(core.fd.Get(), TCGETS2, &settings) != 0) return false;
  FromTermios(settings, state);
  return true;
}

bool SetCommState(SerialPort& port, const CommState& state) {
  PosixPort* posixPort = AsPosixPort(port);
  if (posixPort == nullptr) return false;
  PortCore& core = *posixPort->Core();
  if (core.net) {
    return NetworkCommand(core, [&](std::unique_lock<std::mutex>& lock) { return core.net->SetState(lock, state); });
  }
  std::lock_guard lock(core.mutex);
  const int fd = core.fd.Get();
  termios2 settings{};
  if (fd < 0 || ::ioctl(fd, TCGETS2, &settings) != 0) return false;
  if (!ToTermios(state, settings)) return false;

  // Not read back: a pseudo-terminal rewrites byte size and parity itself.
  if (::ioctl(fd, TCSETS2, &settings) != 0) return false;

  int raise = 0;
  int lower = 0;
  (state.dtrControl == 1 || state.dtrControl == 2 ? raise : lower) |= TIOCM_DTR;
  if (state.rtsControl == 1) {
    raise |= TIOCM_RTS;
  } else if (state.rtsControl != 2) {  // with handshake the driver moves RTS
    lower |= TIOCM_RTS;
  }
  return ApplyLineLevels(fd, raise, lower);
}

bool SetCommTimeouts(SerialPort& port, const CommTimeouts& timeouts) {
  // Reads here always return what is queued, or wait for the first byte,
  // so the values are only kept.
  PosixPort* posixPort = AsPosixPort(port);
  if (posixPort == nullptr) return false;
  std::lock_guard lock(posixPort->Core()->mutex);
  posixPort->Core()->timeouts = timeouts;
  return true;
}

bool EscapeCommFunction(SerialPort& port, LineFunction function) {
  PosixPort* posixPort = AsPosixPort(port);
  if (posixPort == nullptr) return false;
  if (PortCore& core = *posixPort->Core(); core.net) {
    return NetworkCommand(core, [&](std::unique_lock<std::mutex>& lock) { return core.net->SetLine(lock, function); });
  }
  unsigned long request;
  int bits;
  switch (function) {
    case LineFunction::kSetRts: request = TIOCMBIS; bits = TIOCM_RTS; break;
    case LineFunction::kClearRts: request = TIOCMBIC; bits = TIOCM_RTS; break;
    case LineFunction::kSetDtr: request = TIOCMBIS; bits = TIOCM_DTR; break;
    case LineFunction::kClearDtr: request = TIOCMBIC; bits = TIOCM_DTR; break;
    default: return false;
  }
  PortCore& core = *posixPort->Core();
  std::lock_guard lock(core.mutex);
  return core.fd.Valid() && ::ioctl(core.fd.Get(), request, &bits) == 0;
}

bool GetModemLines(SerialPort& port, uint32_t& lines) {
  PosixPort* posixPort = AsPosixPort(port);
  if (posixPort == nullptr) return false;
  PortCore& core = *posixPort->Core();
  if (core.net) {
    return NetworkCommand(core,
                          [&](std::unique_lock<std::mutex>& lock) { return core.net->GetModemLines(lock, lines); });
  }
  std::lock_guard lock(core.mutex);
  int bits = 0;
  if (!core.fd.Valid() || ::ioctl(core.fd.Get(), TIOCMGET, &bits) != 0) return false;
  lines = ((bits & TIOCM_CTS) != 0 ? kLineCts : 0) | ((bits & TIOCM_DSR) != 0 ? kLineDsr : 0) |
          ((bits & TIOCM_RI) != 0 ? kLineRi : 0) | ((bits & TIOCM_CD) != 0 ? kLineDcd : 0);
  return true;
}

bool SetBreak(SerialPort& port, bool on) {
  PosixPort* posixPort = AsPosixPort(port);
  if (posixPort == nullptr) return false;
  PortCore& core = *posixPort->Core();
  if (core.net) {
    return NetworkCommand(core, [&](std::unique_lock<std::mutex>& lock) { return core.net->SetBreak(lock, on); });
  }
  std::lock_guard lock(core.mutex);
  return core.fd.Valid() && ::ioctl(core.fd.Get(), on ? TIOCSBRK : TIOCCBRK) == 0;
}

}  // namespace zorvane::platform::posix
