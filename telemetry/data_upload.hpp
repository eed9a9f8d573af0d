// SPDX-License-Identifier: MIT
#pragma once
// The upload thread `DataUpload` ("CollectDataUpload") and its queue `DataUploadQueue`.
//
// Reports become records (code, `DataUploadBody` text, value) in the process-wide queue. Once a
// second the thread takes every queued record, hands each to the statistics client
// (`IDataStatisticsUser::AddData`) and then has it post the batch (`SubmitEvents`). A stop takes
// effect only in a pass that finds the queue empty, so records queued before and during the stop
// are all handed over first.
//
// Threads: reporters take the thread's own lock only to push; the thread takes it only to pop, and
// hands over and posts after releasing it, so no reporter waits on the network. Lock order: the
// own lock, then the queue's lock, then the client's lock.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/base/q_thread.hpp"
#include "telemetry/data_statistics.hpp"
#include "telemetry/report.hpp"

namespace telemetry {

struct DataUploadRecord {
  std::string code;
  std::string body;  // a `DataUploadBody` text
  std::int32_t value = 0;
};

class DataUploadQueueType {
 public:
  void Push(std::unique_ptr<DataUploadRecord> record);
  // Null when empty.
  std::unique_ptr<DataUploadRecord> Pop();

 private:
  std::mutex mutex_;
  std::deque<std::unique_ptr<DataUploadRecord>> records_;
};

// The process-wide queue; it outlives every upload thread.
DataUploadQueueType& DataUploadQueue();

// The identity members of every record body.
struct DataUploadIdentity {
  std::string game_id;
  std::string app_version;
  std::string g_version;
  std::string channel;
};

// The 19 reported texts of one record body, numbers already in decimal.
struct DataUploadTexts {
  std::string serverip, httpresult, totaltime, intime, totalbytes, intotalbytes, averagespeed, progress, httptotalbytes,
      inhttptotalbytes, httpaveragespeed, p2ptotalbytes, inp2ptotalbytes, p2paveragespeed, corruptpakid, filename, url,
      errormsg;
};

// ,"DVersion":"1.8","GameID":"...",...,"Errormsg":"..." : 23 members without braces or blanks.
// Every value is JSON-escaped, so a quote in a file name or URL cannot end its string and add
// members of its own.
std::string FormatDataUploadBody(const DataUploadIdentity& identity, const DataUploadTexts& texts);

// The remembered totals behind the delta members (Intime, Intotalbytes, Inhttptotalbytes,
// Inp2ptotalbytes). A total of 0 gives 0 and leaves the remembered value; another total gives
// its rise over the remembered value (0 when it did not rise) and is remembered. Locked.
class DeltaCounters {
 public:
  struct Deltas {
    std::uint32_t time = 0;
    std::uint64_t bytes = 0, http_bytes = 0, p2p_bytes = 0;
  };
  Deltas Apply(std::uint32_t totaltime, std::uint64_t totalbytes, std::uint64_t httptotalbytes,
               std::uint64_t p2ptotalbytes);

 private:
  std::mutex mutex_;
  std::uint32_t time_ = 0;
  std::uint64_t bytes_ = 0, http_bytes_ = 0, p2p_bytes_ = 0;
};

// The record a report becomes: the report's numbers in decimal with the deltas applied.
DataUploadTexts RecordTexts(const StatisticsReport& report, const DeltaCounters::Deltas& deltas);

class DataUpload;

// A seam for tests: called on the upload thread in every pass, between its reading of whether a
// stop was requested and its look at the queue.
class UploadPassHook {
 public:
  virtual ~UploadPassHook() = default;
  virtual void BetweenChecks(DataUpload& thread) = 0;
};

class DataUpload final : public engine::base::QThread, public ReportSink {
 public:
  // `client` must outlive the thread; null drops every record. `hook`, when given, too.
  explicit DataUpload(IDataStatisticsUser* client, UploadPassHook* hook = nullptr);
  ~DataUpload() override;

  void Run() override;
  void Refresh() override {}

  // A report from any thread: dropped unless the thread runs and is ready, and refused once the
  // thread is closed.
  void Report(const StatisticsReport& report) override;

  void SetConfigPath(const char* path);
  // Copies all four when none is null.
  void SetIdentity(const char* game_id, const char* app_version, const char* g_version, const char* channel);
  // Config set and GameID, AppVersion, GVersion non-empty (the channel is not tested).
  bool IsReady();
  // The client's display form of the machine id when ready; "" otherwise.
  std::string GetMachineId();
  void AddRecord(const std::string& code, const DataUploadTexts& texts, std::int32_t value);

 private:
  void UploadRecord(const DataUploadRecord& record);
  void Flush();

  IDataStatisticsUser* const client_;
  UploadPassHook* const hook_;
  // The last pass has looked at the queue (under the own lock).
  bool closed_ = false;
  std::mutex state_mutex_;
  bool config_set_ = false;
  DataUploadIdentity identity_;
};

// Starts the upload thread over the process's statistics client (or `client` when given, which
// must outlive it) and caches the machine id. False when a thread exists already.
bool CollectDataUpload(const char* config_path, const char* game_id, const char* app_version, const char* g_version,
                       const char* channel, IDataStatisticsUser* client = nullptr, UploadPassHook* hook = nullptr);
// Stops the thread after it has handed over and posted every queued record, then deletes it.
void ShutdownDataUpload();

// The machine id of the running upload thread; nullopt when there is none.
std::optional<std::string> UploadThreadMachineId();

}  // namespace telemetry
