// SPDX-License-Identifier: MIT
// Terminal settings in the kernel's own form (termios2, any rate); kept apart
// because the kernel's termios declarations clash with the C library's.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "support/test_support.h"

namespace ztest {

uint32_t TerminalOutputSpeed(int fd) {
  termios2 tio{};
  if (ioctl(fd, TCGETS2, &tio) != 0) return 0;
  return tio.c_ospeed;
}

bool TerminalSettings(int fd, KernelTermios& out) {
  termios2 tio{};
  if (ioctl(fd, TCGETS2, &tio) != 0) return false;
  out = KernelTermios{tio.c_iflag, tio.c_oflag, tio.c_cflag, tio.c_lflag, tio.c_ospeed};
  return true;
}

}  // namespace ztest
