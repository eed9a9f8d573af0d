// SPDX-License-Identifier: MIT
#pragma once
// `IDataStatisticsUser`: the telemetry client. The upload thread hands it records one at a time
// (`AddData`) and then has it post them as one batch (`SubmitEvents`): a JSON array with one
// entry per record, each {"code": ..., "info": ...}, where the info text joins the client's own
// members (machine id, MAC list, OS code, session id, sequence number and, as the value asks,
// hardware details) with the record's body. The batch goes out as the form "data=<escaped>" to
// each batch URL of the INI in turn until one answers "error":0.
//
// Threads: every operation takes the client's lock; the HTTP posts run after it is released, so
// a post never holds up `AddData`. Exceptions never leave an operation: int results give 16.
// Texts are UTF-8 (one narrow form of each operation; the program has no wide texts).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/system_facts.hpp"

namespace telemetry {

// Results of the client's operations.
enum StatisticsResult : int {
  kStatFailed = 0,
  kStatOk = 1,
  kStatNoModuleDir = 5,
  kStatDeviceInputKeyword = 10,
  kStatInputKeyword = 11,
  kStatDeviceSubmitKeyword = 12,
  kStatSubmitKeyword = 13,
  kStatException = 16,
  kStatBatchFull = 18,
  kStatNoConfig = 20,
  kStatListsDiffer = 21,
};

// At most this many records wait for one batch.
inline constexpr std::size_t kBatchRecordCap = 20;
inline constexpr char kStatisticsInterfaceId[] = "{E1677ADD-D5CC-4f03-9A77-8F02C154EF86}";
inline constexpr char kSystemInfoKeysName[] = "SystemInfoKeys.xml";
inline constexpr char kSystemInfoKeysMissing[] = "ERR : something wrong with SystemInfoKeys.xml or no such files!";

class IDataStatisticsUser {
 public:
  virtual ~IDataStatisticsUser() = default;
  // Single events posted at once (see the INI sections of telemetry_config.hpp).
  virtual int SubmitEventInst(const char* code, const char* body, const std::int32_t* flags) = 0;
  virtual int SubmitEventUpdt(const char* code, const char* body, const std::int32_t* flags) = 0;
  virtual int SubmitEventDownload(const char* code, const char* body, const std::int32_t* flags) = 0;
  virtual void SetConfigPath(const char* path) = 0;
  virtual void SetSessionId(const char* session_id) = 0;
  // 1 queued; 0 null code or body; 18 the batch holds 20 records; 20 no INI file; 11 a keyword
  // of InputDataKeyWord is missing from the body; 16 an exception.
  virtual int AddData(const char* code, const char* body, const std::int32_t* value) = 0;
  // 1 a URL accepted the batch; 0 nothing queued or no URL accepted it; 16 an exception. The
  // queue is emptied whenever a post was tried.
  virtual int SubmitEvents() = 0;
  // Writes the display form "0x........, 0x........" (22 characters and NUL) into `buffer` of
  // `*size` characters: 1, or 0 when the id is unknown or does not fit (nothing copied).
  virtual int GetMachineId(char* buffer, const std::uint32_t* size) = 0;
};

// Builds the client over `facts`. `module_dir` is where "Serverlist.ini" and
// "SystemInfoKeys.xml" are looked for (with its trailing '/'); empty: the program's folder.
std::unique_ptr<IDataStatisticsUser> CreateDataStatistics(std::shared_ptr<SystemFacts> facts,
                                                          std::string module_dir = {});

// A new client when `interface_id` equals the interface id (ASCII case ignored); always 0.
int CreateStatisticsInstance(const char* interface_id, IDataStatisticsUser** out);

// The process's client, made on first use over the machine's own facts; kept until exit.
IDataStatisticsUser* GetStatisticsInstance();

// One queued record as the client keeps it.
struct QueuedEvent {
  std::string code;
  std::string body;
  std::int32_t value = 0;
  bool operator==(const QueuedEvent&) const = default;
};

// Drops every later copy (same code, body and value) of each event, keeping the first's place.
void RemoveDuplicateEvents(std::vector<QueuedEvent>& events);

}  // namespace telemetry

namespace telemetry {

// What an entry is built from besides its record.
struct EntryContext {
  SystemFacts& facts;
  const std::string& session_id;
  const std::vector<std::string>& submit_keywords;  // every info text must hold each
};

// {"code": code, "info": "{" members "\n" body "}"} with the members CPU, Mac, MachId, Memory, OS,
// Sequence, Sessionid, Video_Card (each when present); nullopt when the info text lacks a
// submit keyword.
std::optional<Json::Value> BuildBatchEntry(const EntryContext& ctx, const QueuedEvent& event, std::uint64_t sequence);

// The form body "data=" + FormEscape(array text + "\n") of the events after duplicates are
// dropped; `sequence` grows by one per entry, refused ones (sent as 0) included.
std::string BuildBatchBody(const EntryContext& ctx, std::vector<QueuedEvent>& events, std::uint64_t& sequence);

}  // namespace telemetry
