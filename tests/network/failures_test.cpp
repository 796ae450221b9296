// SPDX-License-Identifier: MIT
// Network ports when the far end fails. Opening: no server, an unknown host,
// a server that accepts and says nothing (or has stopped), a busy server, a
// server without its device, a raw port opened as rfc2217:// — OpenRS232
// returns 0 within its limit and leaves nothing open. During a session: the
// server dies or its device hangs up — no spinning, reads end by their
// limits, a write reports its error once, Close keeps its bound, and the
// port opens again once the server is back; the server stops answering —
// every call keeps its limit. And a reopen that finds the server still
// ending our previous session is retried until it succeeds.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "network/network_support.h"
#include "network/network_session.h"

namespace ztest {
namespace {

using zorvane::network::LastNetworkFailure;

bool IsOpen() { return zorvane::State().openFlag.load() == 1; }

std::string Scheme(bool telnet) { return telnet ? "rfc2217://" : "socket://"; }

// ---------------------------------------------------------------- opening

enum class Far { kNothing, kUnknownHost, kSilent, kStopped, kBusy, kNoDevice, kRawPortThatGreets };

struct OpenFailureCase {
  const char* label;
  Far far;
  bool telnet;
  const char* diagnosis;  // part of LastNetworkFailure()
  int64_t limitMs;        // the library's own limit for it, with a margin
};

class OpenFailure : public ::testing::TestWithParam<OpenFailureCase> {
 protected:
  void TearDown() override { ::Close(); }
};

TEST_P(OpenFailure, ReturnsZeroWithinItsLimitLeavingNothingOpen) {
  const OpenFailureCase& c = GetParam();
  PtyDevice device;
  std::unique_ptr<Ser2net> server;
  std::unique_ptr<SilentListener> silent;
  std::unique_ptr<PlainClient> holder;
  std::string name;
  const auto serve = [&](std::string devicePath, bool telnet) {
    server = std::make_unique<Ser2net>(std::vector<Ser2netConnection>{{telnet, std::move(devicePath)}});
    ASSERT_TRUE(server->Running()) << server->Log();
    name = server->Url();
  };
  switch (c.far) {
    case Far::kNothing:
      name = Scheme(c.telnet) + "127.0.0.1:" + std::to_string(FreeLocalPorts(1).at(0));
      break;
    case Far::kUnknownHost:
      name = Scheme(c.telnet) + "no-such-host.invalid:4001";
      break;
    case Far::kSilent:
      silent = std::make_unique<SilentListener>();
      name = Scheme(c.telnet) + "127.0.0.1:" + std::to_string(silent->Port());
      break;
    case Far::kStopped:
      serve(device.SlavePath(), c.telnet);
      server->Stop();
      break;
    case Far::kBusy:
      serve(device.SlavePath(), c.telnet);
      holder = std::make_unique<PlainClient>(server->Port());
      ASSERT_TRUE(holder->Connected());
      ASSERT_TRUE(WaitUntil([&] { return server->HoldsDevice(device.SlavePath()); }))
          << "the first client's session did not come up";
      break;
    case Far::kNoDevice:
      serve(device.SlavePath() + "-missing", c.telnet);
      break;
    case Far::kRawPortThatGreets:
      serve(device.SlavePath(), false);
      name = "rfc2217://127.0.0.1:" + std::to_string(server->Port());
      break;
  }
  if (HasFatalFailure()) return;

  const int fds = CountOpenFds();
  const int threads = CountThreads();
  // The instrument of a raw port greets as soon as its session is up.
  std::jthread greeter;
  if (c.far == Far::kRawPortThatGreets) {
    greeter = std::jthread([&] {
      if (WaitUntil([&] { return server->HoldsDevice(device.SlavePath()); }, Millis(5000))) {
        device.Send("READY\r\n");
      }
    });
  }

  const auto start = Clock::now();
  EXPECT_EQ(OpenRS232(name.c_str(), 9600, 0, 8, 0), 0);
  const int64_t took = MsSince(start);
  if (greeter.joinable()) greeter.join();
  EXPECT_LT(took, c.limitMs);
  EXPECT_FALSE(IsOpen());
  const std::string diagnosis = LastNetworkFailure();
  EXPECT_THAT(diagnosis, ::testing::HasSubstr(c.diagnosis));
  // A name server that does not answer makes the open give the resolution
  // up at its limit; the resolution then goes on by itself for a while,
  // with its thread and socket.
  if (diagnosis.find("no answer from the name resolver") == std::string::npos) {
    EXPECT_TRUE(FdsBackTo(fds)) << CountOpenFds() << " descriptors, " << fds << " before";
    EXPECT_TRUE(ThreadsBackTo(threads)) << CountThreads() << " threads, " << threads << " before";
  }
  if (c.far == Far::kRawPortThatGreets) {
    EXPECT_EQ(device.ReceiveFor(Millis(300)), "") << "telnet bytes reached the instrument";
  }
  if (server) server->Continue();
}

// Turned away at once: 2 s. Waited out (no agreement from a silent or
// stopped server, about 2.3 s): 6 s.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFailure,
    ::testing::Values(
        OpenFailureCase{"Rfc2217NoServer", Far::kNothing, true, "refused", 2000},
        OpenFailureCase{"SocketNoServer", Far::kNothing, false, "refused", 2000},
        OpenFailureCase{"Rfc2217UnknownHost", Far::kUnknownHost, true, "no-such-host.invalid", 6000},
        OpenFailureCase{"SocketUnknownHost", Far::kUnknownHost, false, "no-such-host.invalid", 6000},
        OpenFailureCase{"Rfc2217SilentServer", Far::kSilent, true, "says nothing", 6000},
        OpenFailureCase{"Rfc2217StoppedServer", Far::kStopped, true, "says nothing", 6000},
        OpenFailureCase{"Rfc2217Busy", Far::kBusy, true, "Port already in use", 2000},
        OpenFailureCase{"SocketBusy", Far::kBusy, false, "Port already in use", 2000},
        OpenFailureCase{"Rfc2217NoDevice", Far::kNoDevice, true, "Device open failure", 2000},
        OpenFailureCase{"SocketNoDevice", Far::kNoDevice, false, "Device open failure", 2000},
        OpenFailureCase{"Rfc2217OnARawPort", Far::kRawPortThatGreets, true, "no telnet", 2000}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------- losing the session

enum class Loss { kServerKilled, kDeviceHungUp };

struct LossCase {
  const char* label;
  bool telnet;
  Loss loss;
};

class SessionLoss : public ::testing::TestWithParam<LossCase> {
 protected:
  void TearDown() override { ::Close(); }
};

TEST_P(SessionLoss, NoSpinReadsEndWriteFailsOnceCloseInBoundAndOpensAgain) {
  const LossCase& c = GetParam();
  MessageCounter counter;
  ScopedPlatform installed(counter);
  auto device = std::make_unique<PtyDevice>();
  Ser2net server({{c.telnet, device->SlavePath()}});
  ASSERT_TRUE(server.Running()) << server.Log();
  const int fds = CountOpenFds();
  const int threads = CountThreads();
  ASSERT_EQ(OpenRS232(server.Url().c_str(), 115200, 0, 8, 0), 1);
  ASSERT_EQ(SendAndRead(*device, "hi\n"), "hi\n");

  if (c.loss == Loss::kServerKilled) {
    server.Kill();
  } else {
    device->CloseDevice();  // ser2net ends the session
  }

  const double share = CpuShareOver(Millis(1000));
  EXPECT_LT(share, 0.05) << "the library spins with the session gone";

  struct TimedRead {
    const char* call;
    std::function<std::string()> read;
    int64_t limitMs;
  };
  const TimedRead reads[] = {
      {"ReadRS232 by terminator", [] { return ReadCount(0, '\n', 300); }, 300},
      {"ReadRS232 by count", [] { return ReadCount(4, 'x', 300); }, 300},
      {"ReadRS2322c", [] { return ReadBoth('\r', '\n', 300); }, 300},
      {"ReadRS2322cor", [] { return ReadEither('\r', '\n', 300); }, 300},
  };
  for (const TimedRead& r : reads) {
    const auto start = Clock::now();
    EXPECT_EQ(r.read(), "") << r.call;
    const int64_t took = MsSince(start);
    EXPECT_GE(took, r.limitMs - 20) << r.call << " ended before its limit";
    EXPECT_LT(took, r.limitMs + 1500) << r.call << " outlasted its limit";
  }
  // Nothing to deliver (the first poll may still take the arrival signal
  // of the last text, delivering it empty).
  for (int i = 0; i < 3; ++i) {
    char polled[4096] = "untouched";
    uint32_t length = 77;
    EXPECT_EQ(ReadSerial(polled, 0, &length), 1);
    EXPECT_TRUE((std::string(polled) == "untouched" && length == 77) || (polled[0] == 0 && length == 0))
        << "ReadSerial delivered \"" << polled << "\"";
  }

  ASSERT_EQ(WriteRS232("lost\n"), 1);
  EXPECT_TRUE(WaitUntil([&] { return counter.Messages() >= 1; })) << "no write error shown";
  std::this_thread::sleep_for(Millis(300));
  EXPECT_EQ(counter.Messages(), 1) << "the write error is shown once";

  const auto closeStart = Clock::now();
  EXPECT_EQ(::Close(), 1);
  EXPECT_LT(MsSince(closeStart), 2500);
  EXPECT_FALSE(IsOpen());
  const int deviceFds = c.loss == Loss::kDeviceHungUp ? 1 : 0;  // the test's own master end
  EXPECT_TRUE(FdsBackTo(fds - deviceFds)) << CountOpenFds() << " descriptors, " << fds << " before";
  EXPECT_TRUE(ThreadsBackTo(threads)) << CountThreads() << " threads, " << threads << " before";

  // The server is back (with a device plugged in again).
  if (c.loss == Loss::kDeviceHungUp) {
    device = std::make_unique<PtyDevice>();
    ASSERT_TRUE(server.Restart({{c.telnet, device->SlavePath()}})) << server.Log();
  } else {
    ASSERT_TRUE(server.Restart()) << server.Log();
  }
  ASSERT_EQ(OpenRS232(server.Url().c_str(), 115200, 0, 8, 0), 1) << LastNetworkFailure();
  EXPECT_EQ(SendAndRead(*device, "back\n"), "back\n");
  ASSERT_EQ(WriteRS232("again\n"), 1);
  EXPECT_EQ(device->Receive(6, Millis(3000)), "again\n");
  EXPECT_EQ(counter.Messages(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionLoss,
                         ::testing::Values(LossCase{"Rfc2217ServerKilled", true, Loss::kServerKilled},
                                           LossCase{"SocketServerKilled", false, Loss::kServerKilled},
                                           LossCase{"Rfc2217DeviceHungUp", true, Loss::kDeviceHungUp},
                                           LossCase{"SocketDeviceHungUp", false, Loss::kDeviceHungUp}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------- a server that stops answering

class StoppedServer : public ::testing::TestWithParam<bool> {
 protected:
  void TearDown() override { ::Close(); }
};

TEST_P(StoppedServer, EveryCallKeepsItsLimit) {
  const bool telnet = GetParam();
  MessageCounter counter;
  ScopedPlatform installed(counter);
  PtyDevice device;
  Ser2net server({{telnet, device.SlavePath()}});
  ASSERT_TRUE(server.Running()) << server.Log();
  const int fds = CountOpenFds();
  const int threads = CountThreads();
  ASSERT_EQ(OpenRS232(server.Url().c_str(), 9600, 0, 8, 0), 1);
  ASSERT_EQ(SendAndRead(device, "hi\n"), "hi\n");
  server.Stop();

  struct TimedCall {
    const char* call;
    std::function<void()> run;
    int64_t limitMs;  // its own limit, with a margin
  };
  const TimedCall calls[] = {
      // More than the sockets between us hold: it stalls, and Close has to
      // discard it.
      {"WriteRS232", [] { EXPECT_EQ(WriteRS232(std::string(8 << 20, 'w')), 1); }, 1000},
      {"ReadRS232", [] { EXPECT_EQ(ReadCount(0, '\n', 300), ""); }, 300 + 1500},
      {"ReadRS2322c", [] { EXPECT_EQ(ReadBoth('\r', '\n', 300), ""); }, 300 + 1500},
      {"ReadSerial",
       [] {
         char buffer[4096] = "untouched";
         uint32_t length = 77;
         EXPECT_EQ(ReadSerial(buffer, 0, &length), 1);
         EXPECT_TRUE((std::string(buffer) == "untouched" && length == 77) || (buffer[0] == 0 && length == 0))
             << "ReadSerial delivered \"" << buffer << "\"";
       },
       20 + 1000},
      // rfc2217: 1 s in all, for the new rate and the way back to the old.
      {"UpdateBaudrate", [] { EXPECT_EQ(UpdateBaudrate(19200), 0); }, 1000 + 1500},
      {"SetDtr", [] { EXPECT_EQ(SetDtr(), 0); }, 1000 + 1500},
      {"ClearRts", [] { EXPECT_EQ(ClearRts(), 0); }, 1000 + 1500},
      {"Close", [] { EXPECT_EQ(::Close(), 1); }, 2500},
  };
  for (const TimedCall& call : calls) {
    const auto start = Clock::now();
    call.run();
    EXPECT_LT(MsSince(start), call.limitMs) << call.call;
  }
  EXPECT_FALSE(IsOpen());
  // The stalled write was discarded, not left with a worker.
  EXPECT_TRUE(FdsBackTo(fds)) << CountOpenFds() << " descriptors, " << fds << " before";
  EXPECT_TRUE(ThreadsBackTo(threads)) << CountThreads() << " threads, " << threads << " before";
  EXPECT_EQ(counter.Messages(), 0) << "output discarded by Close is no write error";
  server.Continue();
}

INSTANTIATE_TEST_SUITE_P(Schemes, StoppedServer, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Rfc2217" : "Socket"); });

// ---------------------------------------------------------------- reopening at once

// ser2net ends a session only once what it got for the device has gone out
// to it, and until then turns a new client away ("Port already in use"). A
// reopen right after our Close is retried for a while.
TEST(Reopen, RightAfterCloseWhileTheServerStillEndsTheSessionIsRetried) {
  PtyDevice device;
  Ser2net server({{true, device.SlavePath()}});
  ASSERT_TRUE(server.Running()) << server.Log();
  ASSERT_EQ(OpenRS232(server.Url().c_str(), 115200, 0, 8, 0), 1);
  // More than the device takes while it reads nothing.
  const std::string backlog(60000, 'q');
  ASSERT_EQ(WriteRS232(backlog), 1);
  std::this_thread::sleep_for(Millis(300));
  ASSERT_EQ(::Close(), 1);

  {
    // The old session still holds the server.
    PlainClient probe(server.Port());
    ASSERT_TRUE(probe.Connected());
    ASSERT_THAT(probe.ReceiveUntilClosed(Millis(3000)), ::testing::HasSubstr("Port already in use"))
        << "the backlog did not keep the old session up";
  }
  std::jthread drain([&] {
    std::this_thread::sleep_for(Millis(200));
    EXPECT_EQ(device.Receive(backlog.size(), Millis(20000)).size(), backlog.size());
  });
  EXPECT_EQ(OpenRS232(server.Url().c_str(), 115200, 0, 8, 0), 1) << LastNetworkFailure();
  drain.join();
  ASSERT_TRUE(IsOpen());
  EXPECT_EQ(SendAndRead(device, "fresh\n"), "fresh\n");
  ::Close();
}

}  // namespace
}  // namespace ztest
