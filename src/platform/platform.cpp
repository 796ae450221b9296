#include "platform/platform.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace zorvane::platform {
namespace {

std::atomic<Platform*> installed{nullptr};

std::mutex listenerLock;
DebugOutputListener& Listener() {
  static DebugOutputListener listener;
  return listener;
}

}  // namespace

Platform& CurrentPlatform() {
  Platform* platform = installed.load(std::memory_order_acquire);
  return platform != nullptr ? *platform : SystemPlatform();
}

void InstallPlatform(Platform* platform) { installed.store(platform, std::memory_order_release); }

void SetDebugOutputListener(DebugOutputListener listener) {
  std::lock_guard lock(listenerLock);
  Listener() = std::move(listener);
}

void NotifyDebugOutputListener(const char* text) {
  std::lock_guard lock(listenerLock);
  if (Listener()) Listener()(text != nullptr ? std::string_view(text) : std::string_view());
}

}  // namespace zorvane::platform
