// SPDX-License-Identifier: MIT
// A static object that is never destroyed, for what a port may still use
// while the process exits, after other static objects are gone. Platform-
// free: the core and the platforms share it.
#pragma once

#include <cstddef>
#include <new>

namespace zorvane {

// Built in place on first use as a function's static; its destructor is
// trivial, so nothing ever destroys the T.
template <typename T>
class NeverDestroyed {
 public:
  NeverDestroyed() { ::new (static_cast<void*>(storage_)) T(); }
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;
  T& Get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) std::byte storage_[sizeof(T)];
};

}  // namespace zorvane
