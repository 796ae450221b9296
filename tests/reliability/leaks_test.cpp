// SPDX-License-Identifier: MIT
// Open/exchange/close cycles: descriptors, threads and resident memory are
// the same at the end as once the first cycles have settled the allocator.
// ZORVANE_LEAK_CYCLES sets the count; ctest also runs a short count of them
// under valgrind's memcheck (ZORVANE_LEAK_MEMCHECK=1).
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <string>

#include "reliability/reliability_support.h"
#include "support/test_support.h"
#include "zorvane_port.h"

namespace ztest {
namespace {

using namespace std::chrono_literals;

// Runs `cycle` (one open, exchange and close on `device`) the configured
// number of times and checks that nothing stays behind.
void CheckCycles(const char* figure, PtyDevice& device, const std::function<void(PtyDevice&, uint64_t)>& cycle) {
  // 10,000 in the plain build, a tenth under the sanitizers: what they look
  // for (races, bad accesses, leaks at exit) shows in the first cycles, and
  // resident memory tells nothing under them (see below), so more cycles
  // would only add CI time.
  const uint64_t cycles = EnvCount("ZORVANE_LEAK_CYCLES", kSanitized ? 1000 : 10000);
  const bool memcheck = EnvCount("ZORVANE_LEAK_MEMCHECK", 0) != 0;
  const uint64_t settled = cycles >= 200 ? 100 : cycles / 2;

  int fds = -1;
  int threads = -1;
  uint64_t residentKiB = 0;
  const auto start = Clock::now();
  for (uint64_t i = 0; i < cycles; ++i) {
    if (i == settled) {
      fds = CountOpenFds();
      threads = CountThreads();
      residentKiB = ResidentKiB();
    }
    cycle(device, i);
    if (::testing::Test::HasFatalFailure()) return;
  }
  const double seconds = static_cast<double>(MsSince(start)) / 1000.0;

  EXPECT_TRUE(FdsBackTo(fds)) << CountOpenFds() << " descriptors, " << fds << " after "
                              << settled << " cycles";
  EXPECT_TRUE(ThreadsBackTo(threads)) << CountThreads() << " threads, " << threads << " after "
                                      << settled << " cycles";
  const uint64_t residentNow = ResidentKiB();
  const int64_t growthKiB = static_cast<int64_t>(residentNow) - static_cast<int64_t>(residentKiB);
  std::printf("%s: %" PRIu64 " cycles in %.1f s; %d descriptors, %d threads; resident %" PRIu64
              " KiB after %" PRIu64 " cycles, %" PRIu64 " KiB at the end\n",
              figure, cycles, seconds, CountOpenFds(), CountThreads(), residentKiB, settled, residentNow);
  // The sanitizers hold freed memory back on purpose, and memcheck runs its
  // own allocator, so resident memory only tells in the plain build. There a
  // leak of one small block per cycle would already exceed this.
  if (!kSanitized && !memcheck) {
    EXPECT_LT(growthKiB, 512) << "resident memory grew by " << growthKiB << " KiB over "
                              << cycles - settled << " cycles";
  }
  ReportFigure(figure, "cycles", static_cast<double>(cycles));
  ReportFigure(figure, "resident_growth_kib", static_cast<double>(growthKiB));
}

TEST(Leaks, OpenExchangeCloseCycles) {
  PtyDevice device;
  CheckCycles("leaks", device, [](PtyDevice& device, uint64_t i) {
    const std::string ping = "ping " + std::to_string(i) + "\n";
    const std::string pong = "pong " + std::to_string(i) + "\n";
    ASSERT_EQ(OpenRS232(device.SlavePath().c_str(), 115200, 0, 8, 0), 1) << "cycle " << i;
    ASSERT_EQ(SendAndRead(device, ping), ping) << "cycle " << i;
    ASSERT_EQ(WriteRS232(pong), 1) << "cycle " << i;
    ASSERT_EQ(device.Receive(pong.size(), 3000ms), pong) << "cycle " << i;
    ASSERT_EQ(::Close(), 1);
    ASSERT_EQ(zorvane::State().openFlag.load(), 0) << "cycle " << i;
  });
}

TEST(Leaks, PortObjectCycles) {
  PtyDevice device;
  const zorvane_format format{115200, 8, ZORVANE_PARITY_NONE, ZORVANE_STOP_BITS_1, ZORVANE_FLOW_NONE};
  CheckCycles("leaks_port_objects", device, [&](PtyDevice& device, uint64_t i) {
    const std::string ping = "ping " + std::to_string(i) + "\n";
    zorvane_handle port = 0;
    ASSERT_EQ(zorvane_open(device.SlavePath().c_str(), &format, 0, &port), ZORVANE_OK) << "cycle " << i;
    uint32_t count = 0;
    ASSERT_EQ(zorvane_write(port, ping.data(), static_cast<uint32_t>(ping.size()), 3000, &count), ZORVANE_OK);
    ASSERT_EQ(device.Receive(ping.size(), 3000ms), ping) << "cycle " << i;
    device.Send(ping);
    char reply[64];
    ASSERT_EQ(zorvane_read_until(port, "\n", 1, reply, sizeof reply, 3000, &count), ZORVANE_OK) << "cycle " << i;
    ASSERT_EQ(std::string(reply, count), ping) << "cycle " << i;
    ASSERT_EQ(zorvane_close(port), ZORVANE_OK);
  });
}

}  // namespace
}  // namespace ztest
