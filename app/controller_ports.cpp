// SPDX-License-Identifier: MIT
// The listen port and the port-forwarding front: a random free port between 40000 and 50000,
// and, behind a private address, a gateway search and a mapping request for that port.
#include <cstring>
#include <memory>

#include "app/download_controller.hpp"
#include "app/listen_port.hpp"
#include "platform/net.hpp"
#include "platform/network_facts.hpp"
#include "platform/random.hpp"
#include "telemetry/event_codes.hpp"
#include "telemetry/report.hpp"

namespace app {

namespace {

constexpr int kPortLogChannel = 3;

// The port is drawn once per run, so the kernel's randomness serves without a seeded generator;
// the clock is the fallback should the kernel have none.
std::uint32_t RandomValue(ControllerClock* clock) {
  std::uint32_t value = 0;
  if (platform::FillRandom(&value, sizeof value)) return value;
  // Mixing in the tick count lets two starts within the same second draw different values. Without
  // a clock the value is 0.
  return clock ? static_cast<std::uint32_t>(clock->WallSeconds()) ^ clock->TickCount() : 0;
}

}  // namespace

// Creates the engine on first use and returns the same object afterwards, so the options are read
// only once. The controller keeps ownership; the lock covers the creation, not what the caller
// then does with the pointer.
CPortForwardEngine* CDownloadController::PortForwardEngine() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!port_forward_) {
    CPortForwardEngine::Options options = services_.port_forward;
    // An interface named by the job table takes precedence; an empty one keeps the service's own
    // setting.
    if (services_.job != nullptr && !services_.job->upnp_interface.empty())
      options.multicast_if = services_.job->upnp_interface;
    port_forward_ = std::make_unique<CPortForwardEngine>(options);
  }
  return port_forward_.get();
}

// Returns the port to listen on, or 0 when any step fails, even if a free port had been found by
// then. Behind a private address a nonzero result means that the mapping request was started, not
// that the gateway accepted it.
std::int32_t CDownloadController::ChooseListenPort() {
  const int start = ListenPortStart(RandomValue(services_.clock));
  const int port = FindFreeListenPort(start, [this](int candidate) { return IsPortInUse(candidate); });
  if (port == 0) {
    telemetry::ReportEvent(telemetry::event_code::kPortMappingFailed, "没有可用的端口，uPnP失败", 0);
    return 0;
  }
  std::string local;
  if (!GetLocalIPv4(&local)) {
    telemetry::ReportEvent(telemetry::event_code::kPortMappingFailed, "无法获取本地ip，uPnP失败", 0);
    return 0;
  }
  // A public address needs no gateway, so the port is returned before any event or engine is set
  // up.
  if (!IsPrivateAddress(local)) {
    telemetry::ReportEvent(telemetry::event_code::kAddressPublic, "无需uPnP：本机直通外网" + local, 0);
    return port;
  }

  // Each call makes its own event. Shared ownership keeps it alive for whoever still holds it
  // after a later call replaces the member.
  std::shared_ptr<DeviceEvent> event = std::make_shared<DeviceEvent>();
  {
    // Stored before the search starts, so that an early notification finds this call's event and
    // not the previous one.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    device_found_ = true;
    device_event_ = event;
  }
  CPortForwardEngine* engine = PortForwardEngine();
  PortForwardEvents* target = services_.window ? services_.window->PortForwardTarget() : nullptr;
  if (!engine->StartDeviceSearch(target)) {
    telemetry::ReportEvent(telemetry::event_code::kPortMappingFailed, "IGD设备信息线程创建失败", 0);
    return 0;
  }
  Log("IGD设备信息线程已创建", kPortLogChannel);
  // The request gets the same event that OnPortForwardNotification sets, which ties the search's
  // outcome to this mapping.
  if (!engine->StartAddMapping(ListenPortMapping(port, local), target, event)) {
    telemetry::ReportEvent(telemetry::event_code::kPortMappingFailed, "uPnP线程创建失败", 0);
    return 0;
  }
  Log("uPnP线程已创建", kPortLogChannel);
  return port;
}

// With no network service every port counts as free.
bool CDownloadController::IsPortInUse(int port) {
  return services_.network != nullptr && services_.network->IsPortInUse(port);
}

bool CDownloadController::GetLocalIPv4(std::string* text) {
  if (services_.network == nullptr || text == nullptr) return false;
  std::string found;
  // An empty address counts as a failure, and the caller's string is then left untouched.
  if (!services_.network->LocalIPv4(&found) || found.empty()) return false;
  *text = found;
  return true;
}

bool CDownloadController::IsPrivateAddress(const std::string& dotted) {
  const std::uint32_t address = platform::ParseInetAddr(dotted.c_str());
  // Text that does not parse counts as not private, so ChooseListenPort then skips the mapping.
  if (address == 0xFFFFFFFFu) return false;
  unsigned char bytes[4];
  std::memcpy(bytes, &address, sizeof bytes);  // network order: the first byte is the first octet
  const unsigned a = bytes[0];
  const unsigned b = bytes[1];
  return a <= 6 || a == 10 || a == 127 || (a == 192 && b == 168) || (a == 169 && b == 254) ||
         (a == 172 && b >= 16 && b <= 31);
}

std::int32_t CDownloadController::OnPortForwardNotification(std::int32_t wParam, std::int32_t lParam) {
  if (wParam != 18 && wParam != 34) return 0;
  DeviceInfo device;
  std::shared_ptr<DeviceEvent> event;
  bool found = false;
  {
    // One locked pass copies all that the reaction needs; the logging, signalling and reporting
    // below then run without the lock.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // In every other case the device info keeps its default value.
    if (wParam == 18 && lParam >= 0 && port_forward_) device = port_forward_->GetDeviceInfo();
    event = device_event_;
    found = device_found_;
  }
  const PortForwardReaction reaction = ReactToPortForward(wParam, lParam, device, found);
  if (reaction.update_device_found) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    device_found_ = reaction.device_found;
  }
  if (!reaction.log.empty()) Log(reaction.log, kPortLogChannel);
  // The local copy keeps the event valid even if ChooseListenPort has replaced the member
  // meanwhile.
  if (reaction.set_device_event && event) event->Set();
  if (!reaction.event_code.empty()) telemetry::ReportEvent(reaction.event_code, reaction.event_text, 0);
  return 0;
}

}  // namespace app
