// SPDX-License-Identifier: MIT
#include "telemetry/data_upload.hpp"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "engine/base/engine_clock.hpp"
#include "engine/base/engine_log.hpp"
#include "platform/thread.hpp"
#include "telemetry/json_text.hpp"
#include "telemetry/machine_id.hpp"

namespace telemetry {
namespace {

// Turns statistics reports into queued records and posts them from one background thread. Report
// works out the rise since the last totals, AddRecord formats the body and queues it, and Run
// empties the queue in passes, hands the records to the client and has it submit them. The
// configuration path and identity must be set before records are taken. CollectDataUpload creates,
// configures, registers and starts the single thread; ShutdownDataUpload takes these steps back in
// an order that lets queued records out first.
constexpr int kUploadLogChannel = 28;
constexpr int kUploadLogLevel = 28;
// Run sleeps this long at the top of a pass, before it reads the stop request, so stopping an idle
// thread can take about one interval.
constexpr std::uint32_t kPassIntervalMs = 1000;
constexpr std::uint32_t kMachineIdBufferChars = 4096;
constexpr int kStartWaitMs = 5000;

std::mutex upload_mutex;  // guards upload_thread
// Non-null from CollectDataUpload until ShutdownDataUpload has stopped the thread; this is what
// makes a second start return false.
DataUpload* upload_thread = nullptr;

// The totals belong to the process, not to a DataUpload: after a shutdown and a new start, the
// deltas go on from the last totals instead of from 0.
DeltaCounters& RememberedCounters() {
  static DeltaCounters counters;
  return counters;
}

template <typename T>
T TakeDelta(T total, T& remembered) {
  // With 100 remembered, totals of 0 and then 150 give 0 and 50; remembering the 0 would make the
  // second delta 150.
  if (total == 0) return 0;
  // The types are unsigned, so a falling total would wrap around without this test. From 150 down
  // to 40 gives 0 and remembers 40; a following 60 gives 20.
  const T delta = total > remembered ? total - remembered : 0;
  remembered = total;
  return delta;
}

std::string Decimal(std::uint64_t v) {
  // The largest 64-bit value has 20 digits, which fit with the terminating zero.
  char buf[24];
  std::snprintf(buf, sizeof buf, "%" PRIu64, v);
  return buf;
}

void LogUpload(const std::string& text) {
  if (engine::base::CTolvaneLogApi* log = engine::base::EngineLog())
    log->Write(text.c_str(), kUploadLogChannel, kUploadLogLevel);
}

}  // namespace

void DataUploadQueueType::Push(std::unique_ptr<DataUploadRecord> record) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
}

std::unique_ptr<DataUploadRecord> DataUploadQueueType::Pop() {
  std::lock_guard lock(mutex_);
  // Null ends the drain loop in Run, so a null record must never be pushed: the loop would stop
  // there with later records still queued.
  if (records_.empty()) return nullptr;
  auto r = std::move(records_.front());
  records_.pop_front();
  return r;
}

DataUploadQueueType& DataUploadQueue() {
  // Allocated and not deleted, so no static destructor can take the queue away from a thread still
  // using it at exit.
  static DataUploadQueueType* const queue = new DataUploadQueueType;  // lives until exit
  return *queue;
}

std::string FormatDataUploadBody(const DataUploadIdentity& id, const DataUploadTexts& t) {
  // Points at the caller's strings instead of copying them; the order here is the order of the
  // members in the body.
  const std::pair<const char*, const std::string*> members[] = {
      {"GameID", &id.game_id},
      {"AppVersion", &id.app_version},
      {"GVersion", &id.g_version},
      {"Dchannel", &id.channel},
      {"Serverip", &t.serverip},
      {"Httpresult", &t.httpresult},
      {"Totaltime", &t.totaltime},
      {"Intime", &t.intime},
      {"Totalbytes", &t.totalbytes},
      {"Intotalbytes", &t.intotalbytes},
      {"Averagespeed", &t.averagespeed},
      {"Progress", &t.progress},
      {"Httptotalbytes", &t.httptotalbytes},
      {"Inhttptotalbytes", &t.inhttptotalbytes},
      {"Httpaveragespeed", &t.httpaveragespeed},
      {"P2ptotalbytes", &t.p2ptotalbytes},
      {"Inp2ptotalbytes", &t.inp2ptotalbytes},
      {"P2paveragespeed", &t.p2paveragespeed},
      {"Corruptpakid", &t.corruptpakid},
      {"Filename", &t.filename},
      {"Url", &t.url},
      {"Errormsg", &t.errormsg},
  };
  // The leading comma makes the text a fragment: it is valid JSON only after another member inside
  // an object.
  std::string body = ",\"DVersion\":\"1.8\"";
  for (const auto& [name, value] : members) {
    body += ",\"";
    body += name;
    body += "\":\"";
    body += JsonEscape(*value);
    body += '"';
  }
  return body;
}

DeltaCounters::Deltas DeltaCounters::Apply(std::uint32_t totaltime, std::uint64_t totalbytes,
                                           std::uint64_t httptotalbytes, std::uint64_t p2ptotalbytes) {
  // One lock covers all four totals, so two simultaneous reports cannot mix their updates.
  std::lock_guard lock(mutex_);
  Deltas d;
  d.time = TakeDelta(totaltime, time_);
  d.bytes = TakeDelta(totalbytes, bytes_);
  d.http_bytes = TakeDelta(httptotalbytes, http_bytes_);
  d.p2p_bytes = TakeDelta(p2ptotalbytes, p2p_bytes_);
  return d;
}

DataUploadTexts RecordTexts(const StatisticsReport& r, const DeltaCounters::Deltas& d) {
  DataUploadTexts t;
  t.serverip = r.serverip;
  t.httpresult = r.httpresult;
  t.totaltime = Decimal(r.totaltime);
  t.intime = Decimal(d.time);
  t.totalbytes = Decimal(r.totalbytes);
  t.intotalbytes = Decimal(d.bytes);
  t.averagespeed = Decimal(r.averagespeed);
  t.progress = r.progress;
  t.httptotalbytes = Decimal(r.httptotalbytes);
  t.inhttptotalbytes = Decimal(d.http_bytes);
  t.httpaveragespeed = Decimal(r.httpaveragespeed);
  t.p2ptotalbytes = Decimal(r.p2ptotalbytes);
  t.inp2ptotalbytes = Decimal(d.p2p_bytes);
  t.p2paveragespeed = Decimal(r.p2paveragespeed);
  t.corruptpakid = Decimal(r.corruptpakid);
  t.filename = r.filename;
  t.url = r.url;
  t.errormsg = r.errormsg;
  return t;
}

DataUpload::DataUpload(IDataStatisticsUser* client, UploadPassHook* hook) : client_(client), hook_(hook) {}

// Stopped here, before the members go, because Run uses them until it returns.
DataUpload::~DataUpload() { Stop(); }

void DataUpload::Report(const StatisticsReport& report) {
  if (!IsRunning()) return;
  LogUpload(report.code);
  // The totals are remembered before AddRecord tests readiness, so the rise of a record dropped
  // there is not carried into the next one.
  const DeltaCounters::Deltas deltas =
      RememberedCounters().Apply(report.totaltime, report.totalbytes, report.httptotalbytes, report.p2ptotalbytes);
  AddRecord(report.code, RecordTexts(report, deltas), report.value);
}

void DataUpload::SetConfigPath(const char* path) {
  if (client_ == nullptr || path == nullptr) return;
  client_->SetConfigPath(path);
  // Taken only after the client has the path: IsReady cannot turn true too early, and the client
  // is not called under this lock.
  std::lock_guard lock(state_mutex_);
  config_set_ = true;
}

void DataUpload::SetIdentity(const char* game_id, const char* app_version, const char* g_version, const char* channel) {
  // All four or nothing: a null leaves the earlier identity unchanged.
  if (game_id == nullptr || app_version == nullptr || g_version == nullptr || channel == nullptr) return;
  std::lock_guard lock(state_mutex_);
  identity_ = {game_id, app_version, g_version, channel};
}

bool DataUpload::IsReady() {
  // The mutex is not recursive, so callers must not hold it; AddRecord therefore tests first and
  // locks again for its copy.
  std::lock_guard lock(state_mutex_);
  return config_set_ && !identity_.game_id.empty() && !identity_.app_version.empty() && !identity_.g_version.empty();
}

std::string DataUpload::GetMachineId() {
  if (client_ == nullptr || !IsReady()) return {};
  std::vector<char> buffer(kMachineIdBufferChars, '\0');
  const std::uint32_t size = kMachineIdBufferChars;
  if (client_->GetMachineId(buffer.data(), &size) != 1) return {};
  // Ends at the first zero, so the unused rest of the zero-filled buffer is left out.
  return std::string(buffer.data());
}

void DataUpload::AddRecord(const std::string& code, const DataUploadTexts& texts, std::int32_t value) {
  if (client_ == nullptr || !IsReady()) return;
  try {
    DataUploadIdentity identity;
    {
      // The copy gives the body one consistent identity and keeps the formatting outside the lock.
      std::lock_guard lock(state_mutex_);
      identity = identity_;
    }
    auto record = std::make_unique<DataUploadRecord>();
    record->code = code;
    record->body = FormatDataUploadBody(identity, texts);
    record->value = value;
    // Held across both the closed_ test and the push; releasing it in between would let Run close
    // the queue before the record arrives.
    engine::base::QAutoLock own(GetMutex());
    // The thread has made its last look at the queue: the record would stay there unposted.
    if (closed_) return;
    DataUploadQueue().Push(std::move(record));
  } catch (...) {
    // The record is lost, as any record that fails on its way.
  }
}

void DataUpload::Run() {
  {
    engine::base::QAutoLock own(GetMutex());
    closed_ = false;
  }
  for (;;) {
    engine::base::CurrentClockSource().SleepMs(kPassIntervalMs);
    // The stop request is read before the queue: read after a look that found the queue empty, it
    // would end the thread with a record queued in between.
    const bool stopping = IsStopRequested();
    if (hook_ != nullptr) hook_->BetweenChecks(*this);
    std::vector<std::unique_ptr<DataUploadRecord>> batch;
    {
      engine::base::QAutoLock own(GetMutex());
      while (auto r = DataUploadQueue().Pop()) batch.push_back(std::move(r));
      // A stop that meets 3 queued records does not end this pass: they are posted, and a later
      // pass that finds nothing ends the thread.
      if (batch.empty() && stopping) {
        // Under the lock of every push: a record is either in this look or refused.
        closed_ = true;
        return;
      }
    }
    // Handed over and posted outside the own lock: a reporter never waits for the network.
    for (const auto& r : batch) UploadRecord(*r);
    // One submit serves the whole batch, and an empty pass makes none.
    if (!batch.empty()) Flush();
  }
}

void DataUpload::UploadRecord(const DataUploadRecord& record) {
  char prefix[40];
  std::snprintf(prefix, sizeof prefix, "TID : %5lu] [", static_cast<unsigned long>(GetThreadId()));
  try {
    if (client_ == nullptr || !IsReady()) return;
    if (record.code.empty() || record.body.empty()) {
      LogUpload(std::string(prefix) + "Data Upload Failed with Empty Code Or Body");
      return;
    }
    // A refused record is lost: the result is not looked at.
    (void)client_->AddData(record.code.c_str(), record.body.c_str(), &record.value);
  } catch (...) {
    // Caught per record, so a failure costs this record and the rest of the batch still goes out.
    LogUpload(std::string(prefix) + "A exception catched in dataupload CODE : (" + record.code + ")");
  }
}

void DataUpload::Flush() {
  if (client_ != nullptr && IsReady()) (void)client_->SubmitEvents();
}

bool CollectDataUpload(const char* config_path, const char* game_id, const char* app_version, const char* g_version,
                       const char* channel, IDataStatisticsUser* client, UploadPassHook* hook) {
  DataUpload* thread = nullptr;
  {
    std::lock_guard lock(upload_mutex);
    if (upload_thread != nullptr) return false;
    upload_thread = new DataUpload(client != nullptr ? client : GetStatisticsInstance(), hook);
    thread = upload_thread;
    // Path and identity are set before the sink is registered and the thread started, so the first
    // report accepted can already find them.
    thread->SetConfigPath(config_path);
    thread->SetIdentity(game_id, app_version, g_version, channel);
  }
  // The thread exists until ShutdownDataUpload, which only this start-up path races with.
  SetReportSink(thread);
  // Reports are taken only once the thread runs: wait for its start, so that the reports made right
  // after start-up are not dropped.
  if (thread->Start("CollectDataUpload")) {
    // Gives up after 5000 sleeps of 1 ms, at least about 5 seconds, and carries on without a
    // running thread.
    for (int i = 0; i < kStartWaitMs && !thread->IsRunning(); ++i) platform::SleepMs(1);
  }
  (void)ProcessMachineIdCache().SetIfEmpty(thread->GetMachineId());
  // Says that the thread object was created, not that it runs: a failed start or an expired wait
  // also ends here.
  return true;
}

void ShutdownDataUpload() {
  DataUpload* thread = nullptr;
  {
    std::lock_guard lock(upload_mutex);
    // Only read here: until Stop returns, a new CollectDataUpload is still refused and
    // UploadThreadMachineId still finds the thread.
    thread = upload_thread;
  }
  if (thread == nullptr) return;
  (void)thread->Stop();  // returns after the queue was drained and posted
  {
    std::lock_guard lock(upload_mutex);
    // Cleared before the delete, so that a lookup under upload_mutex cannot reach a deleted
    // thread.
    upload_thread = nullptr;
  }
  // Waits for reports still inside the thread's Report; none reaches it afterwards.
  SetReportSink(nullptr);
  delete thread;
}

std::optional<std::string> UploadThreadMachineId() {
  std::lock_guard lock(upload_mutex);
  if (upload_thread == nullptr) return std::nullopt;
  // Called with upload_mutex held, which keeps ShutdownDataUpload from clearing and deleting the
  // thread during the call.
  return upload_thread->GetMachineId();
}

}  // namespace telemetry
