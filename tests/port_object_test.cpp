// SPDX-License-Identifier: MIT
// Port objects on pseudo-terminal pairs: bytes of every value both ways,
// reads of every kind, several ports on several threads, handles, Close
// while a read waits, overflow, a device that goes away, flow control.
#include <poll.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <array>
#include <atomic>
#include <cstring>
#include <latch>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "zorvane_port.h"

namespace {

using ztest::Clock;
using ztest::Millis;
using ztest::MsSince;
using ztest::PtyDevice;

constexpr zorvane_format k115200{115200, 8, ZORVANE_PARITY_NONE, ZORVANE_STOP_BITS_1, ZORVANE_FLOW_NONE};

zorvane_handle OpenOrFail(const PtyDevice& device, const zorvane_format& format = k115200, uint32_t buffer = 0) {
  zorvane_handle port = 0;
  const int32_t result = zorvane_open(device.SlavePath().c_str(), &format, buffer, &port);
  EXPECT_EQ(result, ZORVANE_OK) << zorvane_last_error();
  return port;
}

std::string Bytes(std::size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
  return bytes;
}

std::string EveryByteValue(int times) {
  std::string bytes;
  for (int round = 0; round < times; ++round) {
    for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

uint32_t Waiting(zorvane_handle port) {
  uint32_t toRead = 0;
  zorvane_waiting(port, &toRead, nullptr);
  return toRead;
}

// Reads exactly `count` bytes with a generous limit.
std::string ReadExactly(zorvane_handle port, std::size_t count, uint32_t timeoutMs = 10000) {
  std::string bytes(count, '\0');
  uint32_t got = 0;
  const int32_t result = zorvane_read(port, bytes.data(), static_cast<uint32_t>(count), timeoutMs, 0, &got);
  EXPECT_EQ(result, ZORVANE_OK) << zorvane_last_error();
  bytes.resize(got);
  return bytes;
}

// Everything the device end can read, concurrently with the host's writes.
class DeviceReader {
 public:
  DeviceReader(PtyDevice& device, std::size_t count) : thread_([&device, count, this] {
      bytes_ = device.Receive(count, Millis(30000));
    }) {}
  std::string Finish() {
    thread_.join();
    return bytes_;
  }

 private:
  std::string bytes_;
  std::thread thread_;
};

// The ids of this process's threads.
std::vector<std::string> ThreadIds() {
  std::vector<std::string> ids;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return ids;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] != '.') ids.emplace_back(entry->d_name);
  }
  ::closedir(tasks);
  return ids;
}

// The context switches of the threads `ids`.
uint64_t SwitchesOf(const std::vector<std::string>& ids) {
  uint64_t switches = 0;
  for (const std::string& id : ids) {
    std::ifstream status("/proc/self/task/" + id + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        switches += std::stoull(line.substr(line.find(':') + 1));
      }
    }
  }
  return switches;
}

class PortObjects : public ::testing::Test {
 protected:
  PtyDevice device;
};

TEST_F(PortObjects, EveryByteValueBothWays) {
  const zorvane_handle port = OpenOrFail(device);
  const std::string bytes = EveryByteValue(16);
  device.Send(bytes);
  EXPECT_EQ(ReadExactly(port, bytes.size()), bytes);

  DeviceReader reader(device, bytes.size());
  uint32_t written = 0;
  EXPECT_EQ(zorvane_write(port, bytes.data(), static_cast<uint32_t>(bytes.size()), 10000, &written), ZORVANE_OK);
  EXPECT_EQ(written, bytes.size());
  EXPECT_EQ(reader.Finish(), bytes);
  EXPECT_EQ(zorvane_close(port), ZORVANE_OK);
}

TEST_F(PortObjects, OneMegabyteOfRandomBytesBothWays) {
  const zorvane_handle port = OpenOrFail(device, k115200, 2 * 1024 * 1024);
  const std::string in = Bytes(1 << 20, 1);
  std::thread sender([&] { device.Send(in); });
  std::string got;
  while (got.size() < in.size()) {
    std::array<char, 65536> chunk;
    uint32_t count = 0;
    const int32_t result = zorvane_read(port, chunk.data(), chunk.size(), 10000, 20, &count);
    ASSERT_EQ(result, ZORVANE_OK) << zorvane_last_error();
    got.append(chunk.data(), count);
  }
  sender.join();
  EXPECT_TRUE(got == in) << "received " << got.size() << " bytes, not the ones sent";
  uint64_t dropped = 1;
  zorvane_dropped(port, &dropped);
  EXPECT_EQ(dropped, 0u);

  const std::string out = Bytes(1 << 20, 2);
  DeviceReader reader(device, out.size());
  uint32_t written = 0;
  EXPECT_EQ(zorvane_write(port, out.data(), static_cast<uint32_t>(out.size()), 30000, &written), ZORVANE_OK);
  EXPECT_EQ(written, out.size());
  EXPECT_TRUE(reader.Finish() == out);
  zorvane_close(port);
}

// Data that came before the read call meets it at once: a limit of 0 looks
// only once.
TEST_F(PortObjects, ReadsTakeWhatArrivedBeforeTheCall) {
  const zorvane_handle port = OpenOrFail(device);
  device.Send("first\r\nsecond\r\nrest");
  ASSERT_TRUE(ztest::WaitUntil([&] { return Waiting(port) == 19; }));

  std::array<char, 64> buffer{};
  uint32_t count = 0;
  ASSERT_EQ(zorvane_read_until(port, "\r\n", 2, buffer.data(), buffer.size(), 0, &count), ZORVANE_OK);
  EXPECT_EQ(std::string(buffer.data(), count), "first\r\n");
  ASSERT_EQ(zorvane_read(port, buffer.data(), 3, 0, 0, &count), ZORVANE_OK);
  EXPECT_EQ(std::string(buffer.data(), count), "sec");
  // A gap read ends once the line has been quiet for the gap: it has been.
  ASSERT_EQ(zorvane_read(port, buffer.data(), buffer.size(), 2000, 10, &count), ZORVANE_OK);
  EXPECT_EQ(std::string(buffer.data(), count), "ond\r\nrest");
  // Nothing is left: a look returns at once with nothing.
  EXPECT_EQ(zorvane_read(port, buffer.data(), 1, 0, 0, &count), ZORVANE_E_TIMEOUT);
  EXPECT_EQ(count, 0u);
  zorvane_close(port);
}

TEST_F(PortObjects, ReadUntilEndsAtTheSequenceTheSizeOrTheLimit) {
  // A receive buffer that holds the long reply below whole: a pseudo-terminal
  // delivers it at memory speed, faster than a slowed-down reader may take it.
  const zorvane_handle port = OpenOrFail(device, k115200, 256 * 1024);
  std::array<char, 64> buffer{};
  uint32_t count = 0;

  // A sequence that arrives in pieces, and a reply longer than the receive
  // worker's chunks, are found whole.
  std::thread sender([&] {
    device.Send(std::string("AB\0C", 4));
    std::this_thread::sleep_for(Millis(30));
    device.Send(std::string("D\0\xff", 3) + "EF");
  });
  const std::string sequence("D\0\xff", 3);
  ASSERT_EQ(zorvane_read_until(port, sequence.data(), 3, buffer.data(), buffer.size(), 5000, &count), ZORVANE_OK);
  sender.join();
  EXPECT_EQ(std::string(buffer.data(), count), std::string("AB\0CD\0\xff", 7));
  ASSERT_TRUE(ztest::WaitUntil([&] { return Waiting(port) == 2; }));

  // The buffer fills before the sequence: its size ends the read.
  ASSERT_EQ(zorvane_read_until(port, "\n", 1, buffer.data(), 1, 0, &count), ZORVANE_OK);
  EXPECT_EQ(std::string(buffer.data(), count), "E");
  // The limit passes: what came is given with the timeout.
  const auto start = Clock::now();
  EXPECT_EQ(zorvane_read_until(port, "\n", 1, buffer.data(), buffer.size(), 200, &count), ZORVANE_E_TIMEOUT);
  EXPECT_GE(MsSince(start), 190);
  EXPECT_EQ(std::string(buffer.data(), count), "F");
  // The bytes that might begin a longer sequence are given too at the limit.
  device.Send("abcE");
  ASSERT_TRUE(ztest::WaitUntil([&] { return Waiting(port) == 4; }));
  EXPECT_EQ(zorvane_read_until(port, "ENDX", 4, buffer.data(), buffer.size(), 100, &count), ZORVANE_E_TIMEOUT);
  EXPECT_EQ(std::string(buffer.data(), count), "abcE");
  EXPECT_EQ(Waiting(port), 0u);
  // A buffer that the bytes fill ends the read at once, also when its last
  // ones might begin the sequence; what follows is left.
  device.Send("abc\r");
  ASSERT_TRUE(ztest::WaitUntil([&] { return Waiting(port) == 4; }));
  const auto filled = Clock::now();
  EXPECT_EQ(zorvane_read_until(port, "\r\n", 2, buffer.data(), 4, 5000, &count), ZORVANE_OK);
  EXPECT_LT(MsSince(filled), 2500);
  EXPECT_EQ(std::string(buffer.data(), count), "abc\r");
  device.Send("\n");
  EXPECT_EQ(ReadExactly(port, 1), "\n");

  const std::string longReply = std::string(100000, 'x') + "\n";
  std::string reply(longReply.size(), '\0');
  std::thread longSender([&] { device.Send(longReply); });
  ASSERT_EQ(zorvane_read_until(port, "\n", 1, reply.data(), reply.size(), 10000, &count), ZORVANE_OK);
  longSender.join();
  EXPECT_EQ(count, longReply.size());
  EXPECT_TRUE(reply == longReply);
  zorvane_close(port);
}

TEST_F(PortObjects, AGapReadEndsWhenTheLineFallsQuiet) {
  const zorvane_handle port = OpenOrFail(device);
  std::array<char, 64> buffer{};
  uint32_t count = 0;
  // A pause within the frame shorter than the gap does not end it; the
  // pause after it does, long before the next frame.
  std::thread sender([&] {
    std::this_thread::sleep_for(Millis(50));
    device.Send("fr");
    std::this_thread::sleep_for(Millis(100));
    device.Send("ame");
    std::this_thread::sleep_for(Millis(4000));
    device.Send("next");
  });
  const auto start = Clock::now();
  ASSERT_EQ(zorvane_read(port, buffer.data(), buffer.size(), 10000, 1000, &count), ZORVANE_OK);
  EXPECT_GE(MsSince(start), 1000);
  EXPECT_LT(MsSince(start), 4000);
  EXPECT_EQ(std::string(buffer.data(), count), "frame");
  ASSERT_EQ(zorvane_read(port, buffer.data(), buffer.size(), 10000, 100, &count), ZORVANE_OK);
  EXPECT_EQ(std::string(buffer.data(), count), "next");
  sender.join();
  zorvane_close(port);
}

TEST_F(PortObjects, AWriteClearsNothing) {
  const zorvane_handle port = OpenOrFail(device);
  device.Send("reply one\n");
  ASSERT_TRUE(ztest::WaitUntil([&] { return Waiting(port) == 10; }));
  uint32_t written = 0;
  ASSERT_EQ(zorvane_write(port, "Q2\n", 3, 1000, &written), ZORVANE_OK);
  EXPECT_EQ(device.Receive(3, Millis(3000)), "Q2\n");
  std::array<char, 64> buffer{};
  uint32_t count = 0;
  ASSERT_EQ(zorvane_read_until(port, "\n", 1, buffer.data(), buffer.size(), 1000, &count), ZORVANE_OK);
  EXPECT_EQ(std::string(buffer.data(), count), "reply one\n");
  zorvane_close(port);
}

TEST_F(PortObjects, AFullBufferDropsTheOldestAndCountsThem) {
  const zorvane_handle port = OpenOrFail(device, k115200, 1024);
  const std::string bytes = Bytes(3000, 3);
  device.Send(bytes);
  uint64_t dropped = 0;
  ASSERT_TRUE(ztest::WaitUntil([&] {
    zorvane_dropped(port, &dropped);
    return dropped == 3000 - 1024;
  })) << dropped;
  EXPECT_EQ(ReadExactly(port, 1024, 0), bytes.substr(3000 - 1024));
  zorvane_close(port);
}

// Under flow control a full buffer is not overrun: the port waits in the
// system until a read makes room, so the sender is held and nothing is lost.
// (A pseudo-terminal holds its writer once its own queue is full.)
TEST_F(PortObjects, UnderFlowControlAFullBufferHoldsTheSenderAndLosesNothing) {
  zorvane_format format = k115200;
  format.flow_control = ZORVANE_FLOW_RTS_CTS;
  const zorvane_handle port = OpenOrFail(device, format, 1024);
  const std::string bytes = Bytes(512 * 1024, 5);
  std::thread sender([&] { device.Send(bytes); });
  ASSERT_TRUE(ztest::WaitUntil([&] { return Waiting(port) == 1024; }));
  std::this_thread::sleep_for(Millis(500));
  EXPECT_EQ(Waiting(port), 1024u);
  const std::string got = ReadExactly(port, bytes.size(), 30000);
  sender.join();
  EXPECT_TRUE(got == bytes) << got.size() << " bytes came";
  uint64_t dropped = 1;
  EXPECT_EQ(zorvane_dropped(port, &dropped), ZORVANE_OK);
  EXPECT_EQ(dropped, 0u);

  // Flow control turned off while the stream holds the port: reading goes on.
  device.Send(Bytes(2048, 6));
  ASSERT_TRUE(ztest::WaitUntil([&] { return Waiting(port) == 1024; }));
  format.flow_control = ZORVANE_FLOW_NONE;
  EXPECT_EQ(zorvane_set_format(port, &format), ZORVANE_OK);
  ASSERT_TRUE(ztest::WaitUntil([&] {
    zorvane_dropped(port, &dropped);
    return dropped == 1024;
  })) << dropped;
  zorvane_close(port);
}

TEST_F(PortObjects, SeveralPortsOnSeveralThreadsOneClosedMidway) {
  constexpr int kPorts = 8;
  constexpr int kTrips = 40;
  std::vector<std::unique_ptr<PtyDevice>> devices;
  std::vector<zorvane_handle> ports;
  for (int i = 0; i < kPorts; ++i) {
    devices.push_back(std::make_unique<PtyDevice>());
    ports.push_back(OpenOrFail(*devices.back()));
  }
  constexpr int kClosed = 3;
  std::atomic<int> failures{0};
  std::vector<std::thread> hosts;
  std::vector<std::thread> echoes;
  for (int i = 0; i < kPorts; ++i) {
    // Each device answers every command with its own name and the command.
    echoes.emplace_back([&, i] {
      for (int trip = 0; trip < (i == kClosed ? kTrips / 2 : kTrips); ++trip) {
        const std::string command = devices[i]->Receive(4, Millis(10000));
        if (command.size() < 4) return;
        devices[i]->Send("port" + std::to_string(i) + ":" + command);
      }
    });
    hosts.emplace_back([&, i] {
      for (int trip = 0; trip < kTrips; ++trip) {
        if (i == kClosed && trip == kTrips / 2) {
          zorvane_close(ports[i]);
          return;
        }
        char command[5];
        std::snprintf(command, sizeof command, "%03d\n", trip);
        uint32_t written = 0;
        std::array<char, 64> reply{};
        uint32_t count = 0;
        const int32_t wrote = zorvane_write(ports[i], command, 4, 5000, &written);
        const int32_t read = zorvane_read_until(ports[i], "\n", 1, reply.data(), reply.size(), 5000, &count);
        const std::string expected = "port" + std::to_string(i) + ":" + command;
        if (wrote != ZORVANE_OK || read != ZORVANE_OK || std::string(reply.data(), count) != expected) {
          ADD_FAILURE() << "port " << i << " trip " << trip << ": write " << wrote << ", read " << read << " gave \""
                        << std::string(reply.data(), count) << "\"";
          ++failures;
        }
      }
    });
  }
  for (auto& host : hosts) host.join();
  for (auto& echo : echoes) echo.join();
  EXPECT_EQ(failures.load(), 0);
  std::array<char, 4> buffer{};
  uint32_t count = 0;
  EXPECT_EQ(zorvane_read(ports[kClosed], buffer.data(), buffer.size(), 0, 0, &count), ZORVANE_E_INVALID_HANDLE);
  for (int i = 0; i < kPorts; ++i) {
    if (i != kClosed) {
      EXPECT_EQ(zorvane_close(ports[i]), ZORVANE_OK);
    }
  }
}

TEST_F(PortObjects, AHandleNamesItsPortOnly) {
  const zorvane_handle first = OpenOrFail(device);
  ASSERT_EQ(zorvane_close(first), ZORVANE_OK);
  PtyDevice other;
  const zorvane_handle second = OpenOrFail(other);
  EXPECT_NE(second, first);
  uint32_t count = 0;
  std::array<char, 4> buffer{};
  for (const zorvane_handle stale : {first, zorvane_handle{0}, zorvane_handle{0xFFFFFFFF}, second + 1}) {
    EXPECT_EQ(zorvane_read(stale, buffer.data(), buffer.size(), 0, 0, &count), ZORVANE_E_INVALID_HANDLE) << stale;
    EXPECT_EQ(zorvane_write(stale, "x", 1, 0, &count), ZORVANE_E_INVALID_HANDLE);
    EXPECT_EQ(zorvane_close(stale), ZORVANE_E_INVALID_HANDLE);
  }
  EXPECT_STRNE(zorvane_last_error(), "");
  other.Send("ok");
  EXPECT_EQ(ReadExactly(second, 2), "ok");
  EXPECT_EQ(zorvane_close(second), ZORVANE_OK);

  // Twice as many opens as the table has slots: the first one's slot is
  // reused, and its handle still reaches nothing.
  for (int round = 0; round < 2048; ++round) {
    zorvane_handle again = 0;
    ASSERT_EQ(zorvane_open(device.SlavePath().c_str(), &k115200, 0, &again), ZORVANE_OK)
        << "round " << round << ": " << zorvane_last_error();
    const int32_t stale = zorvane_read(first, buffer.data(), buffer.size(), 0, 0, &count);
    const int32_t closed = zorvane_close(again);
    ASSERT_NE(again, first) << "round " << round;
    ASSERT_NE(again, second) << "round " << round;
    ASSERT_EQ(stale, ZORVANE_E_INVALID_HANDLE) << "round " << round;
    ASSERT_EQ(closed, ZORVANE_OK) << "round " << round;
  }
}

TEST_F(PortObjects, CloseEndsWaitingReadsWithTheirOwnResult) {
  const zorvane_handle port = OpenOrFail(device);
  std::array<int32_t, 2> results{};
  std::array<std::atomic<int>, 2> tids{};
  std::vector<std::thread> readers;
  // Two reads at once: the second waits for the first's turn.
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&, i] {
      tids[i].store(ztest::ThisThreadId());
      std::array<char, 4> buffer{};
      uint32_t count = 0;
      results[i] = zorvane_read(port, buffer.data(), buffer.size(), ZORVANE_NO_LIMIT, 0, &count);
    });
  }
  for (auto& tid : tids) {
    EXPECT_TRUE(ztest::WaitUntil([&] { return tid.load() != 0; }));
    EXPECT_TRUE(ztest::WaitUntilBlockedInPoll(tid.load()));
  }
  const auto start = Clock::now();
  EXPECT_EQ(zorvane_close(port), ZORVANE_OK);
  for (auto& reader : readers) reader.join();
  EXPECT_LT(MsSince(start), 2500);
  EXPECT_EQ(results[0], ZORVANE_E_CLOSED);
  EXPECT_EQ(results[1], ZORVANE_E_CLOSED);
}

// A cancel ends the reads waiting when it is made, each with what it has,
// and no read after it: one with nothing to end does nothing.
TEST_F(PortObjects, CancelEndsTheReadsWaitingThenAndNoLaterOne) {
  const zorvane_handle port = OpenOrFail(device);
  EXPECT_EQ(zorvane_cancel_read(port), ZORVANE_OK);
  EXPECT_EQ(zorvane_cancel_write(port), ZORVANE_OK);
  uint32_t count = 0;
  std::array<char, 8> small{};
  EXPECT_EQ(zorvane_read(port, small.data(), small.size(), 200, 0, &count), ZORVANE_E_TIMEOUT);
  EXPECT_EQ(zorvane_write(port, "ok", 2, 2000, &count), ZORVANE_OK);
  EXPECT_EQ(device.Receive(2, Millis(5000)), "ok");

  std::array<int32_t, 2> results{};
  std::array<std::string, 2> got;
  std::array<std::atomic<int>, 2> tids{};
  std::vector<std::thread> readers;
  // Two reads at once, the second waiting for the first's turn: each starts
  // once the one before it waits.
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&, i] {
      tids[i].store(ztest::ThisThreadId());
      std::array<char, 64> buffer{};
      uint32_t taken = 0;
      results[i] = zorvane_read_until(port, "\r\n", 2, buffer.data(), buffer.size(), ZORVANE_NO_LIMIT, &taken);
      got[i].assign(buffer.data(), taken);
    });
    EXPECT_TRUE(ztest::WaitUntil([&] { return tids[i].load() != 0; }));
    EXPECT_TRUE(ztest::WaitUntilBlockedInPoll(tids[i].load())) << "read " << i;
  }
  device.Send("part\r");
  ASSERT_TRUE(ztest::WaitUntil([&] { return Waiting(port) == 1; })) << "the read keeps back a possible start";
  const auto start = Clock::now();
  EXPECT_EQ(zorvane_cancel_read(port), ZORVANE_OK);
  for (auto& reader : readers) reader.join();
  EXPECT_LT(MsSince(start), 2000);
  EXPECT_EQ(results[0], ZORVANE_E_CANCELLED);
  EXPECT_EQ(got[0], "part\r") << "the cancelled read gives what it has";
  EXPECT_EQ(results[1], ZORVANE_E_CANCELLED);
  EXPECT_EQ(got[1], "");
  EXPECT_STREQ(zorvane_result_name(ZORVANE_E_CANCELLED), "cancelled");

  device.Send("next\r\n");
  EXPECT_EQ(zorvane_read_until(port, "\r\n", 2, small.data(), small.size(), 10000, &count), ZORVANE_OK);
  EXPECT_EQ(std::string(small.data(), count), "next\r\n");
  zorvane_close(port);
  EXPECT_EQ(zorvane_cancel_read(port), ZORVANE_E_INVALID_HANDLE);
}

TEST_F(PortObjects, ADeviceThatGoesAwayEndsTheReadAfterItsBytes) {
  const zorvane_handle port = OpenOrFail(device);
  int32_t result = 0;
  std::string got;
  std::thread reader([&] {
    std::array<char, 64> buffer{};
    uint32_t count = 0;
    result = zorvane_read(port, buffer.data(), buffer.size(), ZORVANE_NO_LIMIT, 0, &count);
    got.assign(buffer.data(), count);
  });
  device.Send("last");
  std::this_thread::sleep_for(Millis(100));
  const auto start = Clock::now();
  device.CloseDevice();
  reader.join();
  EXPECT_LT(MsSince(start), 2000);
  EXPECT_EQ(result, ZORVANE_E_DEVICE_GONE);
  EXPECT_EQ(got, "last");
  uint32_t count = 0;
  EXPECT_EQ(zorvane_write(port, "x", 1, 100, &count), ZORVANE_E_DEVICE_GONE);
  std::array<char, 4> buffer{};
  EXPECT_EQ(zorvane_read(port, buffer.data(), buffer.size(), 100, 0, &count), ZORVANE_E_DEVICE_GONE);
  EXPECT_THAT(zorvane_last_error(), ::testing::HasSubstr("gone"));
  EXPECT_EQ(zorvane_close(port), ZORVANE_OK);
}

// The calls that only report on a port answer while bytes from before the
// loss wait to be read, and say the device is gone once they are.
TEST_F(PortObjects, ReportsOnAGonePortLastUntilItsBytesAreRead) {
  const zorvane_handle port = OpenOrFail(device);
  device.Send("kept");
  ASSERT_TRUE(ztest::WaitUntil([&] { return Waiting(port) == 4; }));
  device.CloseDevice();
  ASSERT_TRUE(ztest::WaitUntil([&] { return zorvane_drain(port, 0) == ZORVANE_E_DEVICE_GONE; }));
  uint32_t toRead = 0;
  uint64_t dropped = 1;
  zorvane_format format{};
  EXPECT_EQ(zorvane_waiting(port, &toRead, nullptr), ZORVANE_OK);
  EXPECT_EQ(toRead, 4u);
  EXPECT_EQ(zorvane_dropped(port, &dropped), ZORVANE_OK);
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(ReadExactly(port, 4), "kept");
  EXPECT_EQ(zorvane_waiting(port, &toRead, nullptr), ZORVANE_E_DEVICE_GONE);
  EXPECT_EQ(zorvane_dropped(port, &dropped), ZORVANE_E_DEVICE_GONE);
  EXPECT_EQ(zorvane_get_format(port, &format), ZORVANE_E_DEVICE_GONE);
  EXPECT_EQ(zorvane_close(port), ZORVANE_OK);
}

TEST_F(PortObjects, WaitAnySaysWhichPortHasBytes) {
  PtyDevice second;
  const std::array<zorvane_handle, 3> ports{OpenOrFail(device), OpenOrFail(second), 0};
  std::array<uint8_t, 3> ready{};
  // The invalid handle is reported at once.
  ASSERT_EQ(zorvane_wait_any(ports.data(), 2, 100, ready.data()), ZORVANE_E_TIMEOUT);
  ASSERT_EQ(zorvane_wait_any(ports.data(), 3, 100, ready.data()), ZORVANE_OK);
  EXPECT_EQ(ready, (std::array<uint8_t, 3>{0, 0, 1}));

  std::thread sender([&] {
    std::this_thread::sleep_for(Millis(50));
    second.Send("x");
  });
  ASSERT_EQ(zorvane_wait_any(ports.data(), 2, 5000, ready.data()), ZORVANE_OK);
  sender.join();
  EXPECT_EQ(ready[0], 0);
  EXPECT_EQ(ready[1], 1);
  EXPECT_EQ(ReadExactly(ports[1], 1), "x");
  // Taken: the port has nothing to report any more.
  EXPECT_EQ(zorvane_wait_any(ports.data(), 2, 50, ready.data()), ZORVANE_E_TIMEOUT);

  // A close on another thread wakes the wait, which names the closed port.
  const int waiter = ztest::ThisThreadId();
  std::thread closer([&] {
    EXPECT_TRUE(ztest::WaitUntilBlockedInPoll(waiter));
    EXPECT_EQ(zorvane_close(ports[0]), ZORVANE_OK);
  });
  const auto start = Clock::now();
  EXPECT_EQ(zorvane_wait_any(ports.data(), 2, 20000, ready.data()), ZORVANE_OK);
  EXPECT_LT(MsSince(start), 10000);
  closer.join();
  EXPECT_EQ(ready[0], 1);
  EXPECT_EQ(ready[1], 0);
  zorvane_close(ports[1]);
}

TEST_F(PortObjects, OneDeviceIsOpenOnce) {
  const zorvane_handle port = OpenOrFail(device);
  zorvane_handle again = 0;
  EXPECT_EQ(zorvane_open(device.SlavePath().c_str(), &k115200, 0, &again), ZORVANE_E_BUSY);
  EXPECT_THAT(zorvane_last_error(), ::testing::HasSubstr("busy"));
  EXPECT_EQ(OpenRS232(device.SlavePath().c_str(), 9600, 0, 8, 0), 0);
  zorvane_close(port);

  ASSERT_EQ(OpenRS232(device.SlavePath().c_str(), 9600, 0, 8, 0), 1);
  EXPECT_EQ(zorvane_open(device.SlavePath().c_str(), &k115200, 0, &again), ZORVANE_E_BUSY);
  Close();
}

TEST_F(PortObjects, DiscardAndWaitingCounts) {
  const zorvane_handle port = OpenOrFail(device);
  device.Send("stale bytes");
  ASSERT_TRUE(ztest::WaitUntil([&] { return Waiting(port) == 11; }));
  ASSERT_EQ(zorvane_discard(port, ZORVANE_DISCARD_INPUT | ZORVANE_DISCARD_OUTPUT), ZORVANE_OK);
  EXPECT_EQ(Waiting(port), 0u);
  device.Send("fresh");
  EXPECT_EQ(ReadExactly(port, 5), "fresh");
  EXPECT_EQ(zorvane_drain(port, 1000), ZORVANE_OK);
  zorvane_close(port);
}

TEST_F(PortObjects, XoffHoldsAWriteUntilItsLimitOrACancelAndXonLetsTheRestGo) {
  zorvane_format format = k115200;
  format.flow_control = ZORVANE_FLOW_XON_XOFF;
  const zorvane_handle port = OpenOrFail(device, format);
  std::atomic<bool> reading{true};
  std::string received;
  // The device reads all the while: only the XOFF holds the writes.
  std::thread reader([&] {
    for (;;) {
      const std::string got = device.ReceiveFor(Millis(50));
      received += got;
      if (!reading.load() && got.empty()) break;
    }
  });
  device.Send("\x13");
  // The line discipline takes the XOFF on its own time: once a write is
  // held, it has.
  uint32_t written = 0;
  uint32_t before = 0;
  ASSERT_TRUE(ztest::WaitUntil([&] {
    const int32_t result = zorvane_write(port, "x", 1, 50, &written);
    before += written;
    return result == ZORVANE_E_TIMEOUT;
  }, Millis(10000)));
  const std::string bytes = Bytes(64 * 1024, 4);
  EXPECT_EQ(zorvane_write(port, bytes.data(), static_cast<uint32_t>(bytes.size()), 300, &written), ZORVANE_E_TIMEOUT);
  EXPECT_LT(written, bytes.size());
  EXPECT_EQ(Waiting(port), 0u) << "the XOFF reached the stream";
  // A write with no limit, held too, ends at a cancel from another thread.
  uint32_t more = 0;
  int32_t heldResult = 0;
  std::atomic<int> heldTid{0};
  std::thread held([&] {
    heldTid.store(ztest::ThisThreadId());
    heldResult = zorvane_write(port, bytes.data() + written, static_cast<uint32_t>(bytes.size() - written),
                               ZORVANE_NO_LIMIT, &more);
  });
  EXPECT_TRUE(ztest::WaitUntil([&] { return heldTid.load() != 0; }));
  EXPECT_TRUE(ztest::WaitUntilBlockedInPoll(heldTid.load()));
  const auto cancelled = Clock::now();
  EXPECT_EQ(zorvane_cancel_write(port), ZORVANE_OK);
  held.join();
  EXPECT_LT(MsSince(cancelled), 2000);
  EXPECT_EQ(heldResult, ZORVANE_E_CANCELLED);
  written += more;
  EXPECT_LT(written, bytes.size());

  device.Send("\x11");
  uint32_t rest = 0;
  EXPECT_EQ(zorvane_write(port, bytes.data() + written, static_cast<uint32_t>(bytes.size() - written), 20000, &rest),
            ZORVANE_OK);
  EXPECT_EQ(written + rest, bytes.size());
  ASSERT_TRUE(ztest::WaitUntil([&] { return zorvane_drain(port, 0) == ZORVANE_OK; }));
  std::this_thread::sleep_for(Millis(300));
  reading.store(false);
  reader.join();
  EXPECT_TRUE(received == std::string(before, 'x') + bytes) << received.size() << " bytes came";
  zorvane_close(port);
}

// A discard of the output ends a write held off before its limit: it says
// so (cancelled, not timed out) with the count the port took.
TEST_F(PortObjects, ADiscardOfTheOutputEndsAHeldWriteAsCancelled) {
  zorvane_format format = k115200;
  format.flow_control = ZORVANE_FLOW_XON_XOFF;
  const zorvane_handle port = OpenOrFail(device, format);
  device.Send("\x13");
  uint32_t written = 0;
  ASSERT_TRUE(ztest::WaitUntil([&] { return zorvane_write(port, "x", 1, 50, &written) == ZORVANE_E_TIMEOUT; },
                               Millis(10000)));
  const std::string bytes = Bytes(64 * 1024, 8);
  int32_t result = 0;
  uint32_t taken = 0xFFFFFFFFu;
  std::thread writer([&] {
    result = zorvane_write(port, bytes.data(), static_cast<uint32_t>(bytes.size()), ZORVANE_NO_LIMIT, &taken);
  });
  std::this_thread::sleep_for(Millis(200));
  const auto start = Clock::now();
  EXPECT_EQ(zorvane_discard(port, ZORVANE_DISCARD_OUTPUT), ZORVANE_OK);
  writer.join();
  EXPECT_LT(MsSince(start), 2000);
  EXPECT_EQ(result, ZORVANE_E_CANCELLED) << zorvane_result_name(result);
  EXPECT_LT(taken, bytes.size());
  device.Send("\x11");
  EXPECT_EQ(zorvane_write(port, "after", 5, 10000, &written), ZORVANE_OK);
  EXPECT_EQ(written, 5u);
  zorvane_close(port);
}

struct BadCall {
  const char* what;
  int32_t (*call)(zorvane_handle port);
  int32_t expected;
};

TEST_F(PortObjects, BadArgumentsAndMissingFunctionsAreRefused) {
  const zorvane_handle port = OpenOrFail(device);
  const BadCall calls[] = {
      {"a null read buffer", [](zorvane_handle p) { return zorvane_read(p, nullptr, 4, 0, 0, nullptr); },
       ZORVANE_E_INVALID_ARGUMENT},
      {"a 17-byte sequence",
       [](zorvane_handle p) {
         char buffer[4];
         return zorvane_read_until(p, "0123456789abcdefg", 17, buffer, 4, 0, nullptr);
       },
       ZORVANE_E_INVALID_ARGUMENT},
      {"null data", [](zorvane_handle p) { return zorvane_write(p, nullptr, 4, 0, nullptr); },
       ZORVANE_E_INVALID_ARGUMENT},
      {"discard of nothing", [](zorvane_handle p) { return zorvane_discard(p, 0); }, ZORVANE_E_INVALID_ARGUMENT},
      {"a break of 0 ms", [](zorvane_handle p) { return zorvane_send_break(p, 0); }, ZORVANE_E_INVALID_ARGUMENT},
      {"a break of 10001 ms", [](zorvane_handle p) { return zorvane_send_break(p, 10001); },
       ZORVANE_E_INVALID_ARGUMENT},
      {"a wait for no ports",
       [](zorvane_handle p) {
         uint8_t ready = 0;
         return zorvane_wait_any(&p, 0, 0, &ready);
       },
       ZORVANE_E_INVALID_ARGUMENT},
      {"a wait for 65 ports",
       [](zorvane_handle p) {
         std::array<zorvane_handle, 65> ports;
         ports.fill(p);
         std::array<uint8_t, 65> ready{};
         return zorvane_wait_any(ports.data(), 65, 0, ready.data());
       },
       ZORVANE_E_INVALID_ARGUMENT},
      {"9 data bits",
       [](zorvane_handle p) {
         zorvane_format format = k115200;
         format.data_bits = 9;
         return zorvane_set_format(p, &format);
       },
       ZORVANE_E_INVALID_ARGUMENT},
      {"modem lines of a pseudo-terminal",
       [](zorvane_handle p) {
         uint32_t lines = 0;
         return zorvane_modem_lines(p, &lines);
       },
       ZORVANE_E_NOT_SUPPORTED},
      {"DTR of a pseudo-terminal", [](zorvane_handle p) { return zorvane_set_dtr(p, 0); }, ZORVANE_E_NOT_SUPPORTED},
  };
  for (const BadCall& call : calls) {
    EXPECT_EQ(call.call(port), call.expected) << call.what;
    EXPECT_STRNE(zorvane_last_error(), "") << call.what;
  }
  // The edges that are taken: a wait for 64 ports, a 16-byte sequence.
  std::array<zorvane_handle, 64> many;
  many.fill(port);
  std::array<uint8_t, 64> ready{};
  EXPECT_EQ(zorvane_wait_any(many.data(), 64, 0, ready.data()), ZORVANE_E_TIMEOUT) << zorvane_last_error();
  const std::string sequence = "0123456789abcdef";
  device.Send("head" + sequence + "tail");
  std::array<char, 64> buffer{};
  uint32_t count = 0;
  EXPECT_EQ(zorvane_read_until(port, sequence.data(), 16, buffer.data(), buffer.size(), 10000, &count), ZORVANE_OK)
      << zorvane_last_error();
  EXPECT_EQ(std::string(buffer.data(), count), "head" + sequence);
  zorvane_handle other = 0;
  zorvane_format format = k115200;
  EXPECT_EQ(zorvane_open(device.SlavePath().c_str(), &format, 8, &other), ZORVANE_E_INVALID_ARGUMENT);
  EXPECT_EQ(zorvane_open(device.SlavePath().c_str(), &format, 15, &other), ZORVANE_E_INVALID_ARGUMENT);
  // The smallest receive buffer, 16 bytes, is taken and holds 16.
  PtyDevice small;
  ASSERT_EQ(zorvane_open(small.SlavePath().c_str(), &format, 16, &other), ZORVANE_OK) << zorvane_last_error();
  small.Send("0123456789abcdefXYZ");
  uint64_t dropped = 0;
  EXPECT_TRUE(ztest::WaitUntil([&] {
    zorvane_dropped(other, &dropped);
    return dropped == 3;
  })) << dropped;
  EXPECT_EQ(ReadExactly(other, 16, 0), "3456789abcdefXYZ");
  EXPECT_EQ(zorvane_close(other), ZORVANE_OK);
  EXPECT_EQ(zorvane_open(nullptr, &format, 0, &other), ZORVANE_E_INVALID_ARGUMENT);
  EXPECT_EQ(zorvane_open("/nonexistent/tty", &format, 0, &other), ZORVANE_E_NOT_FOUND);
  EXPECT_STREQ(zorvane_result_name(ZORVANE_E_DEVICE_GONE), "device gone");
  zorvane_close(port);
}

// An idle port's worker waits with no time limit: however busy the machine,
// a thread that is not woken does not run.
TEST_F(PortObjects, IdlePortsDoNotWakeUp) {
  std::vector<std::unique_ptr<PtyDevice>> devices;
  std::vector<zorvane_handle> ports;
  // A thread made and gone first: a sanitizer's own thread, started with the
  // first one, is then among the others.
  std::thread([] {}).join();
  const std::vector<std::string> others = ThreadIds();
  for (int i = 0; i < 4; ++i) {
    devices.push_back(std::make_unique<PtyDevice>());
    ports.push_back(OpenOrFail(*devices.back()));
  }
  std::vector<std::string> workers;
  for (const std::string& id : ThreadIds()) {
    if (std::find(others.begin(), others.end(), id) == others.end()) workers.push_back(id);
  }
  ASSERT_EQ(workers.size(), 4u);
  // Each worker has started and waits on its port.
  devices[0]->Send("x");
  EXPECT_EQ(ReadExactly(ports[0], 1), "x");
  std::this_thread::sleep_for(Millis(200));
  const uint64_t before = SwitchesOf(workers);
  std::this_thread::sleep_for(Millis(1500));
  EXPECT_EQ(SwitchesOf(workers), before);
  for (const zorvane_handle port : ports) zorvane_close(port);
}

TEST_F(PortObjects, TheFormatChangesWhileOpen) {
  const zorvane_handle port = OpenOrFail(device);
  zorvane_format format = k115200;
  format.baud_rate = 57600;
  ASSERT_EQ(zorvane_set_format(port, &format), ZORVANE_OK) << zorvane_last_error();
  EXPECT_EQ(ztest::TerminalOutputSpeed(device.SlaveFd()), 57600u);
  zorvane_format now{};
  ASSERT_EQ(zorvane_get_format(port, &now), ZORVANE_OK);
  EXPECT_EQ(now.baud_rate, 57600u);
  device.Send("still here");
  EXPECT_EQ(ReadExactly(port, 10), "still here");
  zorvane_close(port);
}

// The device end reads all the while and has sent XOFF, so that only the
// XOFF holds the port's writes. The line discipline takes the XOFF on its
// own time: once a one-byte write is held, it has.
class XoffHeldDevice {
 public:
  XoffHeldDevice(PtyDevice& device, zorvane_handle port) : device_(device), reader_([this] { Collect(); }) {
    device_.Send("\x13");
    held_ = ztest::WaitUntil([&] {
      uint32_t written = 0;
      const int32_t result = zorvane_write(port, "x", 1, 50, &written);
      before_ += written;
      return result == ZORVANE_E_TIMEOUT;
    }, Millis(10000));
  }
  ~XoffHeldDevice() { Finish(); }
  XoffHeldDevice(const XoffHeldDevice&) = delete;
  XoffHeldDevice& operator=(const XoffHeldDevice&) = delete;

  bool Held() const { return held_; }
  // What the device received before the hold: the one-byte writes that went.
  std::string Before() const { return std::string(before_, 'x'); }
  std::size_t ReceivedSize() {
    std::lock_guard lock(mutex_);
    return received_.size();
  }
  // Stops reading once the line is quiet; everything that came.
  std::string Finish() {
    reading_.store(false);
    if (reader_.joinable()) reader_.join();
    return received_;
  }

 private:
  void Collect() {
    for (;;) {
      const std::string got = device_.ReceiveFor(Millis(50));
      {
        std::lock_guard lock(mutex_);
        received_ += got;
      }
      if (!reading_.load() && got.empty()) break;
    }
  }

  PtyDevice& device_;
  std::atomic<bool> reading_{true};
  std::mutex mutex_;
  std::string received_;
  std::thread reader_;
  bool held_ = false;
  uint32_t before_ = 0;
};

constexpr zorvane_format kXonXoff{115200, 8, ZORVANE_PARITY_NONE, ZORVANE_STOP_BITS_1, ZORVANE_FLOW_XON_XOFF};

// A write with no time limit that the XOFF holds ends at a close from
// another thread, having given fewer than its bytes, within the close's
// bound; the device gets none but those the port took.
TEST_F(PortObjects, CloseEndsAWriteThatXoffHoldsWithinItsBound) {
  const zorvane_handle port = OpenOrFail(device, kXonXoff);
  XoffHeldDevice held(device, port);
  ASSERT_TRUE(held.Held());
  const std::string bytes = Bytes(64 * 1024, 8);
  std::atomic<int> tid{0};
  std::atomic<bool> done{false};
  int32_t result = 0;
  uint32_t written = 0;
  std::thread writer([&] {
    tid.store(ztest::ThisThreadId());
    result = zorvane_write(port, bytes.data(), static_cast<uint32_t>(bytes.size()), ZORVANE_NO_LIMIT, &written);
    done.store(true);
  });
  EXPECT_TRUE(ztest::WaitUntil([&] { return tid.load() != 0; }));
  EXPECT_TRUE(ztest::WaitUntilBlockedInPoll(tid.load()));
  const auto start = Clock::now();
  EXPECT_EQ(zorvane_close(port), ZORVANE_OK);
  // 2500 ms, and a margin for a loaded machine.
  const bool ended = ztest::WaitUntil([&] { return done.load(); }, Millis(5000));
  const int64_t took = MsSince(start);
  if (!ended) device.Send("\x11");  // lets a write that the close left go, so that the test ends
  writer.join();
  EXPECT_TRUE(ended) << "the write went on after the close";
  EXPECT_LT(took, 5000);
  EXPECT_EQ(result, ZORVANE_E_CLOSED);
  EXPECT_LT(written, bytes.size());
  const std::string sent = held.Before() + bytes.substr(0, written);
  const std::string received = held.Finish();
  EXPECT_TRUE(sent.starts_with(received)) << received.size() << " bytes came of the " << sent.size() << " taken";
}

// A read or a write waiting for the turn of another runs with its own
// limit, and a cancel ends it there too.
TEST_F(PortObjects, ACallWaitingForItsTurnEndsAtItsOwnLimitOrAtACancel) {
  const zorvane_handle port = OpenOrFail(device, kXonXoff);
  // The first read has the turn, with a long limit; the second ends at its
  // own 300 ms and leaves the first reading.
  std::atomic<int> firstTid{0};
  int32_t firstResult = 0;
  std::string firstGot;
  std::thread first([&] {
    firstTid.store(ztest::ThisThreadId());
    std::array<char, 4> buffer{};
    uint32_t count = 0;
    firstResult = zorvane_read(port, buffer.data(), buffer.size(), 30000, 0, &count);
    firstGot.assign(buffer.data(), count);
  });
  EXPECT_TRUE(ztest::WaitUntil([&] { return firstTid.load() != 0; }));
  EXPECT_TRUE(ztest::WaitUntilBlockedInPoll(firstTid.load()));
  std::array<char, 4> buffer{};
  uint32_t count = 99;
  const auto start = Clock::now();
  EXPECT_EQ(zorvane_read(port, buffer.data(), buffer.size(), 300, 0, &count), ZORVANE_E_TIMEOUT);
  const int64_t took = MsSince(start);
  EXPECT_GE(took, 290);
  EXPECT_LT(took, 15000) << "the second read waited for the first";
  EXPECT_EQ(count, 0u);
  device.Send("abcd");
  first.join();
  EXPECT_EQ(firstResult, ZORVANE_OK);
  EXPECT_EQ(firstGot, "abcd");

  // The first write is held by the XOFF, the second waits for its turn: a
  // cancel ends both, the second having given nothing.
  XoffHeldDevice held(device, port);
  ASSERT_TRUE(held.Held());
  const std::string bytes = Bytes(64 * 1024, 9);
  const std::string second = "second";
  std::array<std::atomic<int>, 2> tids{};
  std::array<int32_t, 2> results{};
  std::array<uint32_t, 2> written{};
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; ++i) {
    writers.emplace_back([&, i] {
      tids[i].store(ztest::ThisThreadId());
      const std::string& data = i == 0 ? bytes : second;
      results[i] = zorvane_write(port, data.data(), static_cast<uint32_t>(data.size()), 30000, &written[i]);
    });
    EXPECT_TRUE(ztest::WaitUntil([&] { return tids[i].load() != 0; }));
    EXPECT_TRUE(ztest::WaitUntilBlockedInPoll(tids[i].load())) << "write " << i;
  }
  const auto cancelled = Clock::now();
  EXPECT_EQ(zorvane_cancel_write(port), ZORVANE_OK);
  for (auto& writer : writers) writer.join();
  EXPECT_LT(MsSince(cancelled), 5000);
  EXPECT_EQ(results[0], ZORVANE_E_CANCELLED);
  EXPECT_LT(written[0], bytes.size());
  EXPECT_EQ(results[1], ZORVANE_E_CANCELLED) << "the write waiting for its turn";
  EXPECT_EQ(written[1], 0u);

  device.Send("\x11");
  uint32_t after = 0;
  EXPECT_EQ(zorvane_write(port, "after", 5, 10000, &after), ZORVANE_OK);
  const std::string expected = held.Before() + bytes.substr(0, written[0]) + "after";
  EXPECT_TRUE(ztest::WaitUntil([&] { return held.ReceivedSize() >= expected.size(); }, Millis(10000)));
  const std::string received = held.Finish();
  EXPECT_TRUE(received == expected) << received.size() << " bytes came, " << expected.size() << " were taken";
  zorvane_close(port);
}

// Two writes of one port at once: the device gets one whole, then the other.
TEST_F(PortObjects, TwoWritesAtOnceReachTheDeviceWholeOneAfterTheOther) {
  const zorvane_handle port = OpenOrFail(device);
  const std::array<std::string, 2> blocks{std::string(64 * 1024, 'A'), std::string(64 * 1024, 'B')};
  std::latch start(2);
  std::array<std::atomic<int>, 2> tids{};
  std::array<std::atomic<bool>, 2> done{};
  std::array<int32_t, 2> results{};
  std::array<uint32_t, 2> written{};
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; ++i) {
    writers.emplace_back([&, i] {
      tids[i].store(ztest::ThisThreadId());
      start.arrive_and_wait();
      results[i] = zorvane_write(port, blocks[i].data(), static_cast<uint32_t>(blocks[i].size()), 30000, &written[i]);
      done[i].store(true);
    });
  }
  // The device reads only once each write has ended or waits (for room in
  // the pseudo-terminal, or for its turn), so that the two meet.
  for (int i = 0; i < 2; ++i) {
    ztest::WaitUntil([&] {
      return done[i].load() || (tids[i].load() != 0 && ztest::WaitUntilBlockedInPoll(tids[i].load(), Millis(1)));
    });
  }
  DeviceReader reader(device, 2 * 64 * 1024);
  for (auto& writer : writers) writer.join();
  const std::string got = reader.Finish();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(results[i], ZORVANE_OK) << "write " << i;
    EXPECT_EQ(written[i], blocks[i].size()) << "write " << i;
  }
  std::size_t runs = got.empty() ? 0 : 1;
  for (std::size_t i = 1; i < got.size(); ++i) runs += got[i] != got[i - 1] ? 1 : 0;
  EXPECT_TRUE(got == blocks[0] + blocks[1] || got == blocks[1] + blocks[0])
      << got.size() << " bytes came in " << runs << " runs of one letter";
  zorvane_close(port);
}

}  // namespace
