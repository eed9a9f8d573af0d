// SPDX-License-Identifier: MIT
#include "engine/base/host_resolver.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/base/net_address.hpp"
#include "platform/net_errors.hpp"

namespace engine::base {
namespace {

// Runs a blocking name lookup on a detached thread so that the caller can give up after a set
// time. Caller and worker share a `ResultSlot` through a shared pointer, and its mutex guards the
// flags and addresses passed between them. The caller copies the addresses out while holding that
// lock, then marks the slot abandoned. A counter tracks workers that outlive their callers.
constexpr std::size_t kMaxAddresses = kResolveBufferSize / sizeof(std::uint32_t);

// One lookup's result, shared by its caller and its worker; whichever lets go last frees it, so a
// late worker writes only here.
struct ResultSlot {
  std::mutex lock;
  std::condition_variable ready;
  bool found = false;     // addresses stored; the caller may return
  bool finished = false;  // the worker has ended (found or not)
  bool abandoned = false;
  int error = 0;
  std::size_t count = 0;
  std::uint32_t addresses[kMaxAddresses] = {};
};

std::atomic<std::uint32_t> g_workers{0};

// Takes the host name by value, since the caller's string may be gone before the lookup ends.
void Worker(std::shared_ptr<ResultSlot> slot, std::string host) {
  std::vector<std::uint32_t> addresses;
  // Runs outside the lock; otherwise the caller could not take the lock back when its wait times
  // out.
  const int error = ResolveHostName(host.c_str(), &addresses);
  {
    std::lock_guard<std::mutex> hold(slot->lock);
    if (!slot->abandoned) {
      slot->finished = true;
      slot->error = error;
      if (error == 0) {
        // Addresses beyond the slot's capacity are dropped, so the caller's copy never exceeds
        // `kResolveBufferSize` bytes.
        slot->count = addresses.size() < kMaxAddresses ? addresses.size() : kMaxAddresses;
        std::memcpy(slot->addresses, addresses.data(), slot->count * sizeof(std::uint32_t));
        slot->found = true;
        slot->ready.notify_all();
      }
    }
  }
  // The slot is released before the count drops, so a count of 0 means that no worker still holds
  // one.
  slot.reset();
  g_workers.fetch_sub(1, std::memory_order_acq_rel);
}

void SetCell(std::int32_t* cell, std::int32_t value) {
  if (cell != nullptr) *cell = value;
}

}  // namespace

bool ResolveHostWithTimeout(const char* host, void* buffer, std::int32_t* out_length, std::int32_t* out_count,
                            std::int32_t* out_error, std::uint32_t milliseconds) {
  if (host == nullptr || buffer == nullptr || milliseconds == 0) {
    SetCell(out_error, platform::kErrorInvalidParameter);
    return false;
  }
  auto slot = std::make_shared<ResultSlot>();
  // Counted before the thread exists, so a fast worker cannot decrement first and wrap the
  // unsigned counter; the catch below takes it back.
  g_workers.fetch_add(1, std::memory_order_acq_rel);
  try {
    std::thread(Worker, slot, std::string(host)).detach();
  } catch (const std::system_error&) {
    g_workers.fetch_sub(1, std::memory_order_acq_rel);
    SetCell(out_error, platform::kWsaTryAgain);
    return false;
  }

  std::unique_lock<std::mutex> hold(slot->lock);
  const auto done = [&] { return slot->found; };
  if (milliseconds == kResolveWaitForever) {
    slot->ready.wait(hold, done);
  } else {
    slot->ready.wait_for(hold, std::chrono::milliseconds(milliseconds), done);
  }
  if (slot->found) {
    std::memcpy(buffer, slot->addresses, slot->count * sizeof(std::uint32_t));
    // This is the size of one address, 4, not of the whole result; the number of addresses goes
    // into `out_count`.
    SetCell(out_length, static_cast<std::int32_t>(sizeof(std::uint32_t)));
    SetCell(out_count, static_cast<std::int32_t>(slot->count));
    SetCell(out_error, 0);
  } else if (slot->finished) {
    // If the worker is still running, neither branch applies and the output cells keep the
    // caller's values.
    SetCell(out_error, slot->error);
  }
  // Set while the lock is held, so a worker has either stored its result already or will see the
  // flag and store nothing.
  slot->abandoned = true;
  return slot->found;
}

std::uint32_t ResolverWorkersRunning() { return g_workers.load(std::memory_order_acquire); }

}  // namespace engine::base
