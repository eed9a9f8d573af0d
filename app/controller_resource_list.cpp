// SPDX-License-Identifier: MIT
// The resource list: the expiry notice read at start-up and the refresh thread that applies the
// list's P2P switch and gives the part tasks extra HTTP mirrors.
#include <system_error>

#include "app/download_controller.hpp"
#include "app/http_get.hpp"
#include "app/resource_list.hpp"
#include "platform/thread.hpp"

namespace app {

namespace {

constexpr long kExpiryTimeoutS = 2;
// Mirrors one refresh gives one part: enough for every group of a real list, and a bound on what
// a hostile list can make the engine hold.
constexpr std::size_t kMirrorsPerPart = 32;

}  // namespace

bool CDownloadController::FetchExpiryNotice(std::string* message, std::string* url) {
  std::string list_url;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    list_url = resource_list_url_;
  }
  std::string body, error;
  long status = 0;
  if (!HttpGetToString(list_url, body, error, status, kExpiryTimeoutS, &stopping_)) return false;
  ResourceList list;
  if (ParseResourceList(body, list) != ResourceListError::kNone || !list.expired) return false;
  if (message != nullptr) *message = list.expire_message;
  if (url != nullptr) *url = list.expire_url;
  return true;
}

void CDownloadController::StartResourceListThread() {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (stopping_) return;
    // One refresh at a time: a fetch that outlasts the refresh interval is not piled on.
    if (resource_list_running_.load() > 0) return;
    // Every thread kept here has finished its work (the count is 0), so joining is quick.
    ended.swap(resource_list_threads_);
    resource_list_running_ = 1;
    try {
      resource_list_threads_.emplace_back([this] {
        platform::SetCurrentThreadName("resource list");
        (void)ResourceListThread();
        resource_list_running_ = 0;  // last: the thread touches nothing of the controller after it
      });
    } catch (const std::system_error&) {
      resource_list_running_ = 0;  // a failed start is ignored; the next interval tries again
    }
  }
  for (std::thread& t : ended)
    if (t.joinable()) t.join();
}

int CDownloadController::ResourceListThread() {
  try {
    std::string list_url;
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      list_url = resource_list_url_;
    }
    std::string body, error;
    long status = 0;
    // The lock is not held during the fetch; the time-out keeps a silent server from holding
    // the refresh (and the destructor, which also cancels it) for long.
    if (!HttpGetToString(list_url, body, error, status, static_cast<long>(services_.resource_list_timeout_s),
                         &stopping_)) {
      Log("Seek res FAILED with XML content failed", 38);
      return -1;
    }
    ResourceList list;
    const ResourceListError parsed = ParseResourceList(body, list);
    if (parsed != ResourceListError::kNone) {
      Log(ResourceListErrorText(parsed), 38);
      return -2;
    }
    if (list.root_name != "project" || !list.has_p2p_switch) return -2;

    const std::int32_t p2p = list.p2p_on ? 1 : 0;
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      p2p_switch_ = p2p;
    }
    SetP2PEnabled(p2p);
    Log(p2p != 0 ? "启用P2P功能" : "禁用P2P功能");
    for (const std::string& why : list.refused) Log("Resource list entry left out: " + why, 38);

    std::vector<MirrorAddition> plan;
    std::array<EngineTaskHandle, kPartCount> handles{};
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      plan = PlanMirrors(list, urls_, complete_, verify_part_, kMirrorsPerPart);
      handles = handles_;
    }
    // Each receiving task's list is replaced, not grown, so that refreshes every ten minutes do
    // not pile up the same mirrors.
    std::array<bool, kPartCount> cleared{};
    int added = 0;
    for (const MirrorAddition& m : plan) {
      const EngineTaskHandle handle = handles[m.part];
      if (handle == 0) continue;  // no task (yet) for this part
      if (!cleared[m.part]) {
        services_.engine->EngineClearWebSources(handle);
        cleared[m.part] = true;
      }
      services_.engine->EngineAddWebSources(handle, m.url.c_str(), m.host.c_str());
      ++added;
    }
    return added > 0 ? 0 : -2;
  } catch (...) {
    return -3;
  }
}

}  // namespace app
