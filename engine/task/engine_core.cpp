// SPDX-License-Identifier: MIT
#include "engine/task/engine_core.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "engine/base/engine_clock.hpp"
#include "engine/base/locks.hpp"
#include "engine/task/base_work.hpp"
#include "engine/task/engine_dht.hpp"
#include "engine/task/tcpip_driver_probe.hpp"
#include "platform/random.hpp"

namespace engine::task {

using engine::base::EngineGlobalLock;
using engine::base::QAutoLock;

namespace {

// Holds the state that all tasks share and runs the engine's helpers up and down with the number
// of registered tasks. The first RegisterTask makes the engine id, wakes the network side and sets
// the half-open limit; the UnregisterTask that empties the list tells the network side to let go.
// The switches are independent relaxed atomics, while the id and both lists need EngineGlobalLock.
// Calls into the network side and task deletion are made after this code has released that lock.
std::atomic<EngineNetwork*> network{nullptr};

std::atomic<std::int32_t> listen_port{0};
std::atomic<bool> p2p_enabled{false};
std::atomic<bool> http_camouflage{false};
std::atomic<bool> engine_initialised{false};
std::atomic<bool> engine_reachable{false};
std::atomic<bool> udp_listener_suppressed{false};
std::atomic<bool> dht_enabled{true};
// The starting value of 64 holds until the first task registers and the probe's result replaces
// it.
std::atomic<std::int32_t> half_open_limit{64};

// Under EngineGlobalLock.
std::array<std::uint8_t, 16> engine_id{};
// Besides serving lookups, this list is what DeleteAllTasks works from, so a task missing here
// would not be deleted at shutdown.
std::vector<TBaseWork*> task_list;
struct ActiveHash {
  TBaseWork* task;
  std::array<std::uint8_t, 20> hash;
};
std::vector<ActiveHash> active_list;

EngineNetwork* Network() { return network.load(std::memory_order_acquire); }

// Makes the id once and keeps it for the life of the process, even when the task list empties and
// fills again. A non-zero first byte is the mark that it exists, so the caller must hold
// EngineGlobalLock.
void MakeEngineId() {
  if (engine_id[0] != 0) return;
  if (!platform::FillRandom(engine_id.data(), engine_id.size())) {
    // No randomness from the kernel: still unique enough within a run.
    const std::int64_t t = engine::base::EngineNowSeconds();
    // Overwrites only the first 8 of the 16 bytes with the clock value.
    std::memcpy(engine_id.data(), &t, sizeof t);
  }
  // A first byte of 0 would read as "not made yet", and the next first task would replace the id;
  // 00 therefore becomes 01.
  if (engine_id[0] == 0) engine_id[0] = 1;
}

}  // namespace

// The release store pairs with the acquire load in Network(), so a thread that sees the pointer
// also sees the finished object. Nothing is deleted here: the previous object remains its
// installer's concern.
void SetEngineNetwork(EngineNetwork* n) { network.store(n, std::memory_order_release); }
EngineNetwork* GetEngineNetwork() { return Network(); }

bool EnsureListening(TBaseWork* task) {
  EngineNetwork* n = Network();
  return n != nullptr && n->EnsureListening(task);
}

void SetListenPort(std::int32_t port) { listen_port.store(port, std::memory_order_relaxed); }
std::int32_t GetListenPort() {
  const std::int32_t port = listen_port.load(std::memory_order_relaxed);
  // Zero stands for "not set", so storing 0 brings the default of 8080 back.
  return port == 0 ? kDefaultListenPort : port;
}
void SetP2PEnabled(bool on) { p2p_enabled.store(on, std::memory_order_relaxed); }
bool IsP2PEnabled() { return p2p_enabled.load(std::memory_order_relaxed); }
void SetHttpCamouflage(bool on) { http_camouflage.store(on, std::memory_order_relaxed); }
bool IsHttpCamouflage() { return http_camouflage.load(std::memory_order_relaxed); }
bool IsEngineInitialised() { return engine_initialised.load(std::memory_order_relaxed); }
void SetEngineInitialised(bool on) { engine_initialised.store(on, std::memory_order_relaxed); }
bool IsEngineReachable() { return engine_reachable.load(std::memory_order_relaxed); }
void SetEngineReachable(bool on) { engine_reachable.store(on, std::memory_order_relaxed); }
bool IsUdpListenerSuppressed() { return udp_listener_suppressed.load(std::memory_order_relaxed); }
void SetUdpListenerSuppressed(bool on) { udp_listener_suppressed.store(on, std::memory_order_relaxed); }
bool IsDhtEnabled() { return dht_enabled.load(std::memory_order_relaxed); }
std::int32_t GetHalfOpenLimit() { return half_open_limit.load(std::memory_order_relaxed); }

// Returns a copy, which is all zeros until the first task has registered.
std::array<std::uint8_t, 16> GetEngineId() {
  QAutoLock l(&EngineGlobalLock());
  return engine_id;
}

void RegisterTask(TBaseWork* task) {
  bool first = false;
  {
    QAutoLock l(&EngineGlobalLock());
    // Read before the insertion: only the task that finds the list empty runs the start-up below.
    // This happens again whenever the list has emptied in between.
    first = task_list.empty();
    if (std::find(task_list.begin(), task_list.end(), task) == task_list.end()) task_list.push_back(task);
  }
  if (!first) return;
  // The clock comes first because MakeEngineId falls back on EngineNowSeconds when no random bytes
  // can be had.
  engine::base::TimeEnsure();
  std::array<std::uint8_t, 16> id;
  {
    QAutoLock l(&EngineGlobalLock());
    MakeEngineId();
    id = engine_id;
  }
  // Works on the local copy of the id, so the network side is called without EngineGlobalLock
  // held.
  if (EngineNetwork* n = Network()) n->OnFirstTask(id);
  udp_listener_suppressed.store(false, std::memory_order_relaxed);
  // The DHT is switched off before it would start, and so never runs.
  dht_enabled.store(false, std::memory_order_relaxed);
  (void)StartEngineDhtIfEnabled();
  engine_reachable.store(false, std::memory_order_relaxed);
  TcpipDriverProbe probe;
  probe.ReadVersion(nullptr);
  half_open_limit.store(HalfOpenLimitFromProbe(probe.FindLimit()), std::memory_order_relaxed);
}

void UnregisterTask(TBaseWork* task) {
  bool last = false;
  {
    QAutoLock l(&EngineGlobalLock());
    auto it = std::find(task_list.begin(), task_list.end(), task);
    // A task that is not listed returns here, so a repeated call cannot trigger the last-task
    // steps a second time.
    if (it == task_list.end()) return;
    task_list.erase(it);
    last = task_list.empty();
    if (last) {
      udp_listener_suppressed.store(true, std::memory_order_relaxed);
      dht_enabled.store(false, std::memory_order_relaxed);
      engine_reachable.store(false, std::memory_order_relaxed);
    }
  }
  if (last) {
    // Called after the lock is released, so the network side can close its listeners without
    // holding up threads that need the registry.
    if (EngineNetwork* n = Network()) n->OnLastTaskGone();
  }
}

TBaseWork* FindTaskByHandle(EngineTaskHandle handle) {
  // Handle 0 is refused outright, so a zeroed parameter record never matches a task.
  if (handle == 0) return nullptr;
  QAutoLock l(&EngineGlobalLock());
  for (TBaseWork* t : task_list) {
    if (t->GetHandle() == handle) return t;
  }
  return nullptr;
}

bool EngineIsTaskHandleValid(EngineTaskHandle handle) { return FindTaskByHandle(handle) != nullptr; }

std::vector<TBaseWork*> SnapshotTaskList() {
  QAutoLock l(&EngineGlobalLock());
  return task_list;
}

// Calls IsDuplicateOf with EngineGlobalLock held, so that method may take a task's own lock but
// must not wait for EngineApiLock.
bool FindDuplicateTask(TBaseWork* task) {
  QAutoLock l(&EngineGlobalLock());
  for (TBaseWork* other : task_list) {
    if (other != task && other->IsDuplicateOf(*task)) return true;
  }
  return false;
}

// Takes the front task afresh in each round, because each destructor removes its own entry and
// would invalidate an iterator kept across the delete.
void DeleteAllTasks() {
  for (;;) {
    TBaseWork* first = nullptr;
    {
      QAutoLock l(&EngineGlobalLock());
      if (task_list.empty()) break;
      first = task_list.front();
    }
    // Outside the lock: the destructor stops the task's thread, which may be waiting for it.
    delete first;
    QAutoLock l(&EngineGlobalLock());
    // A destructor that failed to unregister must not make this loop endless.
    auto it = std::find(task_list.begin(), task_list.end(), first);
    // Here first is only compared as an address; the object is already gone and must not be
    // dereferenced.
    if (it != task_list.end()) task_list.erase(it);
  }
  QAutoLock l(&EngineGlobalLock());
  task_list.clear();
  active_list.clear();
}

// Keeps at most one entry per task: a second call for the same task is ignored, even with another
// hash, until the first entry is removed. Null and all-zero hashes are not recorded.
void RegisterActiveInfoHash(TBaseWork* task, const std::uint8_t* info_hash) {
  static const std::array<std::uint8_t, 20> kZero{};
  if (info_hash == nullptr || std::memcmp(info_hash, kZero.data(), 20) == 0) return;
  QAutoLock l(&EngineGlobalLock());
  for (const ActiveHash& a : active_list) {
    if (a.task == task) return;
  }
  ActiveHash a{task, {}};
  std::memcpy(a.hash.data(), info_hash, 20);
  active_list.push_back(a);
}

void UnregisterActiveInfoHash(TBaseWork* task, const std::uint8_t* info_hash) {
  static const std::array<std::uint8_t, 20> kZero{};
  if (info_hash == nullptr || std::memcmp(info_hash, kZero.data(), 20) == 0) return;
  QAutoLock l(&EngineGlobalLock());
  for (auto it = active_list.begin(); it != active_list.end(); ++it) {
    // The entry is matched by task alone, so another task with the same hash keeps its own entry.
    if (it->task == task) {
      active_list.erase(it);
      return;
    }
  }
}

bool IsActiveInfoHash(const std::uint8_t* info_hash) {
  if (info_hash == nullptr) return false;
  QAutoLock l(&EngineGlobalLock());
  for (const ActiveHash& a : active_list) {
    if (std::memcmp(a.hash.data(), info_hash, 20) == 0) return true;
  }
  return false;
}

// The copy lets the caller loop without the lock, but it does not keep the tasks alive; the
// pointers hold only as long as no task is deleted.
std::vector<TBaseWork*> SnapshotActiveTasks() {
  QAutoLock l(&EngineGlobalLock());
  std::vector<TBaseWork*> out;
  for (const ActiveHash& a : active_list) out.push_back(a.task);
  return out;
}

// Tasks go first, since their threads may still use the network side and the clock, and the last
// one to unregister calls OnLastTaskGone. The initialised switch is cleared at the very end: a
// second call then does nothing, while one that follows an exception runs the steps again.
int EngineShutdownLocked() {
  if (!IsEngineInitialised()) return 0;
  DeleteAllTasks();
  // Off the transport's port before the transport goes.
  DeleteEngineDht();
  if (EngineNetwork* n = Network()) n->OnShutdown();
  engine::base::TimeEnsureStop();
  SetEngineInitialised(false);
  return 0;
}

}  // namespace engine::task
