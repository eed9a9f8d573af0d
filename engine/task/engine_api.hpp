// SPDX-License-Identifier: MIT
#pragma once
// The engine API: the only door from the application into the download engine. Flat functions
// that take plain records and integers and return integer results; no exception and no engine
// object crosses it. Every call except the engine-wide switches and the two disk queries holds
// `EngineApiLock` for its whole duration; a per-task call checks its handle first (-106 for an
// unknown one) and turns any exception into -107 (-1 for the two bitfield calls).
#include <cstdint>

#include "engine/task/engine_core.hpp"

namespace engine::task {

inline constexpr std::size_t kEngineTextSize = 4096;

enum EngineResult : std::int32_t {
  kEngineOk = 0,
  kEngineInvalidArgument = -101,
  kEngineNetworkFailed = -102,
  kEngineDuplicateTask = -105,
  kEngineUnknownHandle = -106,
  kEngineException = -107,
  kEngineOutOfMemory = -109,
};

// `EngineTaskParams::flags`.
enum EngineTaskFlags : std::uint32_t {
  kTaskTargetIsFile = 0x2,
  kTaskPieceStoreOption = 0x20,
  kTaskBitTorrent = 0x10000,
  kTaskP2SP = 0x1000000,
};

// The task-creation record. The application zeroes it before filling it.
struct EngineTaskParams {
  char sourceKey[kEngineTextSize];
  const char* sourceList;  // lines separated by CR, LF or CRLF; may be null
  char targetPath[kEngineTextSize];
  char sideInfoPath[kEngineTextSize];
  std::uint32_t flags;
  EngineTaskHandle handle;  // out: written only on success
};

// The polled task status; the engine zeroes it first.
struct EngineTaskStatus {
  char nameText[kEngineTextSize];
  std::int32_t progress;  // done × 10000 / total
  std::int32_t statusCode;
  std::int32_t currentSpeed;
  std::int32_t remainingSeconds;
  std::int32_t totalKiB;
  std::int64_t httpBytes;
  std::int64_t btBytes;
  std::int64_t doneBytes;
  // Payload received that the download did not need: copies of blocks the task held already
  // (stored, under check or on disk), blocks nobody asked for, blocks of pieces it no longer needs.
  std::int64_t wastedBytes;
  // Why the task's last failing web source was held off or removed (`engine::peers::WebFailure`:
  // 1 no answer, 2 timed out, 3 a 4xx, 4 a 5xx, 5 an answer of no known form, 6 a redirect it
  // cannot follow, 7 too many redirects, 8 an encoded body, 9 no size, 10 a size unlike the
  // task's, 11 a range at another start, 12 bodies cut short again and again); 0 while none failed.
  std::int32_t webFailure;
};

std::int32_t EngineInit(const char* text);
std::int32_t EngineShutdown();

std::int32_t EngineCreateTask(EngineTaskParams* params);
std::int32_t EngineRecoverTask(EngineTaskParams* params, std::int32_t skipDuplicateCheck);
std::int32_t EngineCreateAndStartTask(EngineTaskParams* params);
std::int32_t EngineRecoverAndContinueTask(EngineTaskParams* params, std::int32_t skipDuplicateCheck);

std::int32_t EngineStartTask(EngineTaskHandle handle);
std::int32_t EngineStopTask(EngineTaskHandle handle, std::int32_t reset);
std::int32_t EngineStopTasks(const EngineTaskHandle* handles, std::int32_t count, std::int32_t reset,
                             std::int32_t* results);
std::int32_t EngineGetTaskStatus(EngineTaskHandle handle, EngineTaskStatus* status);
std::int32_t EngineIsTaskComplete(EngineTaskHandle handle, std::int32_t* complete);
std::int32_t EngineGetPieceBitfield(EngineTaskHandle handle, std::uint8_t* buffer, std::int32_t size);
std::int32_t EngineGetPieceBitfieldSize(EngineTaskHandle handle);
std::int32_t EngineSetTaskSpeedLimit(EngineTaskHandle handle, std::int32_t kind, std::int32_t kibPerSecond);
std::int32_t EngineSetTaskConnectionLimits(EngineTaskHandle handle, std::int32_t webLimit, std::int32_t btLimit);
std::int32_t EngineClearWebSources(EngineTaskHandle handle);
std::int32_t EngineAddWebSources(EngineTaskHandle handle, const char* urls, const char* hostNames);

std::int32_t EngineSetListenPort(std::int32_t port);
std::int32_t EngineSetP2PEnabled(std::int32_t flag);
void EngineSetHttpCamouflage(std::int32_t flag);
// The rendezvous server of the UDP transport, taken when the first task starts; an empty host
// (the default) keeps the transport off. -101 for a host longer than 127 bytes or with a blank
// or control byte, or a port outside 1..65535.
std::int32_t EngineSetRendezvousServer(const char* host, std::int32_t port);
// Bytes available to the caller on the volume that holds the path; 0 when it cannot be queried.
std::uint64_t EngineGetDiskFreeSpace(const char* path);
// The disk space allocated to a download file (or its ".tvtmp" form): 0 when neither exists, -1
// when it cannot be opened, -2 when the query fails.
std::int64_t EngineGetFileAllocatedSize(const char* path);

}  // namespace engine::task
