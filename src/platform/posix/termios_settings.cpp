// SPDX-License-Identifier: MIT
#include "platform/posix/termios_settings.h"

#include <asm/termbits.h>

#include <array>
#include <cstdint>

namespace zorvane::platform::posix {
namespace {

struct SpeedCode {
  uint32_t rate;
  tcflag_t code;
};

constexpr std::array<SpeedCode, 31> kSpeedCodes{{
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000}, {0, B0},
}};

tcflag_t SpeedCodeFor(uint32_t rate) {
  for (const SpeedCode& entry : kSpeedCodes) {
    if (entry.rate == rate && rate != 0) return entry.code;
  }
  return BOTHER;
}

uint32_t RateForSpeedCode(tcflag_t code) {
  for (const SpeedCode& entry : kSpeedCodes) {
    if (entry.code == code) return entry.rate;
  }
  return 0;
}

}  // namespace

bool ToTermios(const CommState& state, termios2& settings) {
  if (state.baudRate == 0) return false;

  tcflag_t size;
  switch (state.byteSize) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: return false;
  }

  tcflag_t parity;
  switch (state.parity) {
    case 0: parity = 0; break;
    case 1: parity = PARENB | PARODD; break;
    case 2: parity = PARENB; break;
    case 3: parity = PARENB | PARODD | CMSPAR; break;
    case 4: parity = PARENB | CMSPAR; break;
    default: return false;
  }

  tcflag_t stop;
  switch (state.stopBits) {
    case 0: stop = 0; break;
    case 2: stop = CSTOPB; break;
    default: return false;  // one and a half stop bits do not exist here
  }

  // Every received byte reaches the host as it came. Parity is generated but
  // never checked by the kernel, whatever `parityCheck` says: with INPCK,
  // Linux hands over a byte with a parity or framing error as NUL (or as a
  // three-byte mark with PARMRK), where Windows passes the byte itself, and
  // the text would end at that NUL. A break would arrive as NUL too, so it is
  // ignored.
  settings.c_iflag &= ~static_cast<tcflag_t>(BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                             IXOFF | IXANY | INPCK | IMAXBEL);
  settings.c_iflag |= IGNBRK;
  settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  settings.c_cflag &=
      ~static_cast<tcflag_t>(CBAUD | CIBAUD | CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);

  // CIBAUD stays 0: the input speed follows the output speed.
  settings.c_cflag |= SpeedCodeFor(state.baudRate) | size | parity | stop | CLOCAL | CREAD;
  settings.c_ispeed = state.baudRate;
  settings.c_ospeed = state.baudRate;

  if (state.outxCtsFlow || state.rtsControl == 2) settings.c_cflag |= CRTSCTS;
  if (state.outX) settings.c_iflag |= IXON;
  if (state.inX) settings.c_iflag |= IXOFF;

  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  settings.c_cc[VSTART] = static_cast<cc_t>(state.xonChar);
  settings.c_cc[VSTOP] = static_cast<cc_t>(state.xoffChar);
  return true;
}

void FromTermios(const termios2& settings, CommState& state) {
  state = CommState{};
  state.baudRate = settings.c_ospeed;
  const tcflag_t code = settings.c_cflag & CBAUD;
  if (state.baudRate == 0 && code != BOTHER) state.baudRate = RateForSpeedCode(code);

  switch (settings.c_cflag & CSIZE) {
    case CS5: state.byteSize = 5; break;
    case CS6: state.byteSize = 6; break;
    case CS7: state.byteSize = 7; break;
    default: state.byteSize = 8; break;
  }

  if ((settings.c_cflag & PARENB) != 0) {
    const bool odd = (settings.c_cflag & PARODD) != 0;
    if ((settings.c_cflag & CMSPAR) != 0) {
      state.parity = odd ? 3 : 4;
    } else {
      state.parity = odd ? 1 : 2;
    }
  }
  state.stopBits = (settings.c_cflag & CSTOPB) != 0 ? 2 : 0;
  // INPCK is never set here (see ToTermios), so it cannot tell. A port that
  // generates parity is reported as checking it: the core asks for both
  // together, and the answer stays a function of what the device holds
  // rather than of a remembered request.
  state.parityCheck = state.parity != 0;
  state.outxCtsFlow = (settings.c_cflag & CRTSCTS) != 0;
  state.outX = (settings.c_iflag & IXON) != 0;
  state.inX = (settings.c_iflag & IXOFF) != 0;
  state.xonChar = static_cast<char>(settings.c_cc[VSTART]);
  state.xoffChar = static_cast<char>(settings.c_cc[VSTOP]);
}

}  // namespace zorvane::platform::posix
