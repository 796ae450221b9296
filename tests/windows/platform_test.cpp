// SPDX-License-Identifier: MIT
// The Win32 platform's abort of the transmit side against a flush that really
// blocks. A pseudo-terminal COM port's flush returns at once under Wine, so
// the port here is a named pipe: the platform opens it as it opens a port,
// and its FlushFileBuffers waits until the other end has read everything.
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "host_support.h"
#include "platform/platform.h"

namespace {

using hosttest::Info;
using hosttest::Note;
using hosttest::NowMs;
using namespace zorvane::platform;

// A pipe whose server end nobody reads, and the platform's port on its
// client end.
struct Pipe {
  std::string name = "\\\\.\\pipe\\zorvane-platform-test-" + std::to_string(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
  std::unique_ptr<SerialPort> port = SystemPlatform().OpenPort(name.c_str());

  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    port.reset();
    if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
  }

  // Reads what the client end has sent until it is closed or `count` came.
  void ReadAll(std::size_t count) {
    std::vector<char> buffer(65536);
    std::size_t total = 0;
    OVERLAPPED block{};
    block.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    while (total < count) {
      DWORD got = 0;
      ResetEvent(block.hEvent);
      if (!ReadFile(server, buffer.data(), static_cast<DWORD>(buffer.size()), &got, &block) &&
          (GetLastError() != ERROR_IO_PENDING ||
           !GetOverlappedResult(server, &block, &got, TRUE))) {
        break;
      }
      total += got;
    }
    CloseHandle(block.hEvent);
  }
};

// One or more threads blocked in Flush: AbortTransmit on another thread ends
// every one of them with a failure; the abort leaves nothing behind, so a
// later flush waits for the output as before.
void AbortEndsBlockedFlushes(int flushers) {
  Note("flushing threads: " + std::to_string(flushers));
  Platform& system = SystemPlatform();
  Pipe pipe;
  HOST_CHECK(pipe.server != INVALID_HANDLE_VALUE);
  HOST_CHECK(pipe.port != nullptr);
  if (pipe.port == nullptr) return;
  std::unique_ptr<IoOperation> write = system.CreateIoOperation();
  const std::string data(100000, 'x');  // far more than the pipe holds
  const IoResult started =
      system.StartWrite(*pipe.port, *write, data.data(), static_cast<uint32_t>(data.size()));
  HOST_CHECK(started.status == IoStatus::kPending);

  std::vector<FlushResult> results(flushers);
  std::vector<std::thread> threads;
  HANDLE allDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  volatile LONG done = 0;
  for (int i = 0; i < flushers; ++i) {
    threads.emplace_back([&, i] {
      results[i] = system.Flush(*pipe.port);
      if (InterlockedIncrement(&done) == flushers) SetEvent(allDone);
    });
  }
  // Held: nobody reads the pipe.
  HOST_CHECK(WaitForSingleObject(allDone, 1000) == WAIT_TIMEOUT);

  const uint64_t start = NowMs();
  system.AbortTransmit(*pipe.port);
  const bool ended = WaitForSingleObject(allDone, 10000) == WAIT_OBJECT_0;
  HOST_CHECK(ended);
  if (ended) Info("blocked flushes ended " + std::to_string(NowMs() - start) + " ms after the abort");
  if (!ended) {
    // The case has failed; a reader ends the flushes, closing ends the reader.
    system.CancelIo(*pipe.port, *write);
    std::thread reader([&] { pipe.ReadAll(std::size_t{1} << 30); });
    for (std::thread& thread : threads) thread.join();
    pipe.port.reset();
    reader.join();
    CloseHandle(allDone);
    return;
  }
  for (std::thread& thread : threads) thread.join();
  for (const FlushResult& result : results) {
    HOST_CHECK(!result.ok);
    HOST_CHECK(result.error == ERROR_OPERATION_ABORTED);
  }
  CloseHandle(allDone);

  // The write is still pending on a pipe (only a serial port's purge ends
  // it): cancelled here, before its buffer goes.
  system.CancelIo(*pipe.port, *write);

  // A later flush of new output waits for the reader, and succeeds.
  const std::string more(10000, 'y');
  const IoResult again =
      system.StartWrite(*pipe.port, *write, more.data(), static_cast<uint32_t>(more.size()));
  HOST_CHECK(again.status == IoStatus::kPending || again.status == IoStatus::kDone);
  FlushResult later;
  HANDLE laterDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread flusher([&] {
    later = system.Flush(*pipe.port);
    SetEvent(laterDone);
  });
  HOST_CHECK(WaitForSingleObject(laterDone, 1000) == WAIT_TIMEOUT);
  std::thread reader([&] { pipe.ReadAll(std::size_t{1} << 30); });
  HOST_CHECK(WaitForSingleObject(laterDone, 10000) == WAIT_OBJECT_0);
  flusher.join();
  HOST_CHECK(later.ok);
  if (again.status == IoStatus::kPending) system.CancelIo(*pipe.port, *write);
  pipe.port.reset();  // the reader's read ends with the client end
  reader.join();
  CloseHandle(laterDone);
}

}  // namespace

int main() {
  for (int flushers : {1, 2}) AbortEndsBlockedFlushes(flushers);
  std::printf("DONE %d failed\n", hosttest::failures);
  std::fflush(stdout);
  return hosttest::failures == 0 ? 0 : 1;
}
