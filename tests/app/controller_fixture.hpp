// SPDX-License-Identifier: MIT
#pragma once
// The download controller on recording parts: an engine whose tasks and statuses a test scripts,
// a window, clock, telemetry lifecycle, boxes, reports and dangerous actions that only record,
// a small job table with in-memory resources, and folders in a temporary directory.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/download_controller.hpp"
#include "platform/installer_launch.hpp"
#include "platform/network_facts.hpp"
#include "platform/system_shutdown.hpp"
#include "telemetry/message_box.hpp"
#include "telemetry/report.hpp"
#include "tests/support/temp_dir.hpp"

namespace app_test {

using app::EngineTaskHandle;
using app::EngineTaskParams;
using app::EngineTaskStatus;

// One engine call as the recording engine saw it.
struct EngineCall {
  std::string name;
  // Stays 0 for calls that name no task, and also for the two creating calls, which are recorded
  // before a handle exists.
  EngineTaskHandle handle = 0;
  // The integer arguments in call order. EngineStopTask puts its reset flag in a; EngineStopTasks
  // puts the task count in a and reset in b; the creating calls put the params' flags in a and
  // skip in b.
  std::int64_t a = 0, b = 0;
  std::string text;  // target path, URLs, the init text
};

// A task the recording engine made.
struct FakeTask {
  EngineTaskParams params{};
  // A copy of the caller's text taken at creation, empty when the caller passed null.
  std::string source_list;
  bool running = false;
  EngineTaskStatus status{};
  // Any value but 0 is returned as it is, and the caller's status struct is then left unwritten.
  std::int32_t status_result = 0;  // what EngineGetTaskStatus answers
  // Set by the test alone; no engine call derives it from running or status.
  bool complete = false;
};

// Does no transfer work: a task is only a map entry whose running flag follows the create, start
// and stop calls, while status and complete change only when a test writes them. Calls that act on
// one handle are recorded before the handle is looked up, so a call with an unknown handle still
// shows in the list although it answers -106.
class RecordingEngine final : public app::EngineCalls {
 public:
  std::int32_t EngineInit(const char* text) override {
    Record("EngineInit", 0, 0, 0, text ? text : "");
    return init_result;
  }
  std::int32_t EngineShutdown() override {
    Record("EngineShutdown");
    return 0;
  }
  std::int32_t EngineCreateAndStartTask(EngineTaskParams* p) override { return Make("EngineCreateAndStartTask", p, 0); }
  std::int32_t EngineRecoverAndContinueTask(EngineTaskParams* p, std::int32_t skip) override {
    return Make("EngineRecoverAndContinueTask", p, skip);
  }
  std::int32_t EngineStartTask(EngineTaskHandle h) override {
    Record("EngineStartTask", h);
    return Task(h, [](FakeTask& t) { t.running = true; });
  }
  std::int32_t EngineStopTask(EngineTaskHandle h, std::int32_t reset) override {
    Record("EngineStopTask", h, reset);
    return Task(h, [](FakeTask& t) { t.running = false; });
  }
  // The return value is 0 even when a handle is unknown; that failure shows only in its own
  // results slot, as -106. The caller must supply room for n results.
  std::int32_t EngineStopTasks(const EngineTaskHandle* hs, std::int32_t n, std::int32_t reset,
                               std::int32_t* results) override {
    std::string list;
    for (std::int32_t i = 0; i < n; ++i) {
      // Handles 3 and 5 give the text "3,5"; the first one gets no comma.
      list += (i ? "," : "") + std::to_string(hs[i]);
      results[i] = Task(hs[i], [](FakeTask& t) { t.running = false; });
    }
    // Recorded after the loop because the text is built there, so the tasks are already stopped
    // when the call appears in the list.
    Record("EngineStopTasks", 0, n, reset, list);
    return 0;
  }
  // Not added to the call list, only counted, so repeated polling does not bury the calls a test
  // looks for. Failed reads count too.
  std::int32_t EngineGetTaskStatus(EngineTaskHandle h, EngineTaskStatus* s) override {
    std::lock_guard<std::mutex> guard(mutex);
    ++status_reads;
    auto it = tasks.find(h);
    // An unknown handle answers -106 here and in the other calls that look up a task; the output
    // struct is not touched.
    if (it == tasks.end()) return -106;
    if (it->second.status_result != 0) return it->second.status_result;
    *s = it->second.status;
    return 0;
  }
  // Neither recorded nor counted. The output is written only when the task exists.
  std::int32_t EngineIsTaskComplete(EngineTaskHandle h, std::int32_t* complete) override {
    std::lock_guard<std::mutex> guard(mutex);
    auto it = tasks.find(h);
    if (it == tasks.end()) return -106;
    *complete = it->second.complete ? 1 : 0;
    return 0;
  }
  std::int32_t EngineSetTaskSpeedLimit(EngineTaskHandle h, std::int32_t kind, std::int32_t kib) override {
    Record("EngineSetTaskSpeedLimit", h, kind, kib);
    // The empty function changes nothing on the task; going through Task makes an unknown handle
    // answer -106. The limit itself can be read back only from the recorded call.
    return Task(h, [](FakeTask&) {});
  }
  std::int32_t EngineSetTaskConnectionLimits(EngineTaskHandle h, std::int32_t web, std::int32_t bt) override {
    Record("EngineSetTaskConnectionLimits", h, web, bt);
    return Task(h, [](FakeTask&) {});
  }
  std::int32_t EngineClearWebSources(EngineTaskHandle h) override {
    Record("EngineClearWebSources", h);
    return Task(h, [](FakeTask&) {});
  }
  std::int32_t EngineAddWebSources(EngineTaskHandle h, const char* urls, const char* hosts) override {
    // Both lists go into one text split by a bar, with null taken as empty: URLs "u" and hosts "h"
    // give "u|h", and null hosts give "u|".
    Record("EngineAddWebSources", h, 0, 0, std::string(urls ? urls : "") + "|" + (hosts ? hosts : ""));
    return Task(h, [](FakeTask&) {});
  }
  std::int32_t EngineSetListenPort(std::int32_t port) override {
    Record("EngineSetListenPort", 0, port);
    return 0;
  }
  std::int32_t EngineSetP2PEnabled(std::int32_t flag) override {
    Record("EngineSetP2PEnabled", 0, flag);
    return 0;
  }
  void EngineSetHttpCamouflage(std::int32_t flag) override { Record("EngineSetHttpCamouflage", 0, flag); }
  // Gives the same number for every path, so a test sets free_space to imitate a full disk.
  std::uint64_t EngineGetDiskFreeSpace(const char* path) override {
    Record("EngineGetDiskFreeSpace", 0, 0, 0, path ? path : "");
    return free_space;
  }
  // Looks the exact path up in allocated and answers 0 for one the test did not enter. The call is
  // not recorded.
  std::int64_t EngineGetFileAllocatedSize(const char* path) override {
    std::lock_guard<std::mutex> guard(mutex);
    auto it = allocated.find(path ? path : "");
    return it == allocated.end() ? 0 : it->second;
  }

  // The calls of one name, in order.
  std::vector<EngineCall> CallsNamed(const std::string& name) const {
    // Takes the mutex and returns copies, so the result stays valid while other threads go on
    // recording. Do not call it with the mutex already held.
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<EngineCall> out;
    for (const EngineCall& c : calls)
      if (c.name == name) out.push_back(c);
    return out;
  }
  // Empties the call list only; tasks, status_reads and the next handle carry on as before.
  void ClearCalls() {
    std::lock_guard<std::mutex> guard(mutex);
    calls.clear();
  }
  // The task behind a handle; the test changes its status under `mutex`.
  FakeTask* TaskOf(EngineTaskHandle h) {
    // Takes no lock, so a caller already holding the mutex does not block itself. The pointer
    // stays good while later tasks are added, because std::map does not move its nodes and nothing
    // in this class erases a task.
    auto it = tasks.find(h);
    return it == tasks.end() ? nullptr : &it->second;
  }
  // The handle of the task whose target path ends in `name`, 0 when none.
  EngineTaskHandle HandleFor(const std::string& name) const {
    std::lock_guard<std::mutex> guard(mutex);
    // The loop runs through ascending handles without stopping at a match, so if several tasks
    // share the ending the newest one wins. After handles 2 and 9 were made for the same file, the
    // answer is 9.
    EngineTaskHandle found = 0;
    for (const auto& [h, t] : tasks) {
      const std::string target = t.params.targetPath;
      // The size test comes first because the subtraction is unsigned and would wrap for a target
      // shorter than the name.
      if (target.size() >= name.size() && target.compare(target.size() - name.size(), name.size(), name) == 0)
        found = h;
    }
    return found;
  }

  // Mutable so that the const readers can lock it. It is not recursive: a test that holds it to
  // edit a task must release it before making any engine call or query that locks it again.
  mutable std::mutex mutex;
  std::vector<EngineCall> calls;
  std::map<EngineTaskHandle, FakeTask> tasks;
  std::map<std::string, std::int64_t> allocated;
  std::int32_t init_result = 0;
  // With a value other than 0 the creating call is still recorded, but no task is made, no handle
  // is used up and the caller's params stay unchanged.
  std::int32_t create_result = 0;  // what the two creating calls answer
  // 2 to the power 40 bytes, that is 1 TiB.
  std::uint64_t free_space = 1ull << 40;
  std::int64_t status_reads = 0;
  // Starts at 1 so that 0 can mean no task, as HandleFor uses it. Handles only go up and are not
  // reused.
  EngineTaskHandle next_handle = 1;

 private:
  void Record(const char* name, EngineTaskHandle h = 0, std::int64_t a = 0, std::int64_t b = 0, std::string text = {}) {
    std::lock_guard<std::mutex> guard(mutex);
    calls.push_back(EngineCall{name, h, a, b, std::move(text)});
  }
  std::int32_t Make(const char* name, EngineTaskParams* p, std::int32_t skip) {
    std::lock_guard<std::mutex> guard(mutex);
    // Recorded before create_result is checked, so refused attempts can be counted as well.
    calls.push_back(EngineCall{name, 0, p->flags, skip, p->targetPath});
    if (create_result != 0) return create_result;
    const EngineTaskHandle h = next_handle++;
    FakeTask& t = tasks[h];
    // Copied before the new handle is written to the caller's struct, so params.handle here keeps
    // what the caller passed in. The map key is the task's real handle.
    t.params = *p;
    t.source_list = p->sourceList ? p->sourceList : "";
    t.running = true;
    // The caller learns the handle only through its own params struct; the return value is just
    // the result code.
    p->handle = h;
    return 0;
  }
  // Runs f on the task while the mutex is held, so f must not call anything that locks it. Returns
  // 0 after f ran, or -106 without running it when the handle is unknown.
  template <typename F>
  std::int32_t Task(EngineTaskHandle h, F f) {
    std::lock_guard<std::mutex> guard(mutex);
    auto it = tasks.find(h);
    if (it == tasks.end()) return -106;
    f(it->second);
    return 0;
  }
};

// Hands every call to another engine; a test's decorator overrides only the calls it changes.
class ForwardingEngine : public app::EngineCalls {
 public:
  // Keeps a reference and does not own the inner engine, which must outlive this object.
  explicit ForwardingEngine(app::EngineCalls& inner) : inner_(inner) {}
  std::int32_t EngineInit(const char* t) override { return inner_.EngineInit(t); }
  std::int32_t EngineShutdown() override { return inner_.EngineShutdown(); }
  std::int32_t EngineCreateAndStartTask(EngineTaskParams* p) override { return inner_.EngineCreateAndStartTask(p); }
  std::int32_t EngineRecoverAndContinueTask(EngineTaskParams* p, std::int32_t skip) override {
    return inner_.EngineRecoverAndContinueTask(p, skip);
  }
  std::int32_t EngineStartTask(EngineTaskHandle h) override { return inner_.EngineStartTask(h); }
  std::int32_t EngineStopTask(EngineTaskHandle h, std::int32_t r) override { return inner_.EngineStopTask(h, r); }
  std::int32_t EngineStopTasks(const EngineTaskHandle* hs, std::int32_t n, std::int32_t r, std::int32_t* out) override {
    return inner_.EngineStopTasks(hs, n, r, out);
  }
  std::int32_t EngineGetTaskStatus(EngineTaskHandle h, EngineTaskStatus* s) override {
    return inner_.EngineGetTaskStatus(h, s);
  }
  std::int32_t EngineIsTaskComplete(EngineTaskHandle h, std::int32_t* c) override {
    return inner_.EngineIsTaskComplete(h, c);
  }
  std::int32_t EngineSetTaskSpeedLimit(EngineTaskHandle h, std::int32_t k, std::int32_t v) override {
    return inner_.EngineSetTaskSpeedLimit(h, k, v);
  }
  std::int32_t EngineSetTaskConnectionLimits(EngineTaskHandle h, std::int32_t w, std::int32_t b) override {
    return inner_.EngineSetTaskConnectionLimits(h, w, b);
  }
  std::int32_t EngineClearWebSources(EngineTaskHandle h) override { return inner_.EngineClearWebSources(h); }
  std::int32_t EngineAddWebSources(EngineTaskHandle h, const char* u, const char* n) override {
    return inner_.EngineAddWebSources(h, u, n);
  }
  std::int32_t EngineSetListenPort(std::int32_t p) override { return inner_.EngineSetListenPort(p); }
  std::int32_t EngineSetP2PEnabled(std::int32_t f) override { return inner_.EngineSetP2PEnabled(f); }
  void EngineSetHttpCamouflage(std::int32_t f) override { inner_.EngineSetHttpCamouflage(f); }
  std::uint64_t EngineGetDiskFreeSpace(const char* p) override { return inner_.EngineGetDiskFreeSpace(p); }
  std::int64_t EngineGetFileAllocatedSize(const char* p) override { return inner_.EngineGetFileAllocatedSize(p); }

 private:
  app::EngineCalls& inner_;
};

// The counters are atomic so that a test may read them while another thread posts. Destroy only
// counts; nothing is torn down.
class RecordingWindow final : public app::ControllerWindow {
 public:
  telemetry::OwnerWindow Owner() const override { return 0x51; }
  void PostVerifyFinished() override { ++verify_finished_posts; }
  void Destroy() override { ++destroyed; }
  app::PortForwardEvents* PortForwardTarget() override { return nullptr; }
  std::atomic<int> verify_finished_posts{0};
  std::atomic<int> destroyed{0};
};

// Time that moves only when the controller sleeps or the test says so.
class ManualControllerClock final : public app::ControllerClock {
 public:
  // The cast keeps the low 32 bits, so the count wraps to 0 once ms reaches 4294967296. A test can
  // set ms just below that to cross the wrap.
  std::uint32_t TickCount() override { return static_cast<std::uint32_t>(ms.load()); }
  // Whole seconds of ms are added to wall, so both clocks move together. At the start this is
  // 1760000000 + 1000 / 1000 = 1760000001, and it stays there until ms reaches 2000.
  std::int64_t WallSeconds() override { return wall.load() + ms.load() / 1000; }
  // Returns at once without waiting. Time moves before the hook runs, so the hook sees the moment
  // the sleep ends, and stop is read last, so a stop set inside the hook already makes this sleep
  // return false. Time advances even when stop was set beforehand.
  bool Sleep(std::uint32_t n, const std::atomic<bool>& stop) override {
    ms += n;
    ++sleeps;
    if (on_sleep) on_sleep(n);
    return !stop;
  }
  std::atomic<std::int64_t> ms{1000};
  std::atomic<std::int64_t> wall{1760000000};
  std::atomic<int> sleeps{0};
  // Assigning a std::function is not synchronised, so set it before any thread can be sleeping on
  // this clock.
  std::function<void(std::uint32_t)> on_sleep;  // runs on the sleeping thread
};

// Keeps no lock, unlike the boxes and reports recorders, so read its members only when no other
// thread can be calling it.
class RecordingTelemetry final : public app::TelemetryCalls {
 public:
  // Each call becomes one row in parameter order: config path, game id, app version, g_version,
  // channel. The arguments must not be null, since a std::string is built from each.
  bool CollectDataUpload(const char* config_path, const char* game_id, const char* app_version, const char* g_version,
                         const char* channel) override {
    collected.push_back({config_path, game_id, app_version, g_version, channel});
    return true;
  }
  void ShutdownDataUpload() override { ++shutdowns; }
  std::vector<std::vector<std::string>> collected;
  int shutdowns = 0;
};

// Answers every box with `answer` and keeps what it was shown. Serves both the modal boxes and,
// installed with telemetry::SetMessageBoxPresenter, the asynchronous ones.
class RecordingBoxes final : public telemetry::MessageBoxPresenter {
 public:
  struct Box {
    std::string text, caption;
    unsigned type = 0;
  };
  // Answers at once, whatever buttons the type asks for; a test that needs a different reply
  // changes answer before the box comes up.
  int Show(telemetry::OwnerWindow, const std::string& text, const std::string& caption, unsigned type) override {
    std::lock_guard<std::mutex> guard(mutex);
    boxes.push_back({text, caption, type});
    return answer;
  }
  std::vector<Box> Boxes() const {
    std::lock_guard<std::mutex> guard(mutex);
    return boxes;
  }
  // Compares only the beginning of the text, so a test can leave out a variable ending. An empty
  // text matches as soon as one box was shown. The loop works on the copy from Boxes, so the mutex
  // is not held during the comparison.
  bool Saw(const std::string& text) const {
    for (const Box& b : Boxes())
      if (b.text.rfind(text, 0) == 0) return true;
    return false;
  }
  mutable std::mutex mutex;
  std::vector<Box> boxes;
  int answer = 6;  // IDYES
};

class RecordingReports final : public telemetry::ReportSink {
 public:
  void Report(const telemetry::StatisticsReport& r) override {
    std::lock_guard<std::mutex> guard(mutex);
    reports.push_back(r);
  }
  std::vector<telemetry::StatisticsReport> WithCode(const std::string& code) const {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<telemetry::StatisticsReport> out;
    for (const auto& r : reports)
      if (r.code == code) out.push_back(r);
    return out;
  }
  mutable std::mutex mutex;
  std::vector<telemetry::StatisticsReport> reports;
};

class RecordingShutdown final : public platform::SystemShutdown {
 public:
  // The request is recorded even when result is false, and nothing is ever shut down.
  bool ScheduleWarnedShutdown(std::uint32_t delay, const std::string& message) override {
    requests.push_back({delay, message});
    return result;
  }
  std::vector<std::pair<std::uint32_t, std::string>> requests;
  bool result = true;
};

class RecordingLauncher final : public platform::InstallerLauncher {
 public:
  int Open(const std::string& path, const std::string& dir) override {
    opened.push_back({path, dir});
    return result;
  }
  std::vector<std::pair<std::string, std::string>> opened;
  int result = 42;
};

class ScriptedNetwork final : public platform::NetworkFacts {
 public:
  // Every probe is recorded, free or busy, so probed shows the order in which ports were tried.
  // Setting all_busy makes a search for a free port fail at every step.
  bool IsPortInUse(int port) override {
    probed.push_back(port);
    return busy.count(port) > 0 || all_busy;
  }
  bool LocalIPv4(std::string* text) override {
    // Clearing local imitates a machine with no IPv4 address; the output text is then left alone.
    if (local.empty()) return false;
    *text = local;
    return true;
  }
  std::set<int> busy;
  bool all_busy = false;
  std::string local = "203.0.113.9";  // public: no gateway search
  std::vector<int> probed;
};

// In-memory custom resources.
class MemoryResources final : public app::ResourceStore {
 public:
  // The span points into the string held in items, so replacing or erasing that entry while the
  // span is in use leaves it dangling. A missing key gives an empty span, as does an entry with no
  // bytes.
  std::span<const std::uint8_t> Find(const std::string& type, std::uint32_t id) const override {
    auto it = items.find({type, id});
    if (it == items.end()) return {};
    return {reinterpret_cast<const std::uint8_t*>(it->second.data()), it->second.size()};
  }
  std::map<std::pair<std::string, std::uint32_t>, std::string> items;
};

// Base64 of a text (the job table keeps URLs and names in that form).
inline std::string Base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Writing the bound as i + 2 avoids an unsigned size() - 2, which would wrap for texts under two
  // bytes. Three bytes become four characters: "abc" gives "YWJj". The unsigned char casts keep
  // bytes above 0x7f from being sign-extended into the neighbouring bits.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  // One or two bytes may remain, and the missing ones count as zero bits with "=" filling the
  // group: "a" gives "YQ==" and "ab" gives "YWI=". With nothing left over, neither branch runs.
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

// A job of seven small parts with the real job's texts; torrents and the telemetry INI in memory.
inline app::JobTable TestJobTable() {
  app::JobTable job;
  // Every part needs a name here: if kPartCount grew without new entries, the extra ones would be
  // null and Base64 could not build a string from them.
  static const char* kNames[app::kPartCount] = {"Demo_Setup.sh",   "Demo_Data.zip",   "Demo_Data01.cab",
                                                "Demo_Data02.cab", "Demo_Data03.cab", "Demo_Data04.cab",
                                                "Demo_Data05.cab"};
  for (int i = 0; i < app::kPartCount; ++i) {
    app::JobPartEntry& p = job.parts[i];
    p.name_base64 = Base64(kNames[i]);
    // The part index is a path segment, so part 3 is at /1/3/Demo_Data02.cab and a request tells
    // which part it is for.
    p.url_base64 = Base64("http://127.0.0.1:18080/1/" + std::to_string(i) + "/" + kNames[i]);
    // 31 zeros and one digit make the 32 characters of an MD5 text, which holds only while the
    // index is a single digit.
    p.md5 = std::string(31, '0') + std::to_string(i);
    // 4096 bytes for part 0, then 2 MiB for part 1 up to 7 MiB for part 6, so no two parts have
    // the same size.
    p.size = (i == 0 ? 4096u : 1048576u * (i + 1));
    // The rig stores its torrents under the same consecutive ids, so the two must change together.
    p.torrent_id = app::kFirstTorrentId + i;
  }
  // The first part's MD5 also comes back as the job id after LoadBuiltInJob, so changing it
  // changes what the job tests expect.
  job.parts[0].md5 = "0123456789abcdef0123456789abcdef";
  // A port nothing listens on: a refresh a test starts by the way fails at once, and never reaches a
  // demo origin that another test may run.
  job.resource_list_url_base64 = Base64("http://127.0.0.1:9/resourcelist.xml");
  job.caption = "沃尔纳高速下载器";
  job.version_caption = "版本：2015.01.06.10";
  job.game_folder = "VORNA150108";
  job.game_id = "100002600";
  job.g_version = "d2015.01.06.10";
  job.channel = "1";
  job.app_version_fallback = "1.0.3";
  return job;
}

// Everything a controller test needs, wired together. Installs the report sink and the box
// presenter for its lifetime.
class ControllerRig {
 public:
  ControllerRig() : job(TestJobTable()) {
    // Each torrent is a tiny bencoded dictionary that differs only in its name; part 3 is
    // "d4:infod4:name1:3ee". The length prefix 1 is fixed, so the index must stay one digit.
    for (int i = 0; i < app::kPartCount; ++i)
      resources.items[{app::kResourceTorrent, app::kFirstTorrentId + i}] =
          "d4:infod4:name1:" + std::to_string(i) + "ee";
    // The stored text is Base64 closed by a NUL byte, the form that ExtractResource decodes.
    resources.items[{app::kResourceTelemetryIni, app::kTelemetryIniId}] = Base64("[SubmitEventDownload]\n") + '\0';
    // These lines only choose paths; the constructor creates none of the four folders. A test that
    // needs one to exist makes it itself.
    env.data_home = dir.path() + "/data";
    env.temp_folder = dir.path() + "/tmp";
    env.save_candidates = {dir.path() + "/downloads"};
    env.current_directory = dir.path() + "/cwd";
    env.program_version = "1.2.3.4";
    boxes = std::make_shared<RecordingBoxes>();
    telemetry::SetReportSink(&reports);
    telemetry::SetMessageBoxPresenter(boxes);
  }
  ~ControllerRig() {
    // The controller must go first, while the sink, the presenter and the recording parts it
    // points to are still in place. The two setters below then put null, not whatever was
    // installed before, so rigs should not overlap.
    controller.reset();
    telemetry::SetReportSink(nullptr);
    telemetry::SetMessageBoxPresenter(nullptr);
  }

  // Hands out plain pointers to the rig's own members, so the services must not outlive the rig.
  // The environment is assigned at the time of this call, so set env before calling Make.
  app::ControllerServices Services() {
    app::ControllerServices s;
    s.engine = &engine;
    s.telemetry = &telemetry_calls;
    s.modal = boxes.get();
    s.window = &window;
    s.clock = &clock;
    s.shutdown = &shutdown;
    s.installer = &launcher;
    s.network = &network;
    s.job = &job;
    s.resources = &resources;
    s.environment = env;
    s.port_forward.discover_ms = 200;
    s.port_forward.multicast_if = "127.0.0.1";
    return s;
  }
  // Makes the controller (after the test adjusted the job, resources or environment).
  app::CDownloadController& Make() {
    // On a second call the new controller is built before the old one is destroyed, so both share
    // the recording parts for a moment. References returned by earlier calls are invalid
    // afterwards.
    controller = std::make_unique<app::CDownloadController>(Services());
    return *controller;
  }

  test_support::TempDir dir;
  app::JobTable job;
  MemoryResources resources;
  app::ControllerEnvironment env;
  RecordingEngine engine;
  RecordingTelemetry telemetry_calls;
  std::shared_ptr<RecordingBoxes> boxes;
  RecordingWindow window;
  ManualControllerClock clock;
  RecordingShutdown shutdown;
  RecordingLauncher launcher;
  ScriptedNetwork network;
  RecordingReports reports;
  // Declared last, so it would be destroyed before the parts it points to even without the
  // explicit reset in the destructor.
  std::unique_ptr<app::CDownloadController> controller;
};

}  // namespace app_test
