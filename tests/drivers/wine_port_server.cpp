// SPDX-License-Identifier: MIT
// The Windows DLL's calls on request, for the drivers suite's cases under
// Wine in the QEMU guest: one command a line on standard input, one result a
// line on standard output. The Linux test program drives it and checks what
// reached the 16550's registers.
//
//   open NAME RATE PARITY BYTESIZE STOPBITS  -> open R
//   update RATE                              -> update R
//   setdtr | cleardtr | setrts | clearrts    -> line R
//   collect COUNT TIMEOUT_MS                 -> collect LENGTH FNV1A  (ReadSerial in a loop)
//   close                                    -> close R
//   quit
#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "zorvane.h"

namespace {

uint32_t Fnv1a(const std::string& bytes) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : bytes) hash = (hash ^ c) * 16777619u;
  return hash;
}

void Reply(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  Reply("ready");
  char line[512];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    char command[32] = {};
    char name[256] = {};
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(line, "%31s", command) != 1) continue;
    const std::string verb = command;
    if (verb == "open" && std::sscanf(line, "%*s %255s %u %u %u %u", name, &a, &b, &c, &d) == 5) {
      Reply("open %d", static_cast<int>(OpenRS232(name, a, static_cast<uint8_t>(b),
                                                   static_cast<uint8_t>(c), static_cast<uint8_t>(d))));
    } else if (verb == "update" && std::sscanf(line, "%*s %u", &a) == 1) {
      Reply("update %d", static_cast<int>(UpdateBaudrate(a)));
    } else if (verb == "setdtr") {
      Reply("line %d", static_cast<int>(SetDtr()));
    } else if (verb == "cleardtr") {
      Reply("line %d", static_cast<int>(ClearDtr()));
    } else if (verb == "setrts") {
      Reply("line %d", static_cast<int>(SetRts()));
    } else if (verb == "clearrts") {
      Reply("line %d", static_cast<int>(ClearRts()));
    } else if (verb == "collect" && std::sscanf(line, "%*s %u %u", &a, &b) == 2) {
      // The burst may come in one port read or several.
      std::string collected;
      const DWORD start = GetTickCount();
      static char buffer[4096];
      while (collected.size() < a && GetTickCount() - start < b) {
        uint32_t length = 0;
        ReadSerial(buffer, 0, &length);
        collected.append(buffer, length);
      }
      Reply("collect %u %08x", static_cast<unsigned>(collected.size()), Fnv1a(collected));
    } else if (verb == "close") {
      Reply("close %d", static_cast<int>(Close()));
    } else if (verb == "quit") {
      break;
    } else {
      Reply("unknown %s", command);
    }
  }
  Close();
  return 0;
}
