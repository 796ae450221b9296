// SPDX-License-Identifier: MIT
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

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host_support.h"
#include "zorvane.h"
#include "zorvane_port.h"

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

// What zorvane_explain_open_failure gives for `name`: the result, and
// whether the reason holds `phrase`.
bool Explains(const std::string& name, int32_t result, const std::string& phrase) {
  const zorvane_format format{9600, 8, ZORVANE_PARITY_NONE, ZORVANE_STOP_BITS_1, ZORVANE_FLOW_NONE};
  char message[4096];
  const int32_t got = zorvane_explain_open_failure(name.c_str(), &format, message, sizeof message);
  std::string shown = message;
  std::replace(shown.begin(), shown.end(), '\n', ' ');
  Info(name + ": " + std::to_string(got) + " " + shown);
  return got == result && std::string(message).find(phrase) != std::string::npos;
}

// Why a port did not open, after it did not: no such port, a file that is
// no port. (Wine lets a COM port open twice, so a busy one is not among
// them.)
void ExplainOpenFailure() {
  HOST_CHECK(OpenRS232("COM99", 9600, 0, 8, 0) == 0);
  HOST_CHECK(Explains("COM99", ZORVANE_E_NOT_FOUND, "no such port"));

  char path[MAX_PATH] = {};
  char directory[MAX_PATH] = {};
  HOST_CHECK(GetTempPathA(MAX_PATH, directory) != 0);
  HOST_CHECK(GetTempFileNameA(directory, "zrv", 0, path) != 0);
  HOST_CHECK(OpenRS232(path, 9600, 0, 8, 0) == 0);
  HOST_CHECK(Explains(path, ZORVANE_E_NOT_FOUND, "not a serial port"));
  DeleteFileA(path);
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


// --- network ports: ser2net on loopback, behind it NET1 (rfc2217://) and
// NET2 (socket://), whose device ends the device side holds.

struct NetworkPort {
  const char* label;
  const char* which;   // the device side's name of its address
  const char* device;  // the pseudo-terminal behind it
};
const NetworkPort kNetworkPorts[] = {{"rfc2217", "rfc", "NET1"}, {"socket", "raw", "NET2"}};

std::string Address(const char* which) { return Device(std::string("address ") + which); }

// A short reply: a network read completes with whatever came.
std::string ReadLine(uint16_t timeoutMs = kLongWaitMs) {
  Buffer text;
  ReadRS232(text.text, 0, '\n', timeoutMs);
  return text.str();
}

// What ReadSerial delivers until `size` bytes came or the wait runs out.
std::string PollFor(std::size_t size, uint64_t limitMs = kLongWaitMs) {
  std::string collected;
  const uint64_t start = NowMs();
  while (collected.size() < size && NowMs() - start < limitMs) {
    Buffer polled;
    uint32_t length = 0xFFFFFFFFu;
    ReadSerial(polled.text, 0, &length);
    if (length != 0xFFFFFFFFu) collected += std::string(polled.text, length);
  }
  return collected;
}

uint64_t NowUs() {
  LARGE_INTEGER frequency{};
  LARGE_INTEGER count{};
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&count);
  return static_cast<uint64_t>(count.QuadPart * 1000000 / frequency.QuadPart);
}

uint64_t Median(std::vector<uint64_t> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Open, a command and its reply both ways (telnet's IAC byte in the data
// included), round trips against an echoing device, Close.
void NetExchange() {
  // By host name too: "localhost" may give ::1 first, where nobody listens.
  const NetworkPort ports[] = {kNetworkPorts[0], kNetworkPorts[1],
                               {"rfc2217 by host name", "rfc_by_name", "NET1"}};
  for (const NetworkPort& net : ports) {
    Note(std::string("port ") + net.label);
    const std::string address = Address(net.which);
    uint64_t start = NowMs();
    HOST_CHECK(OpenRS232(address.c_str(), 9600, 0, 8, 0) == 1);
    Info(std::string(net.label) + " open took " + std::to_string(NowMs() - start) + " ms");

    HOST_CHECK(WriteRS232("*IDN?\r\n") == 1);
    HOST_CHECK(DeviceReceives(net.device, "*IDN?\r\n"));
    DeviceSends(net.device, "ZORVANE,NET,1\r\n", 200);
    HOST_CHECK(ReadLine() == "ZORVANE,NET,1\r\n");

    // 0xFF is telnet's IAC: doubled on the wire, one byte at either end.
    const std::string binary("\xff\xff" "A\r\0B\xff", 7);
    HOST_CHECK(WriteRS232(binary) == 1);
    HOST_CHECK(DeviceReceives(net.device, binary));
    const std::string back("\xff" "x\xff\xff" "y\xfe\xfa\r\n");
    DeviceSends(net.device, back, 100);
    HOST_CHECK(ReadLine() == back);

    // A reply ends with "\r" and, a moment later, "\n"; the host reads to
    // the "\r" and sends its next command once the "\n" has come (the
    // pauses leave it time to cross ser2net and Wine). That reply never
    // starts with the "\n", whatever the pause before it.
    for (const unsigned pauseMs : {50u, 80u, 120u, 250u}) {
      Note(std::string(net.label) + " next command after " + std::to_string(pauseMs) + " ms");
      HOST_CHECK(WriteRS232("A?\n") == 1);
      HOST_CHECK(DeviceReceives(net.device, "A?\n"));
      DeviceSends(net.device, "R\r", 20);
      Buffer first;
      ReadRS232(first.text, 0, '\r', kLongWaitMs);
      if (first.str() != "R\r") Note("the first reply was \"" + hosttest::Hex(first.str()) + "\"");
      HOST_CHECK(first.str() == "R\r");
      DeviceSends(net.device, "\n", 0);
      Sleep(10 + pauseMs);
      HOST_CHECK(WriteRS232("B?\n") == 1);
      HOST_CHECK(DeviceReceives(net.device, "B?\n"));
      DeviceSends(net.device, "S\r\n", 20);
      const std::string reply = ReadLine();
      if (reply != "S\r\n") Note("the reply was \"" + hosttest::Hex(reply) + "\"");
      HOST_CHECK(reply == "S\r\n");
    }

    // A reply longer than one network read, in order.
    const std::string longReply = Pattern(10000, 3) + "\n";
    DeviceSends(net.device, longReply, 100);
    Buffer tail;
    ReadRS232(tail.text, 0, '\n', kLongWaitMs);
    HOST_CHECK(tail.str() == longReply.substr(longReply.size() - 4095));

    HOST_CHECK(Device(std::string("echo_on ") + net.device) == "ok");
    std::vector<uint64_t> trips;
    for (int trip = 0; trip < 30; ++trip) {
      const std::string ping = "ping " + std::to_string(trip) + "\n";
      const uint64_t sent = NowUs();
      HOST_CHECK(WriteRS232(ping) == 1);
      // Polled: an echo this fast may be back before a terminator read
      // would have begun, and such text does not end that read's wait.
      const std::string echoed = PollFor(ping.size());
      trips.push_back(NowUs() - sent);
      HOST_CHECK(echoed == ping);
    }
    Device(std::string("echo_off ") + net.device);
    Info(std::string(net.label) + " round trip (write, echo, read) median " +
         std::to_string(Median(trips)) + " us, max " +
         std::to_string(*std::max_element(trips.begin(), trips.end())) + " us");

    start = NowMs();
    HOST_CHECK(Close() == 1);
    Info(std::string(net.label) + " Close took " + std::to_string(NowMs() - start) + " ms");
    HOST_CHECK(WriteRS232("closed") == 0);
  }
}

// rfc2217://: the format reaches the device's terminal through ser2net, and
// a new rate later; a format the server does not acknowledge fails the open.
// socket://: the format is the server's; only a call that changes nothing
// succeeds.
void NetSettings() {
  const std::string rfc = Address("rfc");
  struct Case {
    uint32_t baud;
    uint8_t parity;
    uint8_t byteSize;
    uint8_t stopBits;
  };
  const Case cases[] = {{19200, 0, 8, 0}, {38400, 0, 8, 2}, {115200, 0, 8, 0}, {9600, 2, 7, 0}};
  for (const Case& c : cases) {
    Note("rfc2217 open at " + std::to_string(c.baud) + " parity " + std::to_string(c.parity) +
         " bits " + std::to_string(c.byteSize) + " stop code " + std::to_string(c.stopBits));
    HOST_CHECK(OpenRS232(rfc.c_str(), c.baud, c.parity, c.byteSize, c.stopBits) == 1);
    hosttest::LineSettings seen = DeviceSees("NET1");
    HOST_CHECK(seen.speed == c.baud);
    HOST_CHECK(seen.twoStopBits == (c.stopBits == 2 ? 1 : 0));
    HOST_CHECK(seen.flowControl == 0);
    for (uint32_t rate : {57600u, 250000u}) {  // a standard rate and one that is not
      Note("rfc2217 UpdateBaudrate " + std::to_string(rate));
      HOST_CHECK(UpdateBaudrate(rate) == 1);
      seen = DeviceSees("NET1");
      HOST_CHECK(seen.speed == rate);
      HOST_CHECK(seen.twoStopBits == (c.stopBits == 2 ? 1 : 0));
    }
    HOST_CHECK(WriteRS232("still\n") == 1);
    HOST_CHECK(DeviceReceives("NET1", "still\n"));
    HOST_CHECK(Close() == 1);
  }

  // One and a half stop bits: ser2net does not answer, the open fails.
  Note("rfc2217 open with 1.5 stop bits");
  HOST_CHECK(OpenRS232(rfc.c_str(), 9600, 0, 8, 1) == 0);
  HOST_CHECK(WriteRS232("x") == 0);

  Note("socket");
  HOST_CHECK(OpenRS232(Address("raw").c_str(), 9600, 0, 8, 0) == 1);
  HOST_CHECK(UpdateBaudrate(19200) == 0);
  HOST_CHECK(UpdateBaudrate(9600) == 1);
  HOST_CHECK(WriteRS232("after\n") == 1);
  HOST_CHECK(DeviceReceives("NET2", "after\n"));
  HOST_CHECK(Close() == 1);
}

// ser2net on a pseudo-terminal never acknowledges DTR or RTS: each call
// fails after its short wait, and the port goes on working. socket:// has no
// modem lines at all.
void NetLines() {
  struct Line {
    const char* name;
    int32_t (*call)();
  };
  const Line lines[] = {{"SetDtr", SetDtr}, {"ClearDtr", ClearDtr}, {"SetRts", SetRts},
                        {"ClearRts", ClearRts}};
  for (const NetworkPort& net : kNetworkPorts) {
    HOST_CHECK(OpenRS232(Address(net.which).c_str(), 9600, 0, 8, 0) == 1);
    for (const Line& line : lines) {
      Note(std::string(net.label) + " " + line.name);
      const uint64_t start = NowMs();
      HOST_CHECK(line.call() == 0);
      HOST_CHECK(NowMs() - start < 10000);
    }
    HOST_CHECK(WriteRS232("lines\n") == 1);
    HOST_CHECK(DeviceReceives(net.device, "lines\n"));
    DeviceSends(net.device, "ok\n", 100);
    HOST_CHECK(ReadLine() == "ok\n");
    HOST_CHECK(Close() == 1);
  }
}

// Port objects: over rfc2217:// ser2net carries a break and reports the
// lines of its pseudo-terminal as none up; socket:// carries neither.
void NetPortLines() {
  const zorvane_format format{9600, 8, ZORVANE_PARITY_NONE, ZORVANE_STOP_BITS_1, ZORVANE_FLOW_NONE};
  for (const NetworkPort& net : kNetworkPorts) {
    Note(std::string(net.label) + " port object");
    const bool telnet = std::string(net.which) == "rfc";
    const int32_t expected = telnet ? ZORVANE_OK : ZORVANE_E_NOT_SUPPORTED;
    zorvane_handle port = 0;
    HOST_CHECK(zorvane_open(Address(net.which).c_str(), &format, 0, &port) == ZORVANE_OK);
    const uint64_t start = NowMs();
    HOST_CHECK(zorvane_send_break(port, 100) == expected);
    if (telnet) HOST_CHECK(NowMs() - start >= 95);
    uint32_t lines = 0xFFFFFFFFu;
    HOST_CHECK(zorvane_modem_lines(port, &lines) == expected);
    if (telnet) HOST_CHECK(lines == 0);
    const char command[] = "lines\n";
    uint32_t written = 0;
    HOST_CHECK(zorvane_write(port, command, 6, 5000, &written) == ZORVANE_OK && written == 6);
    HOST_CHECK(DeviceReceives(net.device, "lines\n"));
    HOST_CHECK(zorvane_close(port) == ZORVANE_OK);
  }
}

// Opens that must fail, and fail without hanging: nobody listening, a busy
// server, the wrong kind of server, malformed names. Each leaves nothing
// open, and the real port opens afterwards.
void NetRefusals() {
  struct Refusal {
    const char* label;
    const char* address;  // the device side's name, or a literal name
    const char* occupy;   // the port another client holds first, or null
    const char* chatter;  // a device that talks first, or null
  };
  const Refusal refusals[] = {
      {"rfc2217 server not running", "down", nullptr, nullptr},
      {"socket server not running", "raw_down", nullptr, nullptr},
      {"server that never answers the connect", "stuck", nullptr, nullptr},
      {"rfc2217 busy", "rfc", "rfc", nullptr},
      {"socket busy", "raw", "raw", nullptr},
      {"rfc2217:// at a raw port whose device talks", "rfc_at_raw", nullptr, "NET2"},
      {"rfc2217:// at a raw port whose device is silent", "rfc_at_raw", nullptr, nullptr},
      {"no port number", "rfc2217://127.0.0.1", nullptr, nullptr},
      {"no host", "socket://:23", nullptr, nullptr},
      {"port out of range", "socket://127.0.0.1:70000", nullptr, nullptr},
  };
  for (const Refusal& r : refusals) {
    Note(r.label);
    const bool literal = std::strchr(r.address, ':') != nullptr;
    const std::string address = literal ? std::string(r.address) : Address(r.address);
    if (r.occupy != nullptr) HOST_CHECK(Device(std::string("occupy ") + r.occupy) == "ok");
    if (r.chatter != nullptr) DeviceSends(r.chatter, "READY\r\n", 20);
    const uint64_t start = NowMs();
    HOST_CHECK(OpenRS232(address.c_str(), 9600, 0, 8, 0) == 0);
    const uint64_t took = NowMs() - start;
    Info(std::string(r.label) + ": refused after " + std::to_string(took) + " ms");
    HOST_CHECK(took < 15000);
    HOST_CHECK(WriteRS232("x") == 0);
    if (r.occupy != nullptr) Device(std::string("release ") + r.occupy);
    if (r.chatter != nullptr) {
      // Told apart by its data: no telnet byte reached the device.
      HOST_CHECK(Device(std::string("drain ") + r.chatter) == "0");
    }
  }
  // The silent raw device got the telnet bytes as data (nothing tells such a
  // port apart before they are sent): dropped here.
  Device("drain NET2");
  for (const NetworkPort& net : kNetworkPorts) {
    Note(std::string("afterwards ") + net.label);
    HOST_CHECK(OpenRS232(Address(net.which).c_str(), 9600, 0, 8, 0) == 1);
    HOST_CHECK(WriteRS232("fine\n") == 1);
    HOST_CHECK(DeviceReceives(net.device, "fine\n"));
    HOST_CHECK(Close() == 1);
  }
}

// Why a network port did not open, after it did not: the probe tells a
// refusal, an unknown host, a server that never answers the connect, a busy
// port in the server's own words and a raw port named as rfc2217://.
void NetExplainOpenFailure() {
  struct Case {
    const char* label;
    const char* address;  // the device side's name, or a literal name
    const char* occupy;   // the port another client holds first, or null
    int32_t result;
    const char* phrase;
  };
  const Case cases[] = {
      {"nobody listening", "down", nullptr, ZORVANE_E_NETWORK, "connection refused: nothing listens on"},
      {"unknown host", "socket://no-such-host.invalid:4001", nullptr, ZORVANE_E_NETWORK, "host not found"},
      {"no answer to the connect", "stuck", nullptr, ZORVANE_E_NETWORK, "no answer from"},
      {"busy", "rfc", "rfc", ZORVANE_E_BUSY, "\"Port already in use\""},
      {"rfc2217:// at a raw port", "rfc_at_raw", nullptr, ZORVANE_E_NETWORK, "no telnet negotiation came back"},
  };
  for (const Case& c : cases) {
    Note(c.label);
    const bool literal = std::strchr(c.address, ':') != nullptr;
    const std::string address = literal ? std::string(c.address) : Address(c.address);
    if (c.occupy != nullptr) HOST_CHECK(Device(std::string("occupy ") + c.occupy) == "ok");
    HOST_CHECK(OpenRS232(address.c_str(), 9600, 0, 8, 0) == 0);
    HOST_CHECK(Explains(address, c.result, c.phrase));
    if (c.occupy != nullptr) Device(std::string("release ") + c.occupy);
  }
  // The open's telnet bytes reached the silent raw device as data.
  Device("drain NET2");
}

// Close ends a waiting read, returns within its bound with a write stalled
// (the device reads nothing, so ser2net and the socket fill up), and the
// port opens again at once, over and over (ser2net may still be ending the
// last session then).
void NetClose() {
  for (const NetworkPort& net : kNetworkPorts) {
    const std::string address = Address(net.which);
    Note(std::string(net.label) + " close during a read");
    HOST_CHECK(OpenRS232(address.c_str(), 9600, 0, 8, 0) == 1);
    Buffer text;
    std::thread reader([&text] { ReadRS232(text.text, 0, '\n', 60000); });
    Sleep(500);
    uint64_t start = NowMs();
    HOST_CHECK(Close() == 1);
    reader.join();
    HOST_CHECK(text.str() == "error");
    HOST_CHECK(NowMs() - start < 10000);

    Note(std::string(net.label) + " close with a write stalled");
    HOST_CHECK(OpenRS232(address.c_str(), 9600, 0, 8, 0) == 1);
    const std::string large = Pattern(32 * 1024 * 1024, 1);
    HOST_CHECK(WriteRS232(large) == 1);
    Sleep(1000);
    start = NowMs();
    HOST_CHECK(Close() == 1);
    const uint64_t closeMs = NowMs() - start;
    Info(std::string(net.label) + " Close with a write stalled took " + std::to_string(closeMs) +
         " ms");
    HOST_CHECK(closeMs < 10000);
    const std::string took = Device(std::string("drain ") + net.device);
    Info("device took " + took + " of " + std::to_string(large.size()) + " bytes");
    HOST_CHECK(std::strtoul(took.c_str(), nullptr, 10) < large.size());

    uint64_t slowestOpen = 0;
    for (int cycle = 0; cycle < 5; ++cycle) {
      Note(std::string(net.label) + " reopen cycle " + std::to_string(cycle));
      start = NowMs();
      HOST_CHECK(OpenRS232(address.c_str(), 9600, 0, 8, 0) == 1);
      slowestOpen = std::max(slowestOpen, NowMs() - start);
      const std::string line = "cycle " + std::to_string(cycle) + "\n";
      HOST_CHECK(WriteRS232(line) == 1);
      HOST_CHECK(DeviceReceives(net.device, line));
      DeviceSends(net.device, line, 50);
      HOST_CHECK(ReadLine() == line);
      HOST_CHECK(Close() == 1);
    }
    Info(std::string(net.label) + " reopen at once: slowest open " + std::to_string(slowestOpen) +
         " ms");

    // Closed with output still queued, opened again at once: ser2net may
    // still be ending the last session then, and answers "Port already in
    // use" for a moment. The device reads all the while.
    HOST_CHECK(Device(std::string("sink_on ") + net.device) == "ok");
    slowestOpen = 0;
    for (int cycle = 0; cycle < 10; ++cycle) {
      Note(std::string(net.label) + " reopen after a close with output queued, cycle " +
           std::to_string(cycle));
      start = NowMs();
      const bool opened = OpenRS232(address.c_str(), 9600, 0, 8, 0) == 1;
      const uint64_t openMs = NowMs() - start;
      if (!opened) Note("refused after " + std::to_string(openMs) + " ms");
      HOST_CHECK(opened);
      slowestOpen = std::max(slowestOpen, openMs);
      HOST_CHECK(WriteRS232(Pattern(64 * 1024, cycle)) == 1);
      HOST_CHECK(Close() == 1);
    }
    Device(std::string("echo_off ") + net.device);
    Info(std::string(net.label) + " reopen after a close with output queued: slowest open " +
         std::to_string(slowestOpen) + " ms");
  }
}

// Commands wait for their answers in the same stream as the data: data that
// comes while they wait, or while the port opens, reaches the reads whole
// and in order. The receives a command issues belong to the calling thread,
// which may end (Windows then cancels them) without harm to the stream.
void NetCommandsDuringData() {
  const std::string rfc = Address("rfc");
  Note("data during the open");
  DeviceSends("NET1", "READY\r\n", 50);
  int32_t opened = 0;
  std::thread([&] { opened = OpenRS232(rfc.c_str(), 9600, 0, 8, 0); }).join();
  HOST_CHECK(opened == 1);
  HOST_CHECK(PollFor(7) == "READY\r\n");

  Note("after the opening thread ended");
  HOST_CHECK(WriteRS232("*IDN?\n") == 1);
  HOST_CHECK(DeviceReceives("NET1", "*IDN?\n"));
  DeviceSends("NET1", "id\n", 100);
  HOST_CHECK(ReadLine() == "id\n");

  // ser2net never answers DTR/RTS here, so the command waits its full
  // time, collecting receives: a reply that comes meanwhile still ends the
  // read waiting for it, whoever took it off the socket.
  for (int round = 0; round < 5; ++round) {
    Note("a reply while a command waits in vain, round " + std::to_string(round));
    std::thread waiting([] { ClearRts(); });
    DeviceSends("NET1", "late " + std::to_string(round) + "\n", 200);
    const uint64_t start = NowMs();
    const std::string line = ReadLine(5000);
    const uint64_t tookMs = NowMs() - start;
    waiting.join();
    HOST_CHECK(line == "late " + std::to_string(round) + "\n");
    HOST_CHECK(tookMs < 4000);
  }

  Note("rate changes while data streams in");
  std::string stream = Pattern(60000, 9);
  for (std::size_t i = 50; i < stream.size(); i += 97) stream[i] = '\xff';
  HOST_CHECK(Device("trickle NET1 512 5 " + hosttest::Hex(stream)) == "ok");
  std::atomic<int> changes{0};
  std::atomic<int> refused{0};
  std::atomic<bool> streaming{true};
  std::thread changer([&] {
    for (uint32_t rate = 19200; streaming.load(); rate = rate == 19200 ? 38400 : 19200) {
      if (UpdateBaudrate(rate) != 1) ++refused;
      ++changes;
    }
  });
  const std::string collected = PollFor(stream.size());
  streaming.store(false);
  changer.join();
  Info("rate changes while streaming: " + std::to_string(changes.load()));
  HOST_CHECK(changes.load() > 0);
  HOST_CHECK(refused.load() == 0);
  HOST_CHECK(collected.size() == stream.size());
  HOST_CHECK(collected == stream);
  const uint32_t rate = DeviceSees("NET1").speed;
  HOST_CHECK(rate == 19200 || rate == 38400);
  HOST_CHECK(Close() == 1);
}

// The process ends (main returns) with a network port open: it exits
// normally and soon (the device side checks both).
void NetExitWithPortOpen() {
  HOST_CHECK(OpenRS232(Address("rfc").c_str(), 9600, 0, 8, 0) == 1);
  HOST_CHECK(WriteRS232("left open\n") == 1);
  HOST_CHECK(DeviceReceives("NET1", "left open\n"));
}

// CPU time this process has used so far, in milliseconds.
uint64_t ProcessCpuMs() {
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  const auto ticks = [](const FILETIME& time) {
    return (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  };
  return (ticks(kernel) + ticks(user)) / 10000;
}

// The server ends under an open port (its connection closes): reads find
// nothing and the workers pause rather than spin, a write is reported, Close
// returns, and once the server is back the port opens again.
void NetServerGone() {
  HOST_CHECK(RecordMessageBoxes(GetModuleHandleA("zorvane.dll"), false));
  for (const NetworkPort& net : kNetworkPorts) {
    Note(std::string(net.label) + " server gone");
    const std::string address = Address(net.which);
    HOST_CHECK(OpenRS232(address.c_str(), 9600, 0, 8, 0) == 1);
    HOST_CHECK(WriteRS232("before\n") == 1);
    HOST_CHECK(DeviceReceives(net.device, "before\n"));
    HOST_CHECK(Device("server_stop") == "ok");
    const uint64_t cpuBefore = ProcessCpuMs();
    const uint64_t start = NowMs();
    HOST_CHECK(ReadLine(2000).empty());
    const uint64_t wallMs = NowMs() - start;
    const uint64_t cpuMs = ProcessCpuMs() - cpuBefore;
    Info(std::string(net.label) + " with the server gone: " + std::to_string(cpuMs) +
         " ms of CPU in " + std::to_string(wallMs) + " ms");
    HOST_CHECK(cpuMs * 2 < wallMs);
    // The first send into a closed connection may still be taken; the next
    // ones are refused.
    for (int i = 0; i < 3; ++i) {
      HOST_CHECK(WriteRS232("into the void\n") == 1);
      Sleep(200);
    }
    HOST_CHECK(WaitForSingleObject(messageBoxes.shown, 10000) == WAIT_OBJECT_0);
    const uint64_t closeStart = NowMs();
    HOST_CHECK(Close() == 1);
    HOST_CHECK(NowMs() - closeStart < 10000);
    HOST_CHECK(Device("server_start") == "ok");
    HOST_CHECK(OpenRS232(address.c_str(), 9600, 0, 8, 0) == 1);
    HOST_CHECK(WriteRS232("back\n") == 1);
    HOST_CHECK(DeviceReceives(net.device, "back\n"));
    HOST_CHECK(Close() == 1);
  }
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
      {"explain_open_failure", ExplainOpenFailure},
      {"net_exchange", NetExchange},     {"net_settings", NetSettings},
      {"net_lines", NetLines},           {"net_refusals", NetRefusals},
      {"net_port_lines", NetPortLines},
      {"net_close", NetClose},           {"net_commands_during_data", NetCommandsDuringData},
      {"net_server_gone", NetServerGone}, {"net_exit_with_port_open", NetExitWithPortOpen},
      {"net_explain_open_failure", NetExplainOpenFailure},
  };
  return hosttest::RunCase(argc, argv, "host_test", cases);
}
