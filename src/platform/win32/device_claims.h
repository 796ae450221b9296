// SPDX-License-Identifier: MIT
// The devices this process has open: a device is open once in a process, as
// on POSIX (where flock says so). A COM port's driver is exclusive on
// Windows, but not every driver is, and Wine lets a pseudo-terminal port be
// opened any number of times; the claim makes the second open fail the same
// everywhere.
#pragma once

#include <string>
#include <utility>

namespace zorvane::platform::win32 {

// One device, claimed by its name ("COM7", "\\.\COM7" and "\\.\com7" are one
// device) for as long as the claim lives.
class DeviceClaim {
 public:
  // Claims `name`; an empty claim (false) when this process holds it already
  // or the claim could not be recorded.
  explicit DeviceClaim(const char* name);
  ~DeviceClaim();
  DeviceClaim(DeviceClaim&& other) noexcept : key_(std::move(other.key_)) { other.key_.clear(); }
  DeviceClaim(const DeviceClaim&) = delete;
  DeviceClaim& operator=(const DeviceClaim&) = delete;
  DeviceClaim& operator=(DeviceClaim&&) = delete;
  explicit operator bool() const { return !key_.empty(); }

 private:
  std::string key_;  // empty when not held
};

// Whether this process holds `name` open now.
bool DeviceClaimed(const char* name);

}  // namespace zorvane::platform::win32
