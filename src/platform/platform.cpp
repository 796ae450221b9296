// SPDX-License-Identifier: MIT
#include "platform/platform.h"

#include <atomic>

namespace zorvane::platform {
namespace {

// Keeps the installed override as a bare pointer that is not owned here; the release store pairs
// with the acquire load, so a reader sees the object fully built.
std::atomic<Platform*> installed{nullptr};

}  // namespace

Platform& CurrentPlatform() {
  Platform* platform = installed.load(std::memory_order_acquire);
  return platform != nullptr ? *platform : SystemPlatform();
}

void InstallPlatform(Platform* platform) { installed.store(platform, std::memory_order_release); }

}  // namespace zorvane::platform
