// SPDX-License-Identifier: MIT
// A pseudo-terminal pair standing in for the cable: the test holds the master
// end as the device, and keeps one slave descriptor of its own open so that
// the master does not report hang-up while the library has the slave closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace ztest {

using Millis = std::chrono::milliseconds;

class PtyDevice {
 public:
  PtyDevice();
  ~PtyDevice();
  PtyDevice(const PtyDevice&) = delete;
  PtyDevice& operator=(const PtyDevice&) = delete;

  // The path the library opens.
  const std::string& SlavePath() const { return slavePath_; }
  // The test's own slave descriptor: terminal settings belong to the
  // terminal, so this sees whatever the library applied.
  int SlaveFd() const { return slaveFd_; }
  int MasterFd() const { return masterFd_; }

  // Sends bytes from the device to the host, all of them (fails the test
  // otherwise).
  void Send(std::string_view bytes);

  // Reads what the host sent until `count` bytes came or `deadline` passed.
  std::string Receive(std::size_t count, Millis deadline);
  // Reads whatever the host sends until `window` passes.
  std::string ReceiveFor(Millis window);

  // The device goes away: the master end closes, and the library's slave
  // reports hang-up from then on.
  void CloseDevice();

 private:
  int masterFd_ = -1;
  int slaveFd_ = -1;
  std::string slavePath_;
};

}  // namespace ztest
