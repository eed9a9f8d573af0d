// SPDX-License-Identifier: MIT
#include "telemetry/data_statistics.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "platform/crash_handler.hpp"
#include "platform/file_system.hpp"
#include "telemetry/http_post.hpp"
#include "telemetry/json_text.hpp"
#include "telemetry/machine_id.hpp"
#include "telemetry/telemetry_config.hpp"
#include "telemetry/text_utils.hpp"

namespace telemetry {
namespace {

bool FileExists(const std::string& path) { return platform::GetPathKind(path) == platform::PathKind::kFile; }

// Only A to Z are folded, so the result does not depend on the locale. Equal lengths are checked
// first, which keeps b[i] in range.
bool EqualsAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Puts the client's own members into an event, single or batched. The device inventory does not
// come through here and sets its own keys.
void AddIdentityMembers(const EntryContext& ctx, Json::Value& members) {
  const std::string mac = ctx.facts.MacList();
  (void)ctx.facts.IpList();  // refreshed with the MAC list; only the device inventory sends it
  members["MachId"] = ctx.facts.MachIdText();
  members["Mac"] = mac;
  members["OS"] = ctx.facts.OsCode();
  members["Sessionid"] = ctx.session_id;
}

// Appended in order into one string: GCC 12 at -O3 takes the inlined insert at the front of
// "{" + text for an overlapping copy and stops the build (-Werror=restrict).
std::string InfoText(const Json::Value& members, const std::string& body) {
  // The body is joined on as text, not parsed: it supplies further members of the same object,
  // without braces of its own. The 2 in the reserve below is for the outer braces.
  const std::string written = WriteObjectMembers(members);
  std::string text;
  text.reserve(written.size() + body.size() + 2);
  text += '{';
  text += written;
  text += body;
  text += '}';
  return text;
}

// A form ready to post and where to post it; built under the lock, posted after it.
struct PendingPost {
  std::string form;
  std::vector<std::string> urls;
};

// The submit operations share one pattern: under the lock they read the INI, check keywords and
// build a PendingPost, then post from that local copy with the lock released. The INI is loaded
// again on each of these calls, so a changed file counts from the next call on.
class CDataStatisticsImp final : public IDataStatisticsUser {
 public:
  CDataStatisticsImp(std::shared_ptr<SystemFacts> facts, std::string module_dir)
      : facts_(std::move(facts)), module_dir_(std::move(module_dir)) {
    // An empty folder here means the lookup failed; the form builders that need the keys file then
    // answer kStatNoModuleDir.
    if (module_dir_.empty()) (void)GetModuleDirectory(module_dir_);
    if (!NewSessionId(session_id_)) session_id_.clear();
  }

  int SubmitEventInst(const char* code, const char* body, const std::int32_t* flags) override {
    return Guarded([&] {
      // The casts to int are needed: a lambda without a declared return type must return the same
      // type everywhere, and other paths return a plain int.
      if (code == nullptr || body == nullptr) return static_cast<int>(kStatFailed);
      PendingPost post;
      // 0 means the form was built, anything else is the result code to hand back. This differs
      // from the public results, where 0 is kStatFailed.
      int refused = 0;
      {
        std::lock_guard lock(mutex_);
        // Overwrites a path given to SetConfigPath, and the default stays in force for later
        // AddData and SubmitEvents calls too.
        config_path_ = module_dir_ + kDefaultConfigName;
        const auto ini = IniText::Load(config_path_);
        if (!ini) return static_cast<int>(kStatFailed);
        // The code "0" asks for the device inventory instead of an event: another INI section,
        // other keyword results (10 and 12 in place of 11 and 13), and the flags are not used.
        const bool device = std::string_view(code) == "0";
        const char* section = device ? kSectionDeviceInfo : kSectionInst;
        const KeywordLists lists = ReadKeywordLists(*ini, section);
        if (FirstMissingKeyword(lists.input, body))
          return static_cast<int>(device ? kStatDeviceInputKeyword : kStatInputKeyword);
        refused = device ? BuildDeviceInfoForm(body, lists.submit, post.form)
                         : BuildEventForm(code, body, Flags(flags), true, lists.submit, post.form);
        post.urls = ReadSubmitUrls(*ini, section);
      }
      if (refused != 0) return refused;
      return PostToSubmitUrls(post.urls, post.form, kSubmitConnectTimeoutS, kSubmitTimeoutS);
    });
  }

  int SubmitEventUpdt(const char* code, const char* body, const std::int32_t* flags) override {
    return SubmitSingleEvent(code, body, flags, kSectionUpdt, /*default_path=*/true, /*xml_test=*/true);
  }

  int SubmitEventDownload(const char* code, const char* body, const std::int32_t* flags) override {
    return SubmitSingleEvent(code, body, flags, kSectionDownload, /*default_path=*/false, /*xml_test=*/false);
  }

  void SetConfigPath(const char* path) override {
    (void)Guarded([&] {
      std::lock_guard lock(mutex_);
      config_path_ = path == nullptr ? std::string() : std::string(path);
      // Guarded returns what the body returns as an int, so even an operation without a result has
      // to give one.
      return 0;
    });
  }

  void SetSessionId(const char* session_id) override {
    (void)Guarded([&] {
      std::lock_guard lock(mutex_);
      session_id_ = session_id == nullptr ? std::string() : std::string(session_id);
      return 0;
    });
  }

  int AddData(const char* code, const char* body, const std::int32_t* value) override {
    return Guarded([&] {
      std::lock_guard lock(mutex_);
      if (code == nullptr || body == nullptr) return static_cast<int>(kStatFailed);
      // The cap counts queued records, not calls: refused calls must not use up the batch, or a
      // run of refusals would silence telemetry until the process ends.
      if (events_.size() >= kBatchRecordCap) return static_cast<int>(kStatBatchFull);
      const auto ini = IniText::Load(ConfigPathLocked());
      if (!ini) return static_cast<int>(kStatNoConfig);
      KeywordLists lists = ReadKeywordLists(*ini, kSectionDownload);
      // Stored before the input check, so a record refused below still replaces the list. The
      // whole batch is later checked against this latest list, including records queued under an
      // earlier one.
      submit_keywords_ = std::move(lists.submit);
      if (FirstMissingKeyword(lists.input, body)) return static_cast<int>(kStatInputKeyword);
      // Code and body are copied into strings, so the caller may free its buffers after the call.
      // A null value counts as 0, which asks for no hardware details.
      events_.push_back({code, body, value == nullptr ? 0 : *value});
      return static_cast<int>(kStatOk);
    });
  }

  int SubmitEvents() override {
    return Guarded([&] {
      PendingPost post;
      {
        std::lock_guard lock(mutex_);
        if (events_.empty()) return static_cast<int>(kStatFailed);
        // Built before the INI is read, so the sequence numbers are used up even when no file is
        // found and the URL list stays empty.
        post.form = BuildBatchBodyLocked();
        const auto ini = IniText::Load(config_path_);
        if (ini) post.urls = ReadSubmitUrls(*ini, kSectionBatch);
        // Emptied whatever the post's outcome: a batch is never retried.
        events_.clear();
      }
      return PostToSubmitUrls(post.urls, post.form, kSubmitConnectTimeoutS, kSubmitTimeoutS);
    });
  }

  int GetMachineId(char* buffer, const std::uint32_t* size) override {
    if (buffer == nullptr || size == nullptr) return 0;
    std::string display;
    {
      std::lock_guard lock(mutex_);
      display = MachIdDisplayForm(facts_->MachIdText());
    }
    // The size must also cover the NUL: the 22-character form needs a buffer of at least 23.
    if (display.empty() || *size < display.size() + 1) return 0;
    // std::string::copy writes no terminator, hence the separate NUL below.
    display.copy(buffer, display.size());
    buffer[display.size()] = '\0';
    return 1;
  }

 private:
  // Every int operation except GetMachineId runs its body through here, as do the two setters. A
  // lock taken inside the body is released by unwinding before the catch returns.
  template <typename F>
  int Guarded(F&& body) {
    platform::InstallCrashHandler();
    try {
      return body();
    } catch (...) {
      return kStatException;
    }
  }

  static std::int32_t Flags(const std::int32_t* flags) { return flags == nullptr ? 0 : *flags; }

  // The caller must already hold mutex_; it is not recursive, so locking again here would
  // deadlock. The default fills in only an empty path, so one from SetConfigPath is kept.
  const std::string& ConfigPathLocked() {
    if (config_path_.empty()) config_path_ = module_dir_ + kDefaultConfigName;
    return config_path_;
  }

  // Shared by the update and download events. With default_path the INI beside the module is used
  // and remembered; without it a path from SetConfigPath counts. xml_test adds the check for the
  // keys file.
  int SubmitSingleEvent(const char* code, const char* body, const std::int32_t* flags, const char* section,
                        bool default_path, bool xml_test) {
    return Guarded([&] {
      if (code == nullptr || body == nullptr) return static_cast<int>(kStatFailed);
      PendingPost post;
      int refused = 0;
      {
        std::lock_guard lock(mutex_);
        if (default_path) config_path_ = module_dir_ + kDefaultConfigName;
        const auto ini = IniText::Load(ConfigPathLocked());
        if (!ini) return static_cast<int>(kStatFailed);
        const KeywordLists lists = ReadKeywordLists(*ini, section);
        if (FirstMissingKeyword(lists.input, body)) return static_cast<int>(kStatInputKeyword);
        refused = BuildEventForm(code, body, Flags(flags), xml_test, lists.submit, post.form);
        post.urls = ReadSubmitUrls(*ini, section);
      }
      if (refused != 0) return refused;
      return PostToSubmitUrls(post.urls, post.form, kSubmitConnectTimeoutS, kSubmitTimeoutS);
    });
  }

  // The context holds references to members, so it may be used only while mutex_ is held and must
  // not be stored.
  EntryContext Context() { return EntryContext{*facts_, session_id_, submit_keywords_}; }

  std::string BuildBatchBodyLocked() { return BuildBatchBody(Context(), events_, sequence_); }

  int BuildEventForm(const char* code, const char* body, std::int32_t flags, bool xml_test,
                     const std::vector<std::string>& submit_keywords, std::string& form) {
    Json::Value members(Json::objectValue);
    facts_->AddHardwareMembers(members, flags & (kValueCpu | kValueMemory | kValueVideo));
    if (xml_test) {
      if (module_dir_.empty()) return kStatNoModuleDir;
      // A missing keys file does not stop the event; the server is told through an extra member
      // instead.
      if (!FileExists(module_dir_ + kSystemInfoKeysName)) members["Extra_Err_Msg"] = kSystemInfoKeysMissing;
    }
    AddIdentityMembers(Context(), members);
    const std::string info = InfoText(members, body);
    // Submit keywords are looked for in the finished text, so the client's own members can satisfy
    // them, whereas input keywords must be in the caller's body.
    if (FirstMissingKeyword(submit_keywords, info)) return kStatSubmitKeyword;
    // The code is escaped too: a code holding '&' or '=' must not add form fields.
    form = "code=" + FormEscape(code) + "&info=" + FormEscape(info);
    return 0;
  }

  // Builds the inventory as one object whose Client_Info array holds the hardware, software and OS
  // parts. Unlike an event form, it has no code field.
  int BuildDeviceInfoForm(const char* body, const std::vector<std::string>& submit_keywords, std::string& form) {
    if (module_dir_.empty()) return kStatNoModuleDir;
    Json::Value root(Json::objectValue);
    if (!FileExists(module_dir_ + kSystemInfoKeysName)) root["Extra_Err_Msg"] = kSystemInfoKeysMissing;
    Json::Value hardware(Json::objectValue);
    hardware["Module"] = "pt_hardware";
    facts_->AddSelectedHardwareMembers(hardware, module_dir_ + kSystemInfoKeysName);
    hardware["MachId"] = facts_->MachIdText();
    Json::Value software(Json::objectValue);
    software["Module"] = "pt_software";
    facts_->AddInstalledSoftware(software, module_dir_ + kSystemInfoKeysName);
    Json::Value os(Json::objectValue);
    os["Module"] = "pt_os";
    os["Windows_Code"] = facts_->OsCode();
    std::string now;
    CurrentTimeText(now);
    root["Data_Date"] = now;
    root["Mac_Address"] = facts_->MacList();
    root["IP"] = facts_->IpList();
    Json::Value client(Json::arrayValue);
    // append stores a copy, so each part must be complete by now; later changes to it would not
    // reach the array.
    client.append(hardware);
    client.append(software);
    client.append(os);
    root["Client_Info"] = client;
    const std::string info = InfoText(root, body);
    if (FirstMissingKeyword(submit_keywords, info)) return kStatDeviceSubmitKeyword;
    form = "info=" + FormEscape(info);
    return 0;
  }

  const std::shared_ptr<SystemFacts> facts_;
  std::string module_dir_;
  std::mutex mutex_;
  std::vector<QueuedEvent> events_;
  // Runs on across batches: after a first batch of three entries numbered 0, 1 and 2, the next one
  // starts at 3.
  std::uint64_t sequence_ = 0;
  std::string session_id_;
  std::string config_path_;
  std::vector<std::string> submit_keywords_;  // as the latest AddData read them
};

}  // namespace

std::unique_ptr<IDataStatisticsUser> CreateDataStatistics(std::shared_ptr<SystemFacts> facts, std::string module_dir) {
  return std::make_unique<CDataStatisticsImp>(std::move(facts), std::move(module_dir));
}

// For a null argument or another id, `*out` is left as it was; if creation throws, it becomes
// null. As the return value is the same in each case, callers should preset `*out` to null and
// test it. The caller owns the new client.
int CreateStatisticsInstance(const char* interface_id, IDataStatisticsUser** out) {
  if (interface_id == nullptr || out == nullptr) return 0;
  if (!EqualsAsciiNoCase(interface_id, kStatisticsInterfaceId)) return 0;
  try {
    *out = CreateDataStatistics(std::shared_ptr<SystemFacts>(CreateSystemFacts())).release();
  } catch (...) {
    *out = nullptr;
  }
  return 0;
}

IDataStatisticsUser* GetStatisticsInstance() {
  // Initialised once even when several threads arrive together. A null from a failed creation is
  // kept as well, not tried again.
  static IDataStatisticsUser* const instance = [] {
    IDataStatisticsUser* made = nullptr;
    (void)CreateStatisticsInstance(kStatisticsInterfaceId, &made);
    return made;
  }();
  return instance;
}

std::optional<Json::Value> BuildBatchEntry(const EntryContext& ctx, const QueuedEvent& e, std::uint64_t sequence) {
  Json::Value members(Json::objectValue);
  // The mask lets only the three hardware bits through; other bits of the caller's value are
  // ignored.
  ctx.facts.AddHardwareMembers(members, e.value & (kValueCpu | kValueMemory | kValueVideo));
  AddIdentityMembers(ctx, members);
  members["Sequence"] = Json::UInt64(sequence);
  const std::string info = InfoText(members, e.body);
  if (FirstMissingKeyword(ctx.submit_keywords, info)) return std::nullopt;
  Json::Value entry(Json::objectValue);
  entry["code"] = e.code;
  // The info goes in as a JSON string, not as a nested object, so the receiver has to parse it a
  // second time.
  entry["info"] = info;
  return entry;
}

// Duplicates go first, so they take neither an entry nor a sequence number. The caller's own
// vector is shortened by this.
std::string BuildBatchBody(const EntryContext& ctx, std::vector<QueuedEvent>& events, std::uint64_t& sequence) {
  RemoveDuplicateEvents(events);
  Json::Value batch(Json::arrayValue);
  for (const QueuedEvent& e : events) {
    // A refused entry still takes its place, as the number 0.
    batch.append(BuildBatchEntry(ctx, e, sequence).value_or(Json::Value(0)));
    ++sequence;
  }
  return "data=" + FormEscape(WriteObjectMembers(batch));
}

// Queued A, B, A becomes A, B. Comparing each event with all those kept is cheap at this size: 20
// different records need 190 comparisons.
void RemoveDuplicateEvents(std::vector<QueuedEvent>& events) {
  std::vector<QueuedEvent> kept;
  kept.reserve(events.size());
  for (QueuedEvent& e : events) {
    bool seen = false;
    for (const QueuedEvent& k : kept) {
      if (k == e) {
        seen = true;
        break;
      }
    }
    // Moving is fine here, since later events are compared with `kept` and not with the emptied
    // originals.
    if (!seen) kept.push_back(std::move(e));
  }
  events = std::move(kept);
}

}  // namespace telemetry
