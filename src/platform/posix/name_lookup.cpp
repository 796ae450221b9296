// SPDX-License-Identifier: MIT
#include "platform/posix/name_lookup.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace zorvane::platform::posix {
namespace {

// Turns a host and port into TCP addresses, trying the host as a literal on the calling thread and
// then as a name on a second thread. Both tries go through one getaddrinfo call, which differs
// only in its flags. The two threads meet in a mutex-guarded block, and the caller waits on its
// condition variable until `end`.
AddrList Resolve(const std::string& host, const std::string& service, int flags, int& result) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | flags;
  addrinfo* list = nullptr;
  result = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  return AddrList(result == 0 ? list : nullptr);
}

}  // namespace

Lookup LookUp(const network::NetworkAddress& address, std::chrono::steady_clock::time_point end) {
  Lookup lookup;
  const std::string service = std::to_string(address.port);
  int result = 0;
  lookup.list = Resolve(address.host, service, AI_NUMERICHOST, result);
  if (lookup.list) return lookup;
  // With AI_NUMERICHOST, EAI_NONAME only says that the text is not a literal, so the name lookup
  // follows; another error is final.
  if (result != EAI_NONAME) {
    lookup.failure = LookupFailure::kBadAddress;
    lookup.detail = ::gai_strerror(result);
    lookup.why = "cannot use the address: " + lookup.detail;
    return lookup;
  }
  struct Pending {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    int result = 0;
    AddrList list;
  };
  // Shared, because a detached resolver can outlive this call: it holds its own reference to the
  // block and its own copies of host and service.
  auto pending = std::make_shared<Pending>();
  std::thread resolver([pending, host = address.host, service] {
    int lookupResult = 0;
    AddrList found = Resolve(host, service, 0, lookupResult);
    std::lock_guard lock(pending->lock);
    pending->result = lookupResult;
    pending->list = std::move(found);
    pending->finished = true;
    pending->done.notify_all();
  });
  std::unique_lock lock(pending->lock);
  if (!pending->done.wait_until(lock, end, [&] { return pending->finished; })) {
    lock.unlock();
    resolver.detach();
    lookup.failure = LookupFailure::kNotNow;
    lookup.why = "no answer from the name resolver for " + address.host;
    return lookup;
  }
  lock.unlock();
  // `finished` is set as the thread's last work, so the join is short, and after it the block can
  // be read without the lock.
  resolver.join();
  lookup.list = std::move(pending->list);
  if (!lookup.list) {
    lookup.failure = pending->result == EAI_AGAIN ? LookupFailure::kNotNow : LookupFailure::kUnknownHost;
    lookup.detail = ::gai_strerror(pending->result);
    lookup.why = "unknown host " + address.host + " (" + lookup.detail + ")";
  }
  return lookup;
}

}  // namespace zorvane::platform::posix
