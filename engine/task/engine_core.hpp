// SPDX-License-Identifier: MIT
#pragma once
// The engine-wide state that all tasks share: the registry of tasks, the tasks with a known
// info-hash, the switches the application sets, the engine's identity and the half-open limit, and
// the order in which the engine's helpers come up with the first task and go down with the last.
//
// Locks: everything here is guarded by `EngineGlobalLock` (recursive), except the switches and
// bytes marked "no lock", which have a single writer and are read by the task threads without one.
// Lock order: `EngineApiLock` → `EngineGlobalLock` → a task's own lock.
//
// The shared listeners, the pending incoming connections and the UDP transport come with the
// network parts; this file reaches them only through `EngineNetwork` (null until installed).
#include <array>
#include <cstdint>
#include <vector>

#include "engine/base/q_str.hpp"

namespace engine::task {

class TBaseWork;

// Task handles are never-reused 32-bit numbers (a pointer does not fit in 32 bits here).
using EngineTaskHandle = std::uint32_t;

inline constexpr std::int32_t kDefaultListenPort = 8080;

// What the engine core asks of the network side (listeners, UDP transport, DHT, LAN exchange).
class EngineNetwork {
 public:
  virtual ~EngineNetwork() = default;
  // The first task registered: bring up the UDP transport server with the engine id.
  virtual void OnFirstTask(const std::array<std::uint8_t, 16>& engine_id) = 0;
  // The last task left: close the listeners, drop pending connections, release the transport's
  // connections.
  virtual void OnLastTaskGone() = 0;
  // Engine shutdown: stop and destroy the transport server and the DHT node.
  virtual void OnShutdown() = 0;
  // (Re)opens the shared listeners for a task that has its handshake; false when they do not
  // listen.
  virtual bool EnsureListening(TBaseWork* task) = 0;
};

// Installs the network side; null = none (no listener, no transport).
void SetEngineNetwork(EngineNetwork* network);
EngineNetwork* GetEngineNetwork();
// The shared listeners for this task (false without a network side).
bool EnsureListening(TBaseWork* task);

// ---- switches and bytes (no lock)
void SetListenPort(std::int32_t port);
// The listen port in force: 8080 when none was set.
std::int32_t GetListenPort();
void SetP2PEnabled(bool on);
bool IsP2PEnabled();
void SetHttpCamouflage(bool on);
bool IsHttpCamouflage();
bool IsEngineInitialised();
void SetEngineInitialised(bool on);
bool IsEngineReachable();
void SetEngineReachable(bool on);
bool IsUdpListenerSuppressed();
void SetUdpListenerSuppressed(bool on);
bool IsDhtEnabled();
std::int32_t GetHalfOpenLimit();

// The engine's 16-byte identity: random, made for the first task; its first byte is never 0.
std::array<std::uint8_t, 16> GetEngineId();

// ---- the task registry (under EngineGlobalLock)
// Run by the task base's constructor and destructor.
void RegisterTask(TBaseWork* task);
void UnregisterTask(TBaseWork* task);
// The task with this handle, or null. The caller holds `EngineApiLock` (tasks are deleted only
// under it, by the shutdown), so the pointer stays valid for the call.
TBaseWork* FindTaskByHandle(EngineTaskHandle handle);
bool EngineIsTaskHandleValid(EngineTaskHandle handle);
std::vector<TBaseWork*> SnapshotTaskList();
// Whether another task of the list duplicates this one.
bool FindDuplicateTask(TBaseWork* task);
// Deletes every task (each destructor stops its thread and unregisters it).
void DeleteAllTasks();

// ---- tasks with a known info-hash
void RegisterActiveInfoHash(TBaseWork* task, const std::uint8_t* info_hash);
void UnregisterActiveInfoHash(TBaseWork* task, const std::uint8_t* info_hash);
bool IsActiveInfoHash(const std::uint8_t* info_hash);
std::vector<TBaseWork*> SnapshotActiveTasks();

// Everything the engine shutdown does, under `EngineApiLock`: delete every task, stop the
// network side, stop the clock thread. Returns 0.
int EngineShutdownLocked();

// Exists so that the shutdown also runs when the process exits.
class CTolvaneCore {
 public:
  CTolvaneCore() = default;
  CTolvaneCore(const CTolvaneCore&) = delete;
  CTolvaneCore& operator=(const CTolvaneCore&) = delete;
  virtual ~CTolvaneCore();
};

}  // namespace engine::task
