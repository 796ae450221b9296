// SPDX-License-Identifier: MIT
// The same exchanges on a local pseudo-terminal and on network ports that
// ser2net serves from one: rfc2217:// (telnet with the COM-PORT-OPTION) and
// socket:// (raw TCP). Every call must behave as on the local port: a
// command and its reply by terminator, counted and two-terminator reads,
// ReadSerial, every byte value both ways (0xFF is the telnet IAC and goes
// doubled on the wire), a long write, and closing and opening again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "network/network_support.h"

namespace ztest {
namespace {

enum class Kind { kPty, kRfc2217, kSocket };

std::string KindName(Kind kind) {
  switch (kind) {
    case Kind::kPty: return "Pty";
    case Kind::kRfc2217: return "Rfc2217";
    case Kind::kSocket: return "Socket";
  }
  return {};
}

class Exchange : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::kPty) return;
    server_ = std::make_unique<Ser2net>(
        std::vector<Ser2netConnection>{{GetParam() == Kind::kRfc2217, device_.SlavePath()}});
    ASSERT_TRUE(server_->Running()) << server_->Log();
  }
  void TearDown() override { ::Close(); }

  std::string PortName() const { return server_ ? server_->Url() : device_.SlavePath(); }

  // Bytes waiting in the library's own descriptor of the port: its tty, or
  // its socket to the server.
  int QueuedInLibrary() const {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
      const int fd = std::atoi(entry.path().filename().c_str());
      bool port = false;
      if (server_) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        port = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
               ntohs(peer.sin_port) == server_->Port();
      } else {
        port = std::filesystem::read_symlink(entry.path(), error).string() == device_.SlavePath();
      }
      int queued = 0;
      if (port && ::ioctl(fd, FIONREAD, &queued) == 0) return queued;
    }
    return 0;
  }
  bool Open() { return OpenRS232(PortName().c_str(), 115200, 0, 8, 0) == 1; }

  // Sends `reply` from the device once a read on this thread has armed
  // these values, so that it arrives during the call.
  std::jthread ReplyWhenArmed(std::vector<std::string> pieces, uint32_t length, char first, char second) {
    return std::jthread([this, pieces = std::move(pieces), length, first, second] {
      if (!WaitUntilArmed(length, first, second)) return;
      for (const std::string& piece : pieces) {
        std::this_thread::sleep_for(Millis(20));
        device_.Send(piece);
      }
    });
  }

  PtyDevice device_;
  std::unique_ptr<Ser2net> server_;  // destroyed first: it holds the device
};

TEST_P(Exchange, CommandAndReplyByTerminator) {
  ASSERT_TRUE(Open()) << (server_ ? server_->Log() : "");
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(WriteRS232("MEAS?\n"), 1);
    EXPECT_EQ(device_.Receive(6, Millis(3000)), "MEAS?\n");
    std::jthread reply = ReplyWhenArmed({"+1.25E-3\r\n"}, 0, '\n', 0);
    EXPECT_EQ(ReadCount(0, '\n', 3000), "+1.25E-3\r\n");
  }
}

TEST_P(Exchange, CountedReadOverPieces) {
  ASSERT_TRUE(Open());
  std::jthread reply = ReplyWhenArmed({"01234", "567", "89"}, 10, 'x', 0);
  const auto start = Clock::now();
  EXPECT_EQ(ReadCount(10, 'x', 3000), "0123456789");
  EXPECT_LT(MsSince(start), 2500) << "did not end when its count had come";
}

TEST_P(Exchange, TwoTerminatorReads) {
  ASSERT_TRUE(Open());
  {
    std::jthread reply = ReplyWhenArmed({"a\r", "b\n"}, 0, '\r', '\n');
    EXPECT_EQ(ReadBoth('\r', '\n', 3000), "a\rb\n");
  }
  {
    std::jthread reply = ReplyWhenArmed({"c\r", "d\n"}, 0, '\r', '\n');
    const auto start = Clock::now();
    EXPECT_EQ(ReadEither('\r', '\n', 3000), "c\rd\n");
    EXPECT_LT(MsSince(start), 2500) << "did not end when both had come";
  }
  {
    // One of the two: delivered once the limit has run out.
    std::jthread reply = ReplyWhenArmed({"e\r"}, 0, '\r', '\n');
    EXPECT_EQ(ReadEither('\r', '\n', 400), "e\r");
  }
}

// A device that ends its reply with "\r" and, a moment later, "\n": the
// host reads to the "\r", and sends its next command once the "\n" has
// reached the port. The next reply starts with its own first byte, never
// the "\n", wherever that waited: in the port's descriptor (the command
// leaves as soon as it is seen there), the worker's read or the text (after
// a pause).
TEST_P(Exchange, AReplyNeverStartsWithWhatCameBeforeItsCommand) {
  ASSERT_TRUE(Open());
  const int pausesMs[] = {0, 0, 0, 20, 50, 120, 250};  // 0: once the descriptor holds it
  for (int round = 0; round < static_cast<int>(std::size(pausesMs)); ++round) {
    const std::string tag = std::to_string(round);
    ASSERT_EQ(WriteRS232("A" + tag + "?\n"), 1);
    EXPECT_EQ(device_.Receive(4, Millis(3000)), "A" + tag + "?\n");
    device_.Send("R" + tag + "\r");
    EXPECT_EQ(ReadCount(0, '\r', 3000), "R" + tag + "\r");
    device_.Send("\n");
    if (pausesMs[round] == 0) {
      // Seen in the descriptor, or already taken by the worker: either way
      // it has come before the command.
      WaitUntil([&] { return QueuedInLibrary() > 0; }, Millis(1000));
    } else {
      std::this_thread::sleep_for(Millis(pausesMs[round]));
    }
    ASSERT_EQ(WriteRS232("B" + tag + "?\n"), 1);
    EXPECT_EQ(device_.Receive(4, Millis(3000)), "B" + tag + "?\n");
    std::jthread reply = ReplyWhenArmed({"S" + tag + "\r\n"}, 0, '\n', 0);
    EXPECT_EQ(ReadCount(0, '\n', 3000), "S" + tag + "\r\n") << "round " << round;
  }
}

TEST_P(Exchange, ReadSerialTakesWhatCame) {
  ASSERT_TRUE(Open());
  device_.Send("polled text");
  std::string got;
  ASSERT_TRUE(WaitUntil([&] {
    char buffer[4096] = {};
    uint32_t length = 0;
    EXPECT_EQ(ReadSerial(buffer, 0, &length), 1);
    got.append(buffer, length);
    return got.size() >= 11;
  }));
  EXPECT_EQ(got, "polled text");
}

TEST_P(Exchange, EveryByteValueBothWays) {
  ASSERT_TRUE(Open());
  // Runs of 0xFF of odd and even length, and one at the end.
  const std::string all = AllByteValues() + "\xff\xff\xff" + "A" + "\xff\xff" + "\xff";
  ASSERT_EQ(WriteRS232Buffer(all.data(), static_cast<uint32_t>(all.size())), 1);
  EXPECT_EQ(device_.Receive(all.size(), Millis(5000)), all);

  // A received NUL ends the text of its read: the way back starts at 1.
  const std::string back = all.substr(1, 255) + "\xff\xff\xff" + "B" + "\xff";
  std::jthread reply = ReplyWhenArmed({back}, static_cast<uint32_t>(back.size()), 'x', 0);
  EXPECT_EQ(ReadCount(static_cast<uint32_t>(back.size()), 'x', 5000), back);
}

TEST_P(Exchange, LongWriteArrivesWhole) {
  ASSERT_TRUE(Open());
  std::string data;
  uint32_t seed = 12345;
  while (data.size() < 300000) {
    seed = seed * 1103515245u + 12345u;
    const auto value = static_cast<char>(seed >> 16);
    // Every eighth byte starts a run of 0xFF.
    data.append((seed >> 8) % 8 == 0 ? (seed >> 4) % 5 + 1 : 1, (seed >> 8) % 8 == 0 ? '\xff' : value);
  }
  ASSERT_EQ(WriteRS232(data), 1);
  const std::string got = device_.Receive(data.size(), Millis(30000));
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "the bytes differ from byte "
                           << std::mismatch(got.begin(), got.end(), data.begin()).first - got.begin();
}

TEST_P(Exchange, CloseAndOpenAgain) {
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(Open()) << "round " << round;
    ASSERT_EQ(WriteRS232("round " + std::to_string(round) + "\n"), 1);
    EXPECT_EQ(device_.Receive(8, Millis(3000)), "round " + std::to_string(round) + "\n");
    std::jthread reply = ReplyWhenArmed({"ok\n"}, 0, '\n', 0);
    EXPECT_EQ(ReadCount(0, '\n', 3000), "ok\n");
    reply.join();
    EXPECT_EQ(::Close(), 1);
    EXPECT_EQ(zorvane::State().openFlag.load(), 0);
  }
}

// Not a check of speed: prints how long opening and a command/reply round
// trip take, for the record ("FIGURE" lines), and checks the replies.
TEST_P(Exchange, OpenAndRoundTripFigures) {
  const auto openStart = Clock::now();
  ASSERT_TRUE(Open());
  const double openMs = static_cast<double>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - openStart).count()) / 1000.0;

  // The instrument echoes each 9-byte command.
  std::atomic<bool> stop{false};
  std::jthread echo([&] {
    while (!stop) {
      const std::string command = device_.Receive(9, Millis(100));
      if (!command.empty()) device_.Send(command);
    }
  });
  std::vector<double> trips;
  for (int i = 0; i < 110; ++i) {
    const auto start = Clock::now();
    ASSERT_EQ(WriteRS232("\x02RD?0001\n"), 1);
    ASSERT_EQ(ReadCount(0, '\n', 2000), "\x02RD?0001\n");
    if (i >= 10) {  // warm-up dropped
      trips.push_back(static_cast<double>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()) / 1000.0);
    }
  }
  stop = true;
  std::sort(trips.begin(), trips.end());
  std::printf("FIGURE network %s.open_ms %.2f\n", KindName(GetParam()).c_str(), openMs);
  std::printf("FIGURE network %s.round_trip_median_ms %.3f\n", KindName(GetParam()).c_str(),
              trips[trips.size() / 2]);
  std::printf("FIGURE network %s.round_trip_p90_ms %.3f\n", KindName(GetParam()).c_str(),
              trips[trips.size() * 9 / 10]);
}

// The host of a network port's name: an IPv4 address, a name the resolver
// answers for, a bracketed IPv6 address.
struct AddressCase {
  const char* label;
  bool telnet;
  const char* listenOn;
  const char* host;
};

class AddressForm : public ::testing::TestWithParam<AddressCase> {
 protected:
  void TearDown() override { ::Close(); }
};

bool HasIpv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return bound;
}

TEST_P(AddressForm, OpensAndExchanges) {
  const AddressCase& c = GetParam();
  if (std::string(c.listenOn) == "::1" && !HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  PtyDevice device;
  Ser2net server({{c.telnet, device.SlavePath(), c.listenOn}});
  ASSERT_TRUE(server.Running()) << server.Log();
  const std::string name = server.Url(0, c.host);
  ASSERT_EQ(OpenRS232(name.c_str(), 115200, 0, 8, 0), 1) << name;
  EXPECT_EQ(SendAndRead(device, "hello\n"), "hello\n");
  ASSERT_EQ(WriteRS232("there\n"), 1);
  EXPECT_EQ(device.Receive(6, Millis(3000)), "there\n");
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, AddressForm,
    ::testing::Values(AddressCase{"Rfc2217Ipv4", true, "127.0.0.1", "127.0.0.1"},
                      AddressCase{"Rfc2217HostName", true, "127.0.0.1", "localhost"},
                      AddressCase{"Rfc2217Ipv6", true, "::1", "[::1]"},
                      AddressCase{"SocketHostName", false, "127.0.0.1", "localhost"},
                      AddressCase{"SocketIpv6", false, "::1", "[::1]"}),
    [](const auto& info) { return std::string(info.param.label); });

INSTANTIATE_TEST_SUITE_P(Ports, Exchange, ::testing::Values(Kind::kPty, Kind::kRfc2217, Kind::kSocket),
                         [](const auto& info) { return KindName(info.param); });

}  // namespace
}  // namespace ztest
