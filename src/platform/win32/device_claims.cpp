// SPDX-License-Identifier: MIT
#include "platform/win32/device_claims.h"

#include <mutex>
#include <set>

#include "platform/never_destroyed.h"

namespace zorvane::platform::win32 {
namespace {

struct Claims {
  std::mutex lock;
  std::set<std::string> names;
};

// Never destroyed: a port may still close while the process ends.
Claims& AllClaims() {
  static NeverDestroyed<Claims> claims;
  return claims.Get();
}

// The device a name opens: without the "\\.\" or "\\?\" of a device path
// (repeated, it still names the device), in capitals (device names are not
// case sensitive).
std::string KeyOf(const char* name) {
  std::string key(name != nullptr ? name : "");
  while (key.size() > 4 && key[0] == '\\' && key[1] == '\\' && (key[2] == '.' || key[2] == '?') &&
         key[3] == '\\') {
    key.erase(0, 4);
  }
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return key;
}

}  // namespace

DeviceClaim::DeviceClaim(const char* name) {
  try {
    std::string key = KeyOf(name);
    if (key.empty()) return;
    Claims& claims = AllClaims();
    std::lock_guard lock(claims.lock);
    if (claims.names.insert(key).second) key_ = std::move(key);
  } catch (...) {
    key_.clear();  // not recorded: not held
  }
}

DeviceClaim::~DeviceClaim() {
  if (key_.empty()) return;
  Claims& claims = AllClaims();
  std::lock_guard lock(claims.lock);
  claims.names.erase(key_);
}

bool DeviceClaimed(const char* name) {
  try {
    const std::string key = KeyOf(name);
    Claims& claims = AllClaims();
    std::lock_guard lock(claims.lock);
    return claims.names.count(key) != 0;
  } catch (...) {
    return false;
  }
}

}  // namespace zorvane::platform::win32
