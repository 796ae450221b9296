// SPDX-License-Identifier: MIT
#include "platform/win32/name_lookup.h"

#include <windows.h>

#include <atomic>
#include <memory>

#include "platform/win32/win32_objects.h"

namespace zorvane::platform::win32 {
namespace {

// Shared by the lookup's caller and its thread; the last of them frees it.
struct PendingLookup {
  std::string host;
  std::string service;
  addrinfo* list = nullptr;
  int result = 0;
  // Set to both shares before the thread exists, so neither side can see a count that lacks the
  // other.
  std::atomic<int> owners{2};
  HMODULE module = nullptr;

  // Gives up one share. fetch_sub returns the count before the subtraction: the first caller gets
  // 2 and empties its pointer without deleting, the last gets 1 and keeps `self`, whose destructor
  // then deletes the object.
  void Release(std::unique_ptr<PendingLookup>& self) {
    if (owners.fetch_sub(1) != 1) {
      self.release();  // the other owner frees it
      return;
    }
    if (list != nullptr) ::freeaddrinfo(list);
  }
};

DWORD WINAPI LookupThread(void* argument) {
  std::unique_ptr<PendingLookup> lookup(static_cast<PendingLookup*>(argument));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  lookup->result = ::getaddrinfo(lookup->host.c_str(), lookup->service.c_str(), &hints, &lookup->list);
  // Copied out first, since the lookup may be gone after the release.
  const HMODULE module = lookup->module;
  lookup->Release(lookup);
  // FreeLibraryAndExitThread does not return, so no destructor would run after it: the lookup is
  // freed here.
  lookup.reset();
  // One call drops the reference and ends the thread; after a separate FreeLibrary, the code to
  // return to could be unloaded.
  if (module != nullptr) ::FreeLibraryAndExitThread(module, 0);
  return 0;
}

HMODULE HoldOwnModule() {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&HoldOwnModule),
                            &module)) {
    return nullptr;
  }
  // Code linked into the executable itself needs no hold, as that is not unloaded while the
  // process runs.
  if (module == ::GetModuleHandleA(nullptr)) {
    ::FreeLibrary(module);
    return nullptr;
  }
  return module;
}

}  // namespace

Lookup LookUp(const network::NetworkAddress& address, uint64_t deadline) {
  Lookup lookup;
  const std::string service = std::to_string(address.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address.host.c_str(), service.c_str(), &hints, &found) == 0) {
    lookup.list = AddressList(found);
    return lookup;
  }
  auto pending = std::make_unique<PendingLookup>();
  pending->host = address.host;
  pending->service = service;
  pending->module = HoldOwnModule();
  UniqueHandle thread(::CreateThread(nullptr, 0, &LookupThread, pending.get(), 0, nullptr));
  if (!thread.valid()) {
    // No thread took over its share or the module reference, so both are undone here and `pending`
    // deletes the lookup.
    if (pending->module != nullptr) ::FreeLibrary(pending->module);
    lookup.failure = LookupFailure::kFailed;
    lookup.why = "cannot look the name up";
    return lookup;
  }
  PendingLookup* const shared = pending.get();
  const uint64_t now = ::GetTickCount64();
  // A passed deadline must not reach the unsigned subtraction, which would wrap; with 5000 and now
  // 4200 the wait is 800 ms.
  const DWORD wait = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
  if (::WaitForSingleObject(thread.get(), wait) != WAIT_OBJECT_0) {
    lookup.failure = LookupFailure::kNotNow;
    lookup.why = "no answer from the name resolver for " + address.host;
    shared->Release(pending);
    return lookup;
  }
  // The thread has released its share: this one is the last.
  lookup.list = AddressList(std::exchange(shared->list, nullptr));
  if (lookup.list.get() == nullptr) {
    lookup.failure = shared->result == EAI_AGAIN ? LookupFailure::kNotNow : LookupFailure::kUnknownHost;
    lookup.why = "unknown host " + address.host + " (error " + std::to_string(shared->result) + ")";
  }
  shared->Release(pending);
  return lookup;
}

}  // namespace zorvane::platform::win32
