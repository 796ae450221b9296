// The DLL as a host sees it: linked through its import library, driving real
// COM ports whose other ends the device side holds.
//
// Usage: host_test CASE. COM7 and COM12 are ports; COM12 opens only as
// "\\.\COM12" (COM1..COM9 are the only bare device names), so opening it by
// its bare name goes through the library's fallback. COM99 does not exist.
//
// Receiving: the library reads with the time-outs that make a read return
// with the first byte to arrive. Wine does not honour those (it waits until
// the read's full 4096 bytes have come), so every reply here is a burst of at
// least 4096 bytes, which completes the read on Windows and Wine alike.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "host_support.h"
#include "zorvane.h"

namespace {

using hosttest::Device;
using hosttest::DeviceReceives;
using hosttest::DeviceSees;
using hosttest::DeviceSends;
using hosttest::Info;
using hosttest::messageBoxes;
using hosttest::Note;
using hosttest::NowMs;
using hosttest::Pattern;
using hosttest::RecordMessageBoxes;
using hosttest::ThreadsOfProcess;

constexpr const char* kPort = "COM7";
constexpr uint32_t kBufferSize = 4096;
constexpr uint16_t kLongWaitMs = 20000;

struct Buffer {
  char text[kBufferSize];
  explicit Buffer(const char* initial = "") {
    std::memset(text, 0, sizeof text);
    std::strncpy(text, initial, sizeof text - 1);
  }
  std::string str() const { return std::string(text); }
};

bool OpenDefault(const char* name = kPort, uint32_t baud = 9600, uint8_t stopBits = 0) {
  return OpenRS232(name, baud, 0, 8, stopBits) == 1;
}

// Receives what the library's debugger output sends (the DBWIN protocol that
// debug viewers use), on a thread of its own.
class DebugOutputCapture {
 public:
  DebugOutputCapture()
      : bufferReady_(CreateEventA(nullptr, FALSE, FALSE, "DBWIN_BUFFER_READY")),
        dataReady_(CreateEventA(nullptr, FALSE, FALSE, "DBWIN_DATA_READY")),
        mapping_(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                    "DBWIN_BUFFER")) {
    if (mapping_ != nullptr) view_ = static_cast<const char*>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 4096));
    if (bufferReady_ != nullptr) SetEvent(bufferReady_);
  }
  ~DebugOutputCapture() {
    if (view_ != nullptr) UnmapViewOfFile(view_);
    for (HANDLE h : {mapping_, dataReady_, bufferReady_}) {
      if (h != nullptr) CloseHandle(h);
    }
  }
  DebugOutputCapture(const DebugOutputCapture&) = delete;
  DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;

  // The next text sent, or "(none)" if none came within `milliseconds`.
  std::string Next(DWORD milliseconds) {
    if (view_ == nullptr || WaitForSingleObject(dataReady_, milliseconds) != WAIT_OBJECT_0) {
      return "(none)";
    }
    std::string text(view_ + sizeof(DWORD));  // after the sender's process id
    SetEvent(bufferReady_);
    return text;
  }

 private:
  HANDLE bufferReady_;
  HANDLE dataReady_;
  HANDLE mapping_;
  const char* view_ = nullptr;
};

void BeforeOpen() {
  HOST_CHECK(WriteRS232("never sent") == 0);
  HOST_CHECK(WriteRS232Buffer("never sent", 10) == 0);
  HOST_CHECK(UpdateBaudrate(9600) == 0);
  HOST_CHECK(SetDtr() == 0);
  HOST_CHECK(ClearDtr() == 0);
  HOST_CHECK(SetRts() == 0);
  HOST_CHECK(ClearRts() == 0);
  HOST_CHECK(Close() == 1);
  HOST_CHECK(Close() == 1);

  Buffer text;
  HOST_CHECK(ReadRS232(text.text, 0, '\n', 100) == 1);
  HOST_CHECK(text.str() == "error");
  Buffer both;
  HOST_CHECK(ReadRS2322c(both.text, '\r', '\n', 100) == 1);
  HOST_CHECK(both.str() == "error");
  Buffer either;
  HOST_CHECK(ReadRS2322cor(either.text, '\r', '\n', 100) == 1);
  HOST_CHECK(either.str() == "error");

  // Nothing came: buffer and length stay as they were, and the buffer is
  // still echoed to the debugger output.
  DebugOutputCapture debugOutput;
  Buffer polled("left from before");
  uint32_t length = 77;
  HOST_CHECK(ReadSerial(polled.text, 0, &length) == 1);
  HOST_CHECK(polled.str() == "left from before");
  HOST_CHECK(length == 77);
  HOST_CHECK(debugOutput.Next(5000) == "left from before");

  HOST_CHECK(OpenRS232(nullptr, 9600, 0, 8, 0) == 0);
}

void OpenNames() {
  HOST_CHECK(OpenRS232("COM99", 9600, 0, 8, 0) == 0);
  HOST_CHECK(WriteRS232("x") == 0);

  // A file that exists but is no port: it opens, the port settings do not.
  char path[MAX_PATH] = {};
  char directory[MAX_PATH] = {};
  HOST_CHECK(GetTempPathA(MAX_PATH, directory) != 0);
  HOST_CHECK(GetTempFileNameA(directory, "zrv", 0, path) != 0);
  HOST_CHECK(OpenRS232(path, 9600, 0, 8, 0) == 0);
  DeleteFileA(path);

  struct Case {
    const char* name;
    const char* port;  // as the device side knows it
    uint32_t baud;
  };
  const Case cases[] = {
      {"COM7", "COM7", 9600},
      {"\\\\.\\COM7", "COM7", 19200},
      {"COM12", "COM12", 38400},  // only through the "\\.\" fallback
  };
  for (const Case& c : cases) {
    Note(std::string("open ") + c.name);
    HOST_CHECK(OpenRS232(c.name, c.baud, 0, 8, 0) == 1);
    HOST_CHECK(DeviceSees(c.port).speed == c.baud);
    HOST_CHECK(WriteRS232(std::string("via ") + c.name) == 1);
    HOST_CHECK(DeviceReceives(c.port, std::string("via ") + c.name));
    HOST_CHECK(Close() == 1);
  }

  // Opening while open answers 1 and leaves the open port as it is.
  HOST_CHECK(OpenDefault(kPort, 9600));
  HOST_CHECK(OpenRS232("COM7", 115200, 0, 8, 0) == 1);
  HOST_CHECK(OpenRS232("COM99", 115200, 0, 8, 0) == 1);
  HOST_CHECK(DeviceSees(kPort).speed == 9600);
  HOST_CHECK(Close() == 1);
}

// The line format as the Linux side sees it on the terminal. A pseudo-terminal
// keeps 8 data bits and no parity whatever is asked (and this kernel refuses
// a terminal change that changes nothing it can apply), so the format shows
// in speed and stop bits, asked with 8 data bits and no parity.
void Settings() {
  struct Case {
    uint32_t baud;
    uint8_t stopBits;
  };
  const Case cases[] = {{9600, 0}, {19200, 2}, {115200, 0}, {4800, 2}};
  for (const Case& c : cases) {
    Note("open at " + std::to_string(c.baud) + " stop bits code " + std::to_string(c.stopBits));
    HOST_CHECK(OpenRS232(kPort, c.baud, 0, 8, c.stopBits) == 1);
    hosttest::LineSettings seen = DeviceSees(kPort);
    HOST_CHECK(seen.speed == c.baud);
    HOST_CHECK(seen.twoStopBits == (c.stopBits == 2 ? 1 : 0));
    HOST_CHECK(seen.flowControl == 0);  // neither XON/XOFF nor RTS/CTS

    // A new rate keeps the rest of the format.
    HOST_CHECK(UpdateBaudrate(57600) == 1);
    seen = DeviceSees(kPort);
    HOST_CHECK(seen.speed == 57600);
    HOST_CHECK(seen.twoStopBits == (c.stopBits == 2 ? 1 : 0));
    HOST_CHECK(Close() == 1);
  }
  HOST_CHECK(UpdateBaudrate(9600) == 0);
}

void Write() {
  HOST_CHECK(OpenDefault());
  // Every byte crosses the std::string boundary: NULs, bytes above 0x7F.
  const std::string binary("AT\0\xff\x80\r\n", 7);
  HOST_CHECK(WriteRS232(binary) == 1);
  HOST_CHECK(DeviceReceives(kPort, binary));
  // The same through the C-callable companion.
  HOST_CHECK(WriteRS232Buffer(binary.data(), static_cast<uint32_t>(binary.size())) == 1);
  HOST_CHECK(DeviceReceives(kPort, binary));
  HOST_CHECK(WriteRS232Buffer(nullptr, 3) == 0);

  // Queued back to back: sent whole and in order.
  HOST_CHECK(WriteRS232("one,") == 1);
  HOST_CHECK(WriteRS232("two,") == 1);
  HOST_CHECK(WriteRS232("three") == 1);
  HOST_CHECK(DeviceReceives(kPort, "one,two,three"));

  // Longer than the transmit queue and the terminal's buffers.
  const std::string large = Pattern(20000, 3);
  HOST_CHECK(WriteRS232(large) == 1);
  HOST_CHECK(DeviceReceives(kPort, large));
  HOST_CHECK(Close() == 1);
}

// The reply arrives after the read armed its condition; the read ends on it
// well before its limit (no speed is asserted: only that it did not wait the
// limit out).
void Receive() {
  HOST_CHECK(OpenDefault());
  Buffer nothing("stale");
  uint64_t start = NowMs();
  HOST_CHECK(ReadRS232(nothing.text, 0, '\n', 300) == 1);
  HOST_CHECK(nothing.str().empty());
  HOST_CHECK(NowMs() - start >= 250);

  // The typical exchange: a command, then its reply up to a terminator. The
  // 4096-byte burst is one more than the buffer holds: the terminator read
  // gets its latest 4095 characters once the terminator is in.
  HOST_CHECK(WriteRS232("*IDN?\r\n") == 1);
  HOST_CHECK(DeviceReceives(kPort, "*IDN?\r\n"));
  const std::string reply = Pattern(4095) + "\n";
  DeviceSends(kPort, reply, 500);
  Buffer text;
  start = NowMs();
  HOST_CHECK(ReadRS232(text.text, 0, '\n', kLongWaitMs) == 1);
  HOST_CHECK(NowMs() - start < kLongWaitMs - 2000);
  HOST_CHECK(text.str() == reply.substr(1));

  // By count: the full buffer ends the read with the first 4095 characters;
  // the last one stays for the next read.
  const std::string counted = Pattern(4096, 7);
  DeviceSends(kPort, counted, 500);
  Buffer byCount;
  start = NowMs();
  HOST_CHECK(ReadRS232(byCount.text, 100, 0, kLongWaitMs) == 1);
  HOST_CHECK(NowMs() - start < kLongWaitMs - 2000);
  HOST_CHECK(byCount.str() == counted.substr(0, counted.size() - 1));
  // The worker hands that byte on as the first read clears the buffer,
  // before or after the next read begins: only in the second case does it
  // count as arrived during that read and end it early; in the first the
  // read waits out its (short) limit. Either way it delivers the byte.
  Buffer rest;
  HOST_CHECK(ReadRS232(rest.text, 1, 0, 3000) == 1);
  HOST_CHECK(rest.str() == counted.substr(counted.size() - 1));

  // Two terminators, both in the reply.
  const std::string paired = Pattern(4094, 11) + "\r\n";
  DeviceSends(kPort, paired, 500);
  Buffer both;
  start = NowMs();
  HOST_CHECK(ReadRS2322c(both.text, '\r', '\n', kLongWaitMs) == 1);
  HOST_CHECK(NowMs() - start < kLongWaitMs - 2000);
  HOST_CHECK(both.str() == paired.substr(1));
  HOST_CHECK(Close() == 1);
}

void ReadSerialCase() {
  HOST_CHECK(OpenDefault());
  Buffer untouched("as before");
  uint32_t length = 5;
  HOST_CHECK(ReadSerial(untouched.text, 0, &length) == 1);
  HOST_CHECK(untouched.str() == "as before");
  HOST_CHECK(length == 5);

  // The burst may come in one port read or several, and holds one byte more
  // than the receive buffer: what the polls deliver, put together, is all of
  // it, in order.
  const std::string burst = Pattern(4096, 5);
  DeviceSends(kPort, burst, 0);
  std::string collected;
  const uint64_t start = NowMs();
  while (collected.size() < burst.size() && NowMs() - start < kLongWaitMs) {
    Buffer polled;
    uint32_t polledLength = 0xFFFFFFFFu;
    HOST_CHECK(ReadSerial(polled.text, 0, &polledLength) == 1);
    if (polledLength != 0xFFFFFFFFu) {
      HOST_CHECK(polledLength == polled.str().size());
      collected += polled.str();
    }
  }
  HOST_CHECK(collected == burst);
  HOST_CHECK(Close() == 1);
}

// Close on another thread ends a waiting read with "error"; the port is then
// released and opens again.
void CloseDuringRead() {
  HOST_CHECK(OpenDefault());
  Buffer text;
  std::thread reader([&text] { ReadRS232(text.text, 0, '\n', 60000); });
  Sleep(500);
  const uint64_t start = NowMs();
  HOST_CHECK(Close() == 1);
  reader.join();
  HOST_CHECK(text.str() == "error");
  HOST_CHECK(NowMs() - start < 30000);
  HOST_CHECK(WriteRS232("closed") == 0);

  HOST_CHECK(OpenDefault());
  HOST_CHECK(WriteRS232("after") == 1);
  HOST_CHECK(DeviceReceives(kPort, "after"));
  HOST_CHECK(Close() == 1);
}

// The library is open afresh on kPort, at `baud`: the new rate is on the
// line, and text goes both ways.
void CheckOpenAfresh(uint32_t baud) {
  HOST_CHECK(OpenDefault(kPort, baud));
  HOST_CHECK(DeviceSees(kPort).speed == baud);
  HOST_CHECK(WriteRS232("afresh") == 1);
  HOST_CHECK(DeviceReceives(kPort, "afresh"));
  const std::string reply = Pattern(4095, 13) + "\n";
  DeviceSends(kPort, reply, 300);
  Buffer text;
  HOST_CHECK(ReadRS232(text.text, 0, '\n', kLongWaitMs) == 1);
  HOST_CHECK(text.str() == reply.substr(1));
  HOST_CHECK(Close() == 1);
}

// A write the device does not take (it reads nothing until it drains) stays
// pending once the terminals and socat between are full. Close still returns
// within its bound, the library closed: what was not sent is discarded, and
// the port opens afresh.
void CloseStalledWrite() {
  HOST_CHECK(OpenDefault());
  const std::string large = Pattern(100 * 1024);
  HOST_CHECK(WriteRS232(large) == 1);
  Sleep(500);
  const uint64_t start = NowMs();
  HOST_CHECK(Close() == 1);
  const uint64_t closeMs = NowMs() - start;
  Info("Close with a write stalled took " + std::to_string(closeMs) + " ms");
  HOST_CHECK(closeMs < 4000);
  HOST_CHECK(WriteRS232("closed") == 0);
  const std::string took = Device("drain COM7");
  Info("device took " + took + " of " + std::to_string(large.size()) + " bytes");
  HOST_CHECK(std::strtoul(took.c_str(), nullptr, 10) < large.size());  // it was still going
  CheckOpenAfresh(19200);
}

// A write the system refuses (the device went away: the terminal hung up) is
// reported by the modal message box, with no owner window.
void WriteError() {
  HOST_CHECK(RecordMessageBoxes(GetModuleHandleA("zorvane.dll"), false));
  HOST_CHECK(OpenDefault("COM12"));
  HOST_CHECK(WriteRS232("before") == 1);
  HOST_CHECK(DeviceReceives("COM12", "before"));
  Device("hang_up COM12");
  HOST_CHECK(WriteRS232("into the void") == 1);
  HOST_CHECK(WaitForSingleObject(messageBoxes.shown, 10000) == WAIT_OBJECT_0);
  {
    std::lock_guard lock(messageBoxes.lock);
    HOST_CHECK(messageBoxes.count == 1);
    HOST_CHECK(messageBoxes.owner == nullptr);
    HOST_CHECK(messageBoxes.text == "Write error");
    HOST_CHECK(messageBoxes.caption == "Zorvane Library Message");
    HOST_CHECK(messageBoxes.type == MB_OK);
  }
  // The workers still end: the receive worker's reads of the hung-up port
  // fail at once, the stop ends its pauses between them.
  HOST_CHECK(Close() == 1);
  HOST_CHECK(WriteRS232("closed") == 0);
  Device("reconnect COM12");
}

// A "Write error" box the user has not dismissed does not hold Close: the box
// is up on a thread of its own, the workers end at the stop, and the library
// is closed, and opens afresh, while the box stays up. Dismissed later, it
// returns into a library that is still fine.
void MessageUpAtClose() {
  HOST_CHECK(RecordMessageBoxes(GetModuleHandleA("zorvane.dll"), true));
  const std::set<DWORD> before = ThreadsOfProcess();
  HOST_CHECK(OpenDefault("COM12"));
  std::set<DWORD> workers;
  for (DWORD id : ThreadsOfProcess()) {
    if (before.count(id) == 0) workers.insert(id);
  }
  Note("threads the open started: " + std::to_string(workers.size()));
  HOST_CHECK(!workers.empty());
  HOST_CHECK(WriteRS232("before") == 1);
  HOST_CHECK(DeviceReceives("COM12", "before"));
  Device("hang_up COM12");
  HOST_CHECK(WriteRS232("into the void") == 1);
  HOST_CHECK(WaitForSingleObject(messageBoxes.shown, 10000) == WAIT_OBJECT_0);
  DWORD boxThreadId = 0;
  {
    std::lock_guard lock(messageBoxes.lock);
    boxThreadId = messageBoxes.thread;
  }
  HANDLE boxThread = OpenThread(SYNCHRONIZE, FALSE, boxThreadId);
  HOST_CHECK(boxThread != nullptr);

  const uint64_t start = NowMs();
  HOST_CHECK(Close() == 1);
  const uint64_t closeMs = NowMs() - start;
  Info("Close with the message up took " + std::to_string(closeMs) + " ms");
  HOST_CHECK(closeMs < 4000);
  HOST_CHECK(WriteRS232("closed") == 0);
  // The box is still up, on a thread that is none of the workers, which
  // have all ended.
  HOST_CHECK(WaitForSingleObject(messageBoxes.dismissed, 0) == WAIT_TIMEOUT);
  HOST_CHECK(workers.count(boxThreadId) == 0);
  for (DWORD id : workers) HOST_CHECK(hosttest::ThreadEnded(id));
  CheckOpenAfresh(19200);

  messageBoxes.Release();
  HOST_CHECK(WaitForSingleObject(messageBoxes.dismissed, 10000) == WAIT_OBJECT_0);
  if (boxThread != nullptr) {
    HOST_CHECK(WaitForSingleObject(boxThread, 10000) == WAIT_OBJECT_0);
    CloseHandle(boxThread);
  }
  {
    std::lock_guard lock(messageBoxes.lock);
    HOST_CHECK(messageBoxes.count == 1);
    HOST_CHECK(messageBoxes.text == "Write error");
  }
  CheckOpenAfresh(9600);
  Device("reconnect COM12");
}

void ReopenCycles() {
  for (int cycle = 0; cycle < 5; ++cycle) {
    const std::string n = std::to_string(cycle);
    HOST_CHECK(OpenDefault(kPort, cycle % 2 == 0 ? 9600 : 19200));
    HOST_CHECK(WriteRS232("cycle " + n + "\r\n") == 1);
    HOST_CHECK(DeviceReceives(kPort, "cycle " + n + "\r\n"));
    const std::string reply = Pattern(4095, cycle) + "\n";
    DeviceSends(kPort, reply, 300);
    Buffer text;
    HOST_CHECK(ReadRS232(text.text, 0, '\n', kLongWaitMs) == 1);
    HOST_CHECK(text.str() == reply.substr(1));
    HOST_CHECK(Close() == 1);
    HOST_CHECK(WriteRS232("closed") == 0);
  }
}

// The process ends (main returns) with the port open: the system ends the
// workers, the library's unload leaves them be, and the process exits
// normally (the device side checks the exit and that it comes soon).
void ExitWithPortOpen() {
  HOST_CHECK(OpenDefault());
  HOST_CHECK(WriteRS232("left open") == 1);
  HOST_CHECK(DeviceReceives(kPort, "left open"));
}

// As above, with a read waiting on one thread and another changing the rate
// without pause, and so most likely inside the lock that Close takes: the
// system ends them wherever they are, and the unload must not wait for what
// they held.
void ExitDuringRead() {
  HOST_CHECK(OpenDefault());
  std::thread([] {
    Buffer text;
    ReadRS232(text.text, 0, '\n', 60000);
  }).detach();
  std::thread([] {
    for (;;) UpdateBaudrate(9600);
  }).detach();
  Sleep(500);
}

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, std::function<void()>> cases = {
      {"before_open", BeforeOpen},       {"open_names", OpenNames},
      {"settings", Settings},            {"write", Write},
      {"receive", Receive},              {"read_serial", ReadSerialCase},
      {"close_during_read", CloseDuringRead},
      {"close_stalled_write", CloseStalledWrite},
      {"write_error", WriteError},       {"message_up_at_close", MessageUpAtClose},
      {"reopen_cycles", ReopenCycles},
      {"exit_with_port_open", ExitWithPortOpen},
      {"exit_during_read", ExitDuringRead},
  };
  if (argc != 2 || cases.count(argv[1]) == 0) {
    std::printf("usage: host_test CASE; cases:");
    for (const auto& entry : cases) std::printf(" %s", entry.first.c_str());
    std::printf("\n");
    return 2;
  }
  cases.at(argv[1])();
  std::printf("DONE %d failed\n", hosttest::failures);
  std::fflush(stdout);
  return hosttest::failures == 0 ? 0 : 1;
}
