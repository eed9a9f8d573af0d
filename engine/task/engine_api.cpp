// SPDX-License-Identifier: MIT
#include "engine/task/engine_api.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/base/data_file.hpp"
#include "engine/base/engine_log.hpp"
#include "engine/base/locks.hpp"
#include "engine/task/engine_network.hpp"
#include "engine/task/udp_transport_side.hpp"
#include "engine/task/work_thread.hpp"
#include "platform/file.hpp"
#include "platform/file_system.hpp"
#include "platform/payload_files.hpp"
#include "platform/thread.hpp"

namespace engine::task {

using engine::base::EngineApiLock;
using engine::base::QAutoLock;

namespace {

// Turns the application's flat calls into operations on TWorkThread objects and maps the outcome
// to integer codes. Creation copies a parameter record into a new task and hands back a numeric
// handle; per-task calls then go through WithTask, which takes EngineApiLock, looks the handle up
// and runs a lambda on the task. Holding that lock from lookup to return is what keeps the task
// pointer valid, because shutdown deletes tasks under the same lock. The engine-wide switches and
// the two disk queries take no lock here.
TWorkThread* Task(EngineTaskHandle handle) { return static_cast<TWorkThread*>(FindTaskByHandle(handle)); }

// The line is dropped without an error when EngineLog() returns null, so callers need not check
// whether a log exists.
void Log(const std::string& line) {
  if (engine::base::CTolvaneLogApi* log = engine::base::EngineLog()) log->Write(line.c_str(), 23, 23);
}

// A text field of 4096 bytes, read up to its NUL (never past the field).
std::string FieldText(const char (&field)[kEngineTextSize]) {
  // A field with no NUL in its 4096 bytes yields a 4096-character string, which is why strnlen is
  // used and not strlen.
  return std::string(field, strnlen(field, kEngineTextSize));
}

// Runs a per-task operation under the API lock with the handle check and the catch-all guard.
template <typename F>
std::int32_t WithTask(EngineTaskHandle handle, std::int32_t unknown, std::int32_t failed, F op) {
  // The lock has to come before the lookup: FindTaskByHandle guards only its own search, so
  // without this one a shutdown could delete the task between the lookup and op.
  QAutoLock l(&EngineApiLock());
  TWorkThread* task = Task(handle);
  if (task == nullptr) return unknown;
  try {
    return op(*task);
  } catch (...) {
    return failed;
  }
}

// Builds a task from the record, all under one hold of the API lock, so two callers cannot both
// pass the duplicate check with the same download. The new task is already in the registry once
// its constructor has run; each failure after that must delete it, or a half-filled task would
// stay there. The recover flag changes only the log text.
std::int32_t CreateTask(EngineTaskParams* params, bool recover, bool check_duplicate) {
  if (params == nullptr) return kEngineInvalidArgument;
  QAutoLock l(&EngineApiLock());
  TWorkThread* task = nullptr;
  try {
    task = new TWorkThread();
  } catch (const std::bad_alloc&) {
    return kEngineOutOfMemory;
  } catch (...) {
    return kEngineException;
  }
  try {
    TBaseWork& t = *task;
    t.SourceList().AddLines(params->sourceList);
    t.SourceList().TrimAll();
    const std::string side_info = FieldText(params->sideInfoPath);
    t.SideInfoPath().AssignBytes(side_info.data(), static_cast<std::int64_t>(side_info.size()));
    // The cache file sits beside the side-info file: "/dl/a.x" gives "/dl/a.xdf", and the + 2
    // counts the added "df".
    t.CacheFilePath().AssignBytes((side_info + "df").data(), static_cast<std::int64_t>(side_info.size() + 2));
    const std::string target = FieldText(params->targetPath);
    t.SaveFolder().AssignBytes(target.data(), static_cast<std::int64_t>(target.size()));
    t.is_p2sp = (params->flags & kTaskP2SP) != 0;
    t.is_bt = (params->flags & kTaskBitTorrent) != 0;
    t.is_file = (params->flags & kTaskTargetIsFile) != 0;
    t.Settings().piece_store_option = (params->flags & kTaskPieceStoreOption) != 0;
    // P2SP wins when both type bits are set: the key then comes from the record's sourceKey field.
    // A plain BitTorrent task takes its first source line as the key and tags that line; with an
    // empty list the key is left unset.
    if (t.is_p2sp) {
      const std::string key = FieldText(params->sourceKey);
      t.SourceKey().AssignBytes(key.data(), static_cast<std::int64_t>(key.size()));
    } else if (t.is_bt && t.SourceList().GetCount() > 0) {
      t.SourceKey().AssignStr(t.SourceList().GetAt(0));
      t.SourceList().GetAt(0).set_tag(kMarkMetainfoSource);
    }
    if (t.is_file) {
      t.TargetFile().AssignBytes(target.data(), static_cast<std::int64_t>(target.size()));
      const std::size_t slash = target.rfind('/');
      // The folder keeps its trailing slash: for "/dl/a.bin" the last slash is at 3, so the first
      // 4 characters, "/dl/", become SaveFolder while TargetFile holds the whole path.
      if (slash != std::string::npos) t.SaveFolder().AssignBytes(target.data(), static_cast<std::int64_t>(slash + 1));
    }
    // Has to follow the assignments above, since the other tasks compare themselves with this
    // one's fields. FindDuplicateTask skips the task itself, which is already in the list.
    if (check_duplicate && FindDuplicateTask(task)) {
      delete task;
      return kEngineDuplicateTask;
    }
  } catch (...) {
    delete task;
    return kEngineException;
  }
  params->handle = task->GetHandle();
  const char* kind = task->is_p2sp ? "P2SP Task" : (task->is_bt ? "BT Task" : "HTTP Task");
  Log(std::string(recover ? "Recover " : "Create ") + kind + ", Download, ID : " + std::to_string(params->handle) +
      "] [Target File : (" + task->TargetFile().Text() + ") ");
  return kEngineOk;
}

}  // namespace

std::int32_t EngineInit(const char*) {
  QAutoLock l(&EngineApiLock());
  // Sockets need no start-up here; the switch only marks the engine initialised.
  SetEngineInitialised(true);
  InstallEngineNetwork();
  return kEngineOk;
}

// The network side is removed only after EngineShutdownLocked, which still calls it while deleting
// tasks and stopping the transport. An exception skips the removal and is returned as -107.
std::int32_t EngineShutdown() {
  QAutoLock l(&EngineApiLock());
  try {
    const std::int32_t result = EngineShutdownLocked();
    RemoveEngineNetwork();
    return result;
  } catch (...) {
    return kEngineException;
  }
}

// EngineShutdown catches what the shutdown throws, so nothing escapes this destructor. After an
// explicit shutdown, EngineShutdownLocked returns at once because the initialised switch is off.
CTolvaneCore::~CTolvaneCore() { EngineShutdown(); }

std::int32_t EngineCreateTask(EngineTaskParams* params) { return CreateTask(params, false, true); }

std::int32_t EngineRecoverTask(EngineTaskParams* params, std::int32_t skipDuplicateCheck) {
  return CreateTask(params, true, skipDuplicateCheck == 0);
}

// Creating and starting are two separate holds of the API lock, so the handle is looked up again
// for the second. When only the start fails, its code is returned but the task stays registered
// and params->handle stays valid for a later EngineStartTask.
std::int32_t EngineCreateAndStartTask(EngineTaskParams* params) {
  const std::int32_t rc = EngineCreateTask(params);
  if (rc != kEngineOk) return rc;
  return WithTask(params->handle, kEngineUnknownHandle, kEngineException,
                  [](TWorkThread& t) { return t.StartDownload(); });
}

std::int32_t EngineRecoverAndContinueTask(EngineTaskParams* params, std::int32_t skipDuplicateCheck) {
  const std::int32_t rc = EngineRecoverTask(params, skipDuplicateCheck);
  if (rc != kEngineOk) return rc;
  return WithTask(params->handle, kEngineUnknownHandle, kEngineException,
                  [](TWorkThread& t) { return t.ContinueDownload(); });
}

std::int32_t EngineStartTask(EngineTaskHandle handle) {
  return WithTask(handle, kEngineUnknownHandle, kEngineException, [](TWorkThread& t) { return t.Start(); });
}

std::int32_t EngineStopTask(EngineTaskHandle handle, std::int32_t reset) {
  return WithTask(handle, kEngineUnknownHandle, kEngineException, [reset](TWorkThread& t) {
    // A failed stop returns before the resets, so the source states and the task's data are not
    // reset under a thread that may still run.
    if (!t.QThread::Stop()) return static_cast<std::int32_t>(kEngineException);
    t.ResetSourceStates();
    if (reset != 0) t.Reset(true, true);
    return static_cast<std::int32_t>(kEngineOk);
  });
}

// Stops many tasks in one go: all are asked first and then waited for together, so the waits
// overlap and do not add up. The return value is kEngineOk even when single tasks fail; their
// codes are in results, which may be null. The API lock is held throughout, so other locked calls
// wait until the last task has stopped.
std::int32_t EngineStopTasks(const EngineTaskHandle* handles, std::int32_t count, std::int32_t reset,
                             std::int32_t* results) {
  QAutoLock l(&EngineApiLock());
  if (handles == nullptr || count <= 0) return kEngineOk;
  std::vector<std::int32_t> scratch;
  if (results == nullptr) {
    scratch.resize(static_cast<std::size_t>(count));
    results = scratch.data();
  }
  std::vector<platform::ThreadId> ids(static_cast<std::size_t>(count), 0);
  std::vector<TWorkThread*> tasks(static_cast<std::size_t>(count), nullptr);
  for (std::int32_t i = 0; i < count; ++i) {
    tasks[i] = Task(handles[i]);
    results[i] = tasks[i] != nullptr ? kEngineOk : kEngineUnknownHandle;
  }
  // RequestStop fills ids[i] with the thread to wait for. An id still 0 afterwards, or an
  // exception here, leaves that task out of the polling loop.
  for (std::int32_t i = 0; i < count; ++i) {
    if (tasks[i] == nullptr) continue;
    try {
      tasks[i]->RequestStop(&ids[i]);
    } catch (...) {
      results[i] = kEngineException;
    }
  }
  for (;;) {
    bool waiting = false;
    for (std::int32_t i = 0; i < count; ++i) {
      if (results[i] != kEngineOk || ids[i] == 0) continue;
      try {
        if (!tasks[i]->HasStopped(ids[i])) {
          waiting = true;
          continue;
        }
        tasks[i]->ResetSourceStates();
        if (reset != 0) tasks[i]->Reset(true, true);
      } catch (...) {
        results[i] = kEngineException;
      }
      // Zero marks the task as dealt with, so later rounds skip it and its reset runs once. A task
      // that threw is also marked, and no longer holds up the loop.
      ids[i] = 0;
    }
    if (!waiting) break;
    platform::SleepMs(50);
  }
  return kEngineOk;
}

std::int32_t EngineGetTaskStatus(EngineTaskHandle handle, EngineTaskStatus* status) {
  if (status == nullptr) return kEngineInvalidArgument;
  return WithTask(handle, kEngineUnknownHandle, kEngineException, [status](TWorkThread& t) {
    t.GetStatus(*status);
    return static_cast<std::int32_t>(kEngineOk);
  });
}

std::int32_t EngineIsTaskComplete(EngineTaskHandle handle, std::int32_t* complete) {
  if (complete == nullptr) return kEngineInvalidArgument;
  return WithTask(handle, kEngineUnknownHandle, kEngineException, [complete](TWorkThread& t) {
    *complete = t.IsComplete() ? 1 : 0;
    return static_cast<std::int32_t>(kEngineOk);
  });
}

// Returns -1 both for an unknown handle and for an exception, so the caller cannot tell the two
// apart.
std::int32_t EngineGetPieceBitfield(EngineTaskHandle handle, std::uint8_t* buffer, std::int32_t size) {
  return WithTask(handle, -1, -1, [buffer, size](TWorkThread& t) { return t.GetPieceBitfield(buffer, size); });
}

std::int32_t EngineGetPieceBitfieldSize(EngineTaskHandle handle) {
  return WithTask(handle, -1, -1, [](TWorkThread& t) { return t.GetPieceBitfieldSize(); });
}

// The kind is checked before the handle, so a bad kind gives -101 even when the handle is unknown
// too.
std::int32_t EngineSetTaskSpeedLimit(EngineTaskHandle handle, std::int32_t kind, std::int32_t kibPerSecond) {
  if (kind != 0 && kind != 1) return kEngineInvalidArgument;
  return WithTask(handle, kEngineUnknownHandle, kEngineException, [kind, kibPerSecond](TWorkThread& t) {
    t.SetSpeedLimit(kind, kibPerSecond);
    return static_cast<std::int32_t>(kEngineOk);
  });
}

std::int32_t EngineSetTaskConnectionLimits(EngineTaskHandle handle, std::int32_t webLimit, std::int32_t btLimit) {
  return WithTask(handle, kEngineUnknownHandle, kEngineException, [webLimit, btLimit](TWorkThread& t) {
    t.SetConnectionLimits(webLimit, btLimit);
    return static_cast<std::int32_t>(kEngineOk);
  });
}

std::int32_t EngineClearWebSources(EngineTaskHandle handle) {
  return WithTask(handle, kEngineUnknownHandle, kEngineException, [](TWorkThread& t) {
    t.ClearWebSources();
    return static_cast<std::int32_t>(kEngineOk);
  });
}

std::int32_t EngineAddWebSources(EngineTaskHandle handle, const char* urls, const char* hostNames) {
  return WithTask(handle, kEngineUnknownHandle, kEngineException, [urls, hostNames](TWorkThread& t) {
    t.AddWebSources(urls, hostNames);
    return static_cast<std::int32_t>(kEngineOk);
  });
}

std::int32_t EngineSetListenPort(std::int32_t port) {
  SetListenPort(port);
  return kEngineOk;
}

std::int32_t EngineSetP2PEnabled(std::int32_t flag) {
  SetP2PEnabled(flag != 0);
  return kEngineOk;
}

void EngineSetHttpCamouflage(std::int32_t flag) { SetHttpCamouflage(flag != 0); }

// A null host is passed on as an empty one, which keeps the transport off.
std::int32_t EngineSetRendezvousServer(const char* host, std::int32_t port) {
  return SetRendezvousServer(host != nullptr ? host : "", port) ? kEngineOk : kEngineInvalidArgument;
}

std::uint64_t EngineGetDiskFreeSpace(const char* path) {
  if (path == nullptr || path[0] == '\0') return 0;
  // Linux has no drive roots: the volume is the one that holds the nearest folder that exists, so
  // a download folder not yet made still gets an answer.
  std::string probe(path);
  while (platform::GetPathKind(probe) == platform::PathKind::kMissing) {
    // Searching from size - 2 steps over a trailing slash: "/a/b/" finds the slash at 2 and
    // becomes "/a", where a search from the end would only strip the slash. A relative name with
    // no slash left gives 0, and a slash at 0 keeps "/" itself.
    const std::size_t slash = probe.find_last_of('/', probe.size() > 1 ? probe.size() - 2 : 0);
    if (slash == std::string::npos) return 0;
    probe.resize(slash == 0 ? 1 : slash);
  }
  platform::VolumeInfo volume;
  if (platform::QueryVolume(probe, volume)) return 0;
  return volume.free_bytes;
}

std::int64_t EngineGetFileAllocatedSize(const char* path) {
  if (path == nullptr || path[0] == '\0') return 0;
  std::string opened(path);
  platform::File file;
  std::error_code error =
      engine::base::CreateDataFile(opened.c_str(), platform::FileAccess::kRead, platform::Disposition::kOpenExisting,
                                   platform::FileFlags::kNone, file);
  // The finished name is tried first, then the temporary one. Since opened is changed in place,
  // the size query below measures whichever file was opened.
  if (error) {
    opened += ".tvtmp";
    error = engine::base::CreateDataFile(opened.c_str(), platform::FileAccess::kRead,
                                         platform::Disposition::kOpenExisting, platform::FileFlags::kNone, file);
  }
  if (error) return error.value() == ENOENT ? 0 : -1;
  const std::int64_t allocated = platform::AllocatedBytesOf(opened);
  // A failed query becomes -2 so that it stays distinct from the -1 of a failed open.
  return allocated < 0 ? -2 : allocated;
}

}  // namespace engine::task
