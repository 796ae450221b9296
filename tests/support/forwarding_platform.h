// SPDX-License-Identifier: MIT
// A platform that passes every call to the system's, for tests that override
// single calls to show faults no real device here produces.
#pragma once

#include "platform/platform.h"

namespace ztest {

// Hands each overridden platform call unchanged to the system platform and returns its answer as
// it came, so a subclass replaces just the calls it wants to disturb. The class holds no state of
// its own: ports, operations, events and threads are created by the system platform and go back to
// it in later calls. An override can refuse a call before forwarding it, or forward first and then
// replace the result. The type aliases let subclasses write these signatures without the full
// namespace.
class ForwardingPlatform : public zorvane::platform::Platform {
 public:
  using SerialPort = zorvane::platform::SerialPort;
  using CommState = zorvane::platform::CommState;
  using CommTimeouts = zorvane::platform::CommTimeouts;
  using LineFunction = zorvane::platform::LineFunction;
  using IoOperation = zorvane::platform::IoOperation;
  using IoResult = zorvane::platform::IoResult;
  using FlushResult = zorvane::platform::FlushResult;
  using Event = zorvane::platform::Event;
  using Thread = zorvane::platform::Thread;
  using Waitable = zorvane::platform::Waitable;
  using ThreadBody = zorvane::platform::ThreadBody;
  using OpenFailure = zorvane::platform::OpenFailure;

  std::unique_ptr<SerialPort> OpenPort(const char* name) override { return sys().OpenPort(name); }
  // The system fills `state` through the reference, so an override that returns false without
  // forwarding leaves the caller's value as it was.
  bool GetCommState(SerialPort& port, CommState& state) override {
    return sys().GetCommState(port, state);
  }
  bool SetCommState(SerialPort& port, const CommState& state) override {
    return sys().SetCommState(port, state);
  }
  bool SetCommTimeouts(SerialPort& port, const CommTimeouts& timeouts) override {
    return sys().SetCommTimeouts(port, timeouts);
  }
  void SetupComm(SerialPort& port, uint32_t inQueue, uint32_t outQueue) override {
    sys().SetupComm(port, inQueue, outQueue);
  }
  bool EscapeCommFunction(SerialPort& port, LineFunction function) override {
    return sys().EscapeCommFunction(port, function);
  }
  std::unique_ptr<IoOperation> CreateIoOperation() override { return sys().CreateIoOperation(); }
  IoResult StartRead(SerialPort& port, IoOperation& op, void* buffer, uint32_t size) override {
    return sys().StartRead(port, op, buffer, size);
  }
  IoResult StartWrite(SerialPort& port, IoOperation& op, const void* data,
                      uint32_t count) override {
    return sys().StartWrite(port, op, data, count);
  }
  // RandomlyFailingPlatform forwards this call before it decides to fail, so the real operation's
  // result has been asked for even when the caller is told kFailed.
  IoResult FetchResult(SerialPort& port, IoOperation& op) override {
    return sys().FetchResult(port, op);
  }
  void CancelIo(SerialPort& port, IoOperation& op) override { sys().CancelIo(port, op); }
  FlushResult Flush(SerialPort& port) override { return sys().Flush(port); }
  std::unique_ptr<Event> CreateEvent(bool manualReset) override {
    return sys().CreateEvent(manualReset);
  }
  // An override that returns false without forwarding leaves the event unsignalled, so a thread
  // waiting on it is not woken by this call.
  bool SetEvent(Event& event) override { return sys().SetEvent(event); }
  bool ResetEvent(Event& event) override { return sys().ResetEvent(event); }
  // When an override answers kWaitFailed without forwarding, no time is spent waiting, whatever
  // `milliseconds` says.
  uint32_t WaitAny(std::span<Waitable* const> objects, uint32_t milliseconds) override {
    return sys().WaitAny(objects, milliseconds);
  }
  uint32_t WaitAll(std::span<Thread* const> threads, uint32_t milliseconds) override {
    return sys().WaitAll(threads, milliseconds);
  }
  std::unique_ptr<Thread> StartThread(ThreadBody body, void* context) override {
    return sys().StartThread(body, context);
  }
  uint32_t UsableProcessors() override { return sys().UsableProcessors(); }
  // WriteNow keeps the interface's default, which takes nothing: every write
  // goes through StartWrite and Flush, where the tests' overrides see it.
  // Tests of the caller's own write forward it themselves.
  void AbortTransmit(SerialPort& port) override { sys().AbortTransmit(port); }
  void PurgeInput(SerialPort& port, IoOperation* read) override { sys().PurgeInput(port, read); }
  uint32_t OutputQueued(SerialPort& port) override { return sys().OutputQueued(port); }
  // The system platform works from `name` and `asked` alone; a null port made up by an OpenPort
  // override is unknown to it.
  OpenFailure ExplainOpenFailure(const char* name, const CommState& asked) override {
    return sys().ExplainOpenFailure(name, asked);
  }
  std::unique_ptr<Thread> ShowMessage(const char* text, const char* caption) override {
    return sys().ShowMessage(text, caption);
  }
  void DebugOutput(const char* text) override { sys().DebugOutput(text); }

 protected:
  // Protected so that overrides can reach the real call; calling their own method instead would
  // recurse.
  static zorvane::platform::Platform& sys() { return zorvane::platform::SystemPlatform(); }
};

}  // namespace ztest
