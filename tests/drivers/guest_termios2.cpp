// SPDX-License-Identifier: MIT
// The driver's rate in the kernel's own form (termios2, any rate); apart
// because the kernel's termios declarations clash with the C library's.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "guest_support.h"

namespace zdrivers {

uint32_t DriverSpeed(int fd) {
  termios2 tio{};
  if (ioctl(fd, TCGETS2, &tio) != 0) return 0;
  return tio.c_ospeed;
}

uint32_t DriverInputFlags(int fd) {
  termios2 tio{};
  if (ioctl(fd, TCGETS2, &tio) != 0) return 0;
  return tio.c_iflag;
}

uint32_t DriverControlFlags(int fd) {
  termios2 tio{};
  if (ioctl(fd, TCGETS2, &tio) != 0) return 0;
  return tio.c_cflag;
}

}  // namespace zdrivers
