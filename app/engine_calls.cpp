// SPDX-License-Identifier: MIT
#include "app/engine_calls.hpp"

namespace app {

// Passes each controller call straight to the free function in engine::task, with arguments and
// result unchanged. No state, lock, check or log is added on the way, so an error code reaches the
// controller exactly as the engine returned it. The engine::task qualification is needed in every
// body: the bare name would find the member itself and recurse without end.
std::int32_t FlatEngineCalls::EngineInit(const char* text) { return engine::task::EngineInit(text); }
std::int32_t FlatEngineCalls::EngineShutdown() { return engine::task::EngineShutdown(); }
// The caller's own record goes through, not a copy, so whatever the engine writes into it lands in
// the record the controller holds.
std::int32_t FlatEngineCalls::EngineCreateAndStartTask(EngineTaskParams* params) {
  return engine::task::EngineCreateAndStartTask(params);
}
std::int32_t FlatEngineCalls::EngineRecoverAndContinueTask(EngineTaskParams* params, std::int32_t skipDuplicateCheck) {
  return engine::task::EngineRecoverAndContinueTask(params, skipDuplicateCheck);
}
std::int32_t FlatEngineCalls::EngineStartTask(EngineTaskHandle handle) { return engine::task::EngineStartTask(handle); }
std::int32_t FlatEngineCalls::EngineStopTask(EngineTaskHandle handle, std::int32_t reset) {
  return engine::task::EngineStopTask(handle, reset);
}
// The handle array carries no length of its own, so the caller has to keep count in step with it.
std::int32_t FlatEngineCalls::EngineStopTasks(const EngineTaskHandle* handles, std::int32_t count, std::int32_t reset,
                                              std::int32_t* results) {
  return engine::task::EngineStopTasks(handles, count, reset, results);
}
// The return code and the record behind status are separate answers; a caller needs the code to
// know whether the record was filled.
std::int32_t FlatEngineCalls::EngineGetTaskStatus(EngineTaskHandle handle, EngineTaskStatus* status) {
  return engine::task::EngineGetTaskStatus(handle, status);
}
std::int32_t FlatEngineCalls::EngineIsTaskComplete(EngineTaskHandle handle, std::int32_t* complete) {
  return engine::task::EngineIsTaskComplete(handle, complete);
}
std::int32_t FlatEngineCalls::EngineSetTaskSpeedLimit(EngineTaskHandle handle, std::int32_t kind,
                                                      std::int32_t kibPerSecond) {
  return engine::task::EngineSetTaskSpeedLimit(handle, kind, kibPerSecond);
}
std::int32_t FlatEngineCalls::EngineSetTaskConnectionLimits(EngineTaskHandle handle, std::int32_t webLimit,
                                                            std::int32_t btLimit) {
  return engine::task::EngineSetTaskConnectionLimits(handle, webLimit, btLimit);
}
std::int32_t FlatEngineCalls::EngineClearWebSources(EngineTaskHandle handle) {
  return engine::task::EngineClearWebSources(handle);
}
std::int32_t FlatEngineCalls::EngineAddWebSources(EngineTaskHandle handle, const char* urls, const char* hostNames) {
  return engine::task::EngineAddWebSources(handle, urls, hostNames);
}
std::int32_t FlatEngineCalls::EngineSetListenPort(std::int32_t port) { return engine::task::EngineSetListenPort(port); }
std::int32_t FlatEngineCalls::EngineSetP2PEnabled(std::int32_t flag) { return engine::task::EngineSetP2PEnabled(flag); }
void FlatEngineCalls::EngineSetHttpCamouflage(std::int32_t flag) { engine::task::EngineSetHttpCamouflage(flag); }
std::uint64_t FlatEngineCalls::EngineGetDiskFreeSpace(const char* path) {
  return engine::task::EngineGetDiskFreeSpace(path);
}
// Signed, unlike the free-space figure: a negative engine result stays negative, whereas as
// std::uint64_t a -1 would become 18446744073709551615.
std::int64_t FlatEngineCalls::EngineGetFileAllocatedSize(const char* path) {
  return engine::task::EngineGetFileAllocatedSize(path);
}

}  // namespace app
