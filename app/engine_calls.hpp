// SPDX-License-Identifier: MIT
#pragma once
// The flat engine API as the controller calls it. `FlatEngineCalls` forwards each call to the
// engine's function of the same name; tests put a recording engine behind the same calls.
#include <cstdint>

#include "engine/task/engine_api.hpp"

namespace app {

using engine::task::EngineTaskHandle;
using engine::task::EngineTaskParams;
using engine::task::EngineTaskStatus;

// Puts a virtual interface between the controller and the engine's free functions, so that the
// engine behind the controller can be exchanged. The interface holds no data and gives no default
// behaviour: every call is pure virtual, and an implementation that misses one cannot be
// instantiated. A new engine call therefore needs a declaration here, an override and a forwarding
// body in FlatEngineCalls, and an override in any other implementation.
class EngineCalls {
 public:
  // Virtual so that deleting an implementation through an EngineCalls pointer runs its own
  // destructor; without it that deletion would be undefined behaviour.
  virtual ~EngineCalls() = default;
  virtual std::int32_t EngineInit(const char* text) = 0;
  virtual std::int32_t EngineShutdown() = 0;
  // The record is not const, so an implementation may write to it; callers should not assume it is
  // unchanged afterwards.
  virtual std::int32_t EngineCreateAndStartTask(EngineTaskParams* params) = 0;
  virtual std::int32_t EngineRecoverAndContinueTask(EngineTaskParams* params, std::int32_t skipDuplicateCheck) = 0;
  virtual std::int32_t EngineStartTask(EngineTaskHandle handle) = 0;
  virtual std::int32_t EngineStopTask(EngineTaskHandle handle, std::int32_t reset) = 0;
  virtual std::int32_t EngineStopTasks(const EngineTaskHandle* handles, std::int32_t count, std::int32_t reset,
                                       std::int32_t* results) = 0;
  virtual std::int32_t EngineGetTaskStatus(EngineTaskHandle handle, EngineTaskStatus* status) = 0;
  virtual std::int32_t EngineIsTaskComplete(EngineTaskHandle handle, std::int32_t* complete) = 0;
  // The kind and the limit are both std::int32_t, so the compiler accepts them in either order;
  // the kind comes first.
  virtual std::int32_t EngineSetTaskSpeedLimit(EngineTaskHandle handle, std::int32_t kind,
                                               std::int32_t kibPerSecond) = 0;
  // The web limit goes before the BitTorrent limit, the same order as in the controller's
  // SplitLinkLimits.
  virtual std::int32_t EngineSetTaskConnectionLimits(EngineTaskHandle handle, std::int32_t webLimit,
                                                     std::int32_t btLimit) = 0;
  virtual std::int32_t EngineClearWebSources(EngineTaskHandle handle) = 0;
  virtual std::int32_t EngineAddWebSources(EngineTaskHandle handle, const char* urls, const char* hostNames) = 0;
  virtual std::int32_t EngineSetListenPort(std::int32_t port) = 0;
  virtual std::int32_t EngineSetP2PEnabled(std::int32_t flag) = 0;
  virtual void EngineSetHttpCamouflage(std::int32_t flag) = 0;
  virtual std::uint64_t EngineGetDiskFreeSpace(const char* path) = 0;
  virtual std::int64_t EngineGetFileAllocatedSize(const char* path) = 0;
};

// Has no fields, so one instance behaves like any other and all lasting state lies in the engine.
// The override on each call turns a signature that drifts from EngineCalls into a compile error
// instead of a new, unrelated function.
class FlatEngineCalls final : public EngineCalls {
 public:
  std::int32_t EngineInit(const char* text) override;
  std::int32_t EngineShutdown() override;
  std::int32_t EngineCreateAndStartTask(EngineTaskParams* params) override;
  std::int32_t EngineRecoverAndContinueTask(EngineTaskParams* params, std::int32_t skipDuplicateCheck) override;
  std::int32_t EngineStartTask(EngineTaskHandle handle) override;
  std::int32_t EngineStopTask(EngineTaskHandle handle, std::int32_t reset) override;
  std::int32_t EngineStopTasks(const EngineTaskHandle* handles, std::int32_t count, std::int32_t reset,
                               std::int32_t* results) override;
  std::int32_t EngineGetTaskStatus(EngineTaskHandle handle, EngineTaskStatus* status) override;
  std::int32_t EngineIsTaskComplete(EngineTaskHandle handle, std::int32_t* complete) override;
  std::int32_t EngineSetTaskSpeedLimit(EngineTaskHandle handle, std::int32_t kind, std::int32_t kibPerSecond) override;
  std::int32_t EngineSetTaskConnectionLimits(EngineTaskHandle handle, std::int32_t webLimit,
                                             std::int32_t btLimit) override;
  std::int32_t EngineClearWebSources(EngineTaskHandle handle) override;
  std::int32_t EngineAddWebSources(EngineTaskHandle handle, const char* urls, const char* hostNames) override;
  std::int32_t EngineSetListenPort(std::int32_t port) override;
  std::int32_t EngineSetP2PEnabled(std::int32_t flag) override;
  void EngineSetHttpCamouflage(std::int32_t flag) override;
  std::uint64_t EngineGetDiskFreeSpace(const char* path) override;
  std::int64_t EngineGetFileAllocatedSize(const char* path) override;
};

}  // namespace app
