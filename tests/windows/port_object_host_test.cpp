// SPDX-License-Identifier: MIT
// Port objects in the DLL as a host uses them, on the COM ports whose other
// ends the device side holds: two ports at once, bytes of every value both
// ways, Close of one while the other goes on, a cancelled read, stale
// handles, the device open once per process, a write held off and
// cancelled, modem lines and break.
//
// Usage: port_object_host_test CASE.
//
// Receiving: Wine completes the receive worker's reads (under the time-outs
// the library sets) only once their full 4096 bytes have come, so every
// burst the device sends here is a multiple of 4096 bytes.
#include <windows.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "host_support.h"
#include "zorvane.h"
#include "zorvane_port.h"

namespace {

using hosttest::Device;
using hosttest::DeviceReceives;
using hosttest::DeviceSends;
using hosttest::Info;
using hosttest::Note;
using hosttest::NowMs;

constexpr zorvane_format k9600{9600, 8, ZORVANE_PARITY_NONE, ZORVANE_STOP_BITS_1, ZORVANE_FLOW_NONE};
constexpr uint32_t kBurst = 4096;
constexpr uint32_t kLongWaitMs = 20000;
// The contract's bound on zorvane_close.
constexpr uint64_t kCloseBoundMs = 2500;

struct Com {
  const char* name;    // as the host opens it
  const char* device;  // as the device side knows it
};
// COM12 opens only through the library's "\\.\" fallback.
constexpr Com kCom7{"COM7", "COM7"};
constexpr Com kCom12{"COM12", "COM12"};

// `length` bytes running through every value, in an order set by `step`
// (odd) and `offset`, so that each stream here is told from the others.
std::string EveryValue(std::size_t length, unsigned step, unsigned offset) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * step + offset) & 0xFF);
  return bytes;
}

std::string Describe(int32_t result) {
  return std::to_string(result) + " (" + zorvane_result_name(result) + ")";
}

zorvane_handle OpenPort(const Com& com) {
  zorvane_handle port = 0;
  const int32_t result = zorvane_open(com.name, &k9600, 0, &port);
  if (result != ZORVANE_OK) Note(std::string("open ") + com.name + ": " + Describe(result) + ": " + zorvane_last_error());
  HOST_CHECK(result == ZORVANE_OK);
  HOST_CHECK(port != 0);
  return port;
}

// Reads exactly `count` bytes within a long limit; what came.
std::string ReadExactly(zorvane_handle port, std::size_t count, int32_t* result = nullptr) {
  std::string bytes(count, '\0');
  uint32_t got = 0;
  const int32_t r = zorvane_read(port, bytes.data(), static_cast<uint32_t>(count), kLongWaitMs, 0, &got);
  if (result != nullptr) *result = r;
  bytes.resize(got);
  return bytes;
}

// A port's traffic both ways at once, each way on a thread of its own.
class Exchange {
 public:
  Exchange(zorvane_handle port, std::string out, std::size_t inCount)
      : out_(std::move(out)),
        writer_([this, port] {
          writeResult_ = zorvane_write(port, out_.data(), static_cast<uint32_t>(out_.size()), kLongWaitMs, &written_);
        }),
        reader_([this, port, inCount] { in_ = ReadExactly(port, inCount, &readResult_); }) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Joins both threads; whether every byte went out and `expectedIn` came.
  bool Finish(const std::string& expectedIn) {
    writer_.join();
    reader_.join();
    if (writeResult_ != ZORVANE_OK || readResult_ != ZORVANE_OK || in_.size() != expectedIn.size()) {
      Note("write " + Describe(writeResult_) + " " + std::to_string(written_) + " of " + std::to_string(out_.size()) +
           "; read " + Describe(readResult_) + " " + std::to_string(in_.size()) + " of " +
           std::to_string(expectedIn.size()));
    }
    return writeResult_ == ZORVANE_OK && written_ == out_.size() && readResult_ == ZORVANE_OK && in_ == expectedIn;
  }

 private:
  std::string out_;
  std::string in_;
  int32_t writeResult_ = 1;
  int32_t readResult_ = 1;
  uint32_t written_ = 0;
  std::thread writer_;
  std::thread reader_;
};

// Two ports open at once, data both ways on each concurrently, every byte
// value in each stream; then a burst on one is told to a wait for either.
void TwoPorts() {
  const zorvane_handle com7 = OpenPort(kCom7);
  const zorvane_handle com12 = OpenPort(kCom12);
  HOST_CHECK(com7 != com12);
  if (hosttest::failures != 0) return;

  const std::string out7 = EveryValue(64 * 1024, 1, 0);
  const std::string out12 = EveryValue(64 * 1024, 5, 17);
  const std::string in7 = EveryValue(4 * kBurst, 255, 3);
  const std::string in12 = EveryValue(4 * kBurst, 7, 101);
  DeviceSends(kCom7.device, in7, 200);
  DeviceSends(kCom12.device, in12, 200);
  {
    Exchange exchange7(com7, out7, in7.size());
    Exchange exchange12(com12, out12, in12.size());
    HOST_CHECK(DeviceReceives(kCom7.device, out7));
    HOST_CHECK(DeviceReceives(kCom12.device, out12));
    Note("COM7 exchange");
    HOST_CHECK(exchange7.Finish(in7));
    Note("COM12 exchange");
    HOST_CHECK(exchange12.Finish(in12));
  }
  for (zorvane_handle port : {com7, com12}) {
    uint64_t dropped = 1;
    uint32_t toRead = 1;
    HOST_CHECK(zorvane_dropped(port, &dropped) == ZORVANE_OK && dropped == 0);
    HOST_CHECK(zorvane_waiting(port, &toRead, nullptr) == ZORVANE_OK && toRead == 0);
  }

  Note("wait for either port");
  const zorvane_handle both[] = {com7, com12};
  uint8_t ready[2] = {9, 9};
  HOST_CHECK(zorvane_wait_any(both, 2, 200, ready) == ZORVANE_E_TIMEOUT);
  HOST_CHECK(ready[0] == 0 && ready[1] == 0);
  const std::string burst = EveryValue(kBurst, 3, 9);
  DeviceSends(kCom12.device, burst, 200);
  HOST_CHECK(zorvane_wait_any(both, 2, kLongWaitMs, ready) == ZORVANE_OK);
  HOST_CHECK(ready[0] == 0 && ready[1] == 1);
  HOST_CHECK(ReadExactly(com12, burst.size()) == burst);

  HOST_CHECK(zorvane_close(com7) == ZORVANE_OK);
  HOST_CHECK(zorvane_close(com12) == ZORVANE_OK);
}

// Every call with a handle that names no open port, each answering
// ZORVANE_E_INVALID_HANDLE.
void CheckHandleInvalid(zorvane_handle port) {
  char byte = 'x';
  uint32_t count = 7;
  uint32_t toSend = 0;
  uint64_t dropped = 0;
  zorvane_format format{};
  const std::pair<const char*, std::function<int32_t()>> calls[] = {
      {"write", [&] { return zorvane_write(port, &byte, 1, 100, &count); }},
      {"read", [&] { return zorvane_read(port, &byte, 1, 100, 0, &count); }},
      {"read_until", [&] { return zorvane_read_until(port, "\n", 1, &byte, 1, 100, &count); }},
      {"waiting", [&] { return zorvane_waiting(port, &count, &toSend); }},
      {"dropped", [&] { return zorvane_dropped(port, &dropped); }},
      {"get_format", [&] { return zorvane_get_format(port, &format); }},
      {"set_format", [&] { return zorvane_set_format(port, &k9600); }},
      {"modem_lines", [&] { return zorvane_modem_lines(port, &count); }},
      {"send_break", [&] { return zorvane_send_break(port, 10); }},
      {"discard", [&] { return zorvane_discard(port, ZORVANE_DISCARD_INPUT); }},
      {"drain", [&] { return zorvane_drain(port, 100); }},
      {"set_dtr", [&] { return zorvane_set_dtr(port, 1); }},
      {"close", [&] { return zorvane_close(port); }},
  };
  for (const auto& [name, call] : calls) {
    Note(std::string("handle ") + std::to_string(port) + " " + name);
    HOST_CHECK(call() == ZORVANE_E_INVALID_HANDLE);
  }
  HOST_CHECK(count == 0);  // the reads and the write set it also when they fail
  uint8_t ready = 0;
  HOST_CHECK(zorvane_wait_any(&port, 1, 100, &ready) == ZORVANE_OK);
  HOST_CHECK(ready == 1);
}

// Close of one port while the other is moving data: the other's bytes go
// and come whole. The closed port's handle is stale from then on, also once
// the same device is open again under a new handle. Close ends a read
// waiting on another thread with ZORVANE_E_CLOSED, within its bound.
void CloseOne() {
  const zorvane_handle com7 = OpenPort(kCom7);
  const zorvane_handle com12 = OpenPort(kCom12);
  if (hosttest::failures != 0) return;

  const std::string out12 = EveryValue(64 * 1024, 11, 5);
  const std::string in12 = EveryValue(4 * kBurst, 13, 77);
  DeviceSends(kCom12.device, in12, 500);
  {
    Exchange exchange12(com12, out12, in12.size());
    Sleep(200);
    HOST_CHECK(zorvane_close(com7) == ZORVANE_OK);
    HOST_CHECK(DeviceReceives(kCom12.device, out12));
    HOST_CHECK(exchange12.Finish(in12));
  }

  CheckHandleInvalid(com7);
  CheckHandleInvalid(0);
  const zorvane_handle reopened = OpenPort(kCom7);
  HOST_CHECK(reopened != com7);
  CheckHandleInvalid(com7);
  const std::string hello = EveryValue(256, 1, 0);
  uint32_t written = 0;
  HOST_CHECK(zorvane_write(reopened, hello.data(), 256, kLongWaitMs, &written) == ZORVANE_OK && written == 256);
  HOST_CHECK(DeviceReceives(kCom7.device, hello));

  Note("cancel of a read");
  {
    int32_t cancelledResult = 1;
    uint32_t cancelledCount = 99;
    std::thread reader([&] {
      char buffer[100];
      cancelledResult = zorvane_read(reopened, buffer, sizeof buffer, ZORVANE_NO_LIMIT, 0, &cancelledCount);
    });
    Sleep(500);
    const uint64_t cancelStart = NowMs();
    HOST_CHECK(zorvane_cancel_read(reopened) == ZORVANE_OK);
    reader.join();
    HOST_CHECK(NowMs() - cancelStart < kCloseBoundMs);
    HOST_CHECK(cancelledResult == ZORVANE_E_CANCELLED);
    HOST_CHECK(cancelledCount == 0);
    const std::string after = EveryValue(kBurst, 3, 9);
    DeviceSends(kCom7.device, after, 100);
    HOST_CHECK(ReadExactly(reopened, after.size()) == after);
  }

  Note("close during a read");
  int32_t readResult = 1;
  uint32_t readCount = 99;
  std::atomic<uint64_t> readEnded{0};
  std::thread reader([&] {
    char buffer[100];
    readResult = zorvane_read(reopened, buffer, sizeof buffer, ZORVANE_NO_LIMIT, 0, &readCount);
    readEnded.store(NowMs());
  });
  Sleep(500);
  const uint64_t start = NowMs();
  HOST_CHECK(zorvane_close(reopened) == ZORVANE_OK);
  const uint64_t closeMs = NowMs() - start;
  reader.join();
  Info("zorvane_close with a read waiting took " + std::to_string(closeMs) + " ms");
  HOST_CHECK(closeMs < kCloseBoundMs);
  HOST_CHECK(readEnded.load() - start < kCloseBoundMs);
  HOST_CHECK(readResult == ZORVANE_E_CLOSED);
  HOST_CHECK(readCount == 0);
  CheckHandleInvalid(reopened);

  // The other port is still fine.
  const std::string burst = EveryValue(kBurst, 1, 200);
  DeviceSends(kCom12.device, burst, 100);
  HOST_CHECK(ReadExactly(com12, burst.size()) == burst);
  HOST_CHECK(zorvane_close(com12) == ZORVANE_OK);
}

// A device is open once in a process: a second open of it, by another
// spelling, as a port object or by OpenRS232, is refused, and the holder
// goes on; once it closed, the device opens again.
void OpenOnce() {
  struct Second {
    const char* label;
    const char* name;
  };
  const Second seconds[] = {{"same name", "COM7"}, {"device path", "\\\\.\\COM7"}, {"small letters", "com7"}};

  const zorvane_handle holder = OpenPort(kCom7);
  if (hosttest::failures != 0) return;
  for (const Second& second : seconds) {
    Note(std::string("second open as a port object: ") + second.label);
    zorvane_handle again = 12345;
    const int32_t result = zorvane_open(second.name, &k9600, 0, &again);
    Info(std::string("second zorvane_open of an open COM port (") + second.label + "): " + Describe(result) + ": " +
         zorvane_last_error());
    HOST_CHECK(result == ZORVANE_E_BUSY);
    HOST_CHECK(again == 12345);
    HOST_CHECK(OpenRS232(second.name, 9600, 0, 8, 0) == 0);
  }
  HOST_CHECK(WriteRS232("x") == 0);  // OpenRS232 left nothing open
  uint32_t written = 0;
  HOST_CHECK(zorvane_write(holder, "held", 4, kLongWaitMs, &written) == ZORVANE_OK);
  HOST_CHECK(DeviceReceives(kCom7.device, "held"));
  HOST_CHECK(zorvane_close(holder) == ZORVANE_OK);

  Note("held by OpenRS232");
  HOST_CHECK(OpenRS232("COM7", 9600, 0, 8, 0) == 1);
  zorvane_handle refused = 0;
  HOST_CHECK(zorvane_open("COM7", &k9600, 0, &refused) == ZORVANE_E_BUSY);
  HOST_CHECK(WriteRS232("legacy") == 1);
  HOST_CHECK(DeviceReceives(kCom7.device, "legacy"));
  HOST_CHECK(Close() == 1);

  Note("free again");
  const zorvane_handle after = OpenPort(kCom7);
  HOST_CHECK(zorvane_write(after, "after", 5, kLongWaitMs, &written) == ZORVANE_OK);
  HOST_CHECK(DeviceReceives(kCom7.device, "after"));
  HOST_CHECK(zorvane_close(after) == ZORVANE_OK);
}

// The device reads nothing, so the terminals and socat between fill up and
// the port holds the write off: the write ends at its limit with
// ZORVANE_E_TIMEOUT, and *written is exactly what the device then gets.
// A cancel ends a write held off on another thread with
// ZORVANE_E_CANCELLED and its exact count; Close ends one with
// ZORVANE_E_CLOSED, within its bound, and the port opens afresh.
void WriteHeldOff() {
  zorvane_handle port = OpenPort(kCom7);
  if (hosttest::failures != 0) return;
  const std::string data = EveryValue(1024 * 1024, 1, 0);
  constexpr uint32_t kLimitMs = 1500;
  uint32_t written = 0xFFFFFFFFu;
  uint64_t start = NowMs();
  const int32_t result = zorvane_write(port, data.data(), static_cast<uint32_t>(data.size()), kLimitMs, &written);
  const uint64_t tookMs = NowMs() - start;
  Info("write held off: " + Describe(result) + " after " + std::to_string(tookMs) + " ms, " +
       std::to_string(written) + " of " + std::to_string(data.size()) + " bytes taken");
  HOST_CHECK(result == ZORVANE_E_TIMEOUT);
  HOST_CHECK(tookMs + 50 >= kLimitMs);  // the tick's granularity
  HOST_CHECK(tookMs < kLimitMs + 10000);
  HOST_CHECK(written > 0 && written < data.size());
  if (written < data.size()) {
    HOST_CHECK(DeviceReceives(kCom7.device, data.substr(0, written)));
    HOST_CHECK(Device("drain COM7") == "0");
  }

  Note("cancel of a write held off");
  {
    int32_t cancelledResult = 1;
    uint32_t cancelledCount = 0xFFFFFFFFu;
    std::thread writer([&] {
      cancelledResult =
          zorvane_write(port, data.data(), static_cast<uint32_t>(data.size()), ZORVANE_NO_LIMIT, &cancelledCount);
    });
    Sleep(1000);
    const uint64_t cancelStart = NowMs();
    HOST_CHECK(zorvane_cancel_write(port) == ZORVANE_OK);
    writer.join();
    Info("zorvane_cancel_write took " + std::to_string(NowMs() - cancelStart) + " ms; the write had " +
         std::to_string(cancelledCount) + " bytes taken");
    HOST_CHECK(NowMs() - cancelStart < kCloseBoundMs);
    HOST_CHECK(cancelledResult == ZORVANE_E_CANCELLED);
    HOST_CHECK(cancelledCount > 0 && cancelledCount < data.size());
    if (cancelledCount < data.size()) {
      HOST_CHECK(DeviceReceives(kCom7.device, data.substr(0, cancelledCount)));
      HOST_CHECK(Device("drain COM7") == "0");
    }
  }

  Note("close during a write held off");
  int32_t writeResult = 1;
  uint32_t writeCount = 0xFFFFFFFFu;
  std::atomic<uint64_t> writeEnded{0};
  std::thread writer([&] {
    writeResult = zorvane_write(port, data.data(), static_cast<uint32_t>(data.size()), ZORVANE_NO_LIMIT, &writeCount);
    writeEnded.store(NowMs());
  });
  Sleep(1000);
  uint32_t toSend = 0;
  HOST_CHECK(zorvane_waiting(port, nullptr, &toSend) == ZORVANE_OK);
  Info("with a write held off, the system says " + std::to_string(toSend) + " bytes wait to be sent");
  start = NowMs();
  HOST_CHECK(zorvane_close(port) == ZORVANE_OK);
  const uint64_t closeMs = NowMs() - start;
  writer.join();
  Info("zorvane_close with a write held off took " + std::to_string(closeMs) + " ms; the write had " +
       std::to_string(writeCount) + " bytes taken");
  HOST_CHECK(closeMs < kCloseBoundMs);
  HOST_CHECK(writeEnded.load() - start < kCloseBoundMs);
  HOST_CHECK(writeResult == ZORVANE_E_CLOSED);
  HOST_CHECK(writeCount > 0 && writeCount < data.size());
  const std::string took = Device("drain COM7");
  Info("the device then took " + took + " bytes");

  port = OpenPort(kCom7);
  HOST_CHECK(zorvane_write(port, "afresh", 6, kLongWaitMs, &written) == ZORVANE_OK);
  HOST_CHECK(DeviceReceives(kCom7.device, "afresh"));
  HOST_CHECK(zorvane_close(port) == ZORVANE_OK);
}

// The modem lines, DTR/RTS and break on a pseudo-terminal COM port: each
// either works or says ZORVANE_E_NOT_SUPPORTED (a pseudo-terminal has no
// modem lines), and the port goes on working both ways after them.
void LinesAndBreak() {
  const zorvane_handle port = OpenPort(kCom7);
  if (hosttest::failures != 0) return;
  uint32_t lines = 0xFFFFFFFFu;
  const int32_t modem = zorvane_modem_lines(port, &lines);
  Info("zorvane_modem_lines: " + Describe(modem) + (modem == ZORVANE_OK ? ", lines " + std::to_string(lines) : ""));
  HOST_CHECK(modem == ZORVANE_OK || modem == ZORVANE_E_NOT_SUPPORTED);
  if (modem == ZORVANE_OK) HOST_CHECK((lines & ~0xF0u) == 0);

  for (int32_t level : {0, 1}) {
    const int32_t dtr = zorvane_set_dtr(port, level);
    const int32_t rts = zorvane_set_rts(port, level);
    Info("zorvane_set_dtr(" + std::to_string(level) + "): " + Describe(dtr) + "; zorvane_set_rts(" +
         std::to_string(level) + "): " + Describe(rts));
    HOST_CHECK(dtr == ZORVANE_OK || dtr == ZORVANE_E_NOT_SUPPORTED);
    HOST_CHECK(rts == ZORVANE_OK || rts == ZORVANE_E_NOT_SUPPORTED);
  }

  constexpr uint32_t kBreakMs = 300;
  const uint64_t start = NowMs();
  const int32_t broke = zorvane_send_break(port, kBreakMs);
  const uint64_t tookMs = NowMs() - start;
  Info("zorvane_send_break(" + std::to_string(kBreakMs) + "): " + Describe(broke) + " after " +
       std::to_string(tookMs) + " ms");
  HOST_CHECK(broke == ZORVANE_OK || broke == ZORVANE_E_NOT_SUPPORTED);
  if (broke == ZORVANE_OK) HOST_CHECK(tookMs + 50 >= kBreakMs);

  const std::string out = EveryValue(512, 1, 0);
  uint32_t written = 0;
  HOST_CHECK(zorvane_write(port, out.data(), 512, kLongWaitMs, &written) == ZORVANE_OK && written == 512);
  HOST_CHECK(DeviceReceives(kCom7.device, out));
  const std::string burst = EveryValue(kBurst, 3, 1);
  DeviceSends(kCom7.device, burst, 100);
  HOST_CHECK(ReadExactly(port, burst.size()) == burst);
  HOST_CHECK(zorvane_close(port) == ZORVANE_OK);
}

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, std::function<void()>> cases = {
      {"two_ports", TwoPorts},           {"close_one", CloseOne},
      {"open_once", OpenOnce},           {"write_held_off", WriteHeldOff},
      {"lines_and_break", LinesAndBreak},
  };
  return hosttest::RunCase(argc, argv, "port_object_host_test", cases);
}
