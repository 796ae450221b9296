// SPDX-License-Identifier: MIT
// Preloaded into the libserialport contender only. A pseudo-terminal has no
// modem lines, and libserialport 0.1.1 gives up opening a port whose modem
// lines it cannot read or set; this answers those four requests, and only
// those, as a port with all lines up would. Everything else reaches the
// system unchanged.
#include <dlfcn.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdarg>

namespace {

using IoctlFunction = int (*)(int, unsigned long, ...);

IoctlFunction RealIoctl() {
  static const IoctlFunction real = reinterpret_cast<IoctlFunction>(dlsym(RTLD_NEXT, "ioctl"));
  return real;
}

bool IsModemLineRequest(unsigned long request) {
  return request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC;
}

}  // namespace

// Exported despite the build's hidden default, so the preload takes effect.
extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  const int saved = errno;
  const int result = RealIoctl()(fd, request, argument);
  if (result == -1 && (errno == ENOTTY || errno == EINVAL) && IsModemLineRequest(request)) {
    if (request == TIOCMGET && argument != nullptr) {
      *static_cast<int*>(argument) = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | TIOCM_CD;
    }
    errno = saved;
    return 0;
  }
  return result;
}
