// SPDX-License-Identifier: MIT
#pragma once
// `CPortForwardEngine`: asks the local network's Internet gateway to forward the listening port
// to this machine. One worker thread looks for the gateway and reads its description, another
// adds the mapping once the controller says the search is over. Progress goes to an injected
// `PortForwardEvents`; the threads are joined when the engine is destroyed, which also deletes the
// mapping it added (a mapping left behind would keep pointing at this machine after the run).
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace app {

// The failure value of the two "finished" notifications (the COM failure code, negative).
inline constexpr std::int32_t kPortForwardFailed = static_cast<std::int32_t>(0x80004005u);

// One call per notification; called on the worker threads, so an implementation posts onwards.
class PortForwardEvents {
 public:
  virtual ~PortForwardEvents() = default;
  virtual void SearchProgress(int step) = 0;              // 0, 1, 5, then 6..10 per device
  virtual void SearchFinished(std::int32_t result) = 0;   // 0 or kPortForwardFailed
  virtual void MappingProgress(int step) = 0;             // 0, 1, 2
  virtual void MappingFinished(std::int32_t result) = 0;  // 0 or kPortForwardFailed
};

// The device information record: 19 texts read from the gateway's description.
enum DeviceText : std::size_t {
  kChildCount,
  kDescription,
  kFriendlyName,
  kHasChildren,
  kIconUrl,
  kIsRootDevice,
  kManufacturerName,
  kManufacturerUrl,
  kModelName,
  kModelNumber,
  kModelUrl,
  kParentName,
  kPresentationUrl,
  kRootName,
  kSerialNumber,
  kServiceCount,
  kDeviceType,
  kUniqueDeviceName,
  kUpc,
  kDeviceTextCount
};

struct DeviceInfo {
  std::array<std::string, kDeviceTextCount> texts;
  // A gateway that reported itself connected answered the search; this, not a name, is what
  // makes a gateway count as found.
  bool connected_gateway = false;
};

// The texts of the root device of a description document; false when it is not one. Texts the
// document lacks stay as they were in `info`.
bool ReadDeviceDescription(std::string_view xml, DeviceInfo* info);

// A text from the network made fit for a log line: invalid UTF-8 becomes '?', control
// characters (C0, DEL, C1) are dropped, and at most `max_bytes` bytes are kept, never cutting a
// character.
inline constexpr std::size_t kLoggedNameMax = 128;
std::string LoggableText(std::string_view text, std::size_t max_bytes = kLoggedNameMax);

// The name a controller logs for the gateway: its friendly name, else its model name.
std::string LoggableDeviceName(const DeviceInfo& info);

// The mapping request record, as the controller fills it.
struct MappingRequest {
  std::string remote_host;      // not used
  std::string external_port;    // decimal
  std::string internal_port;    // decimal
  std::string protocol;         // "TCP" or "UDP"
  std::string internal_client;  // dotted IPv4
  std::string enabled;          // exactly "Yes" enables the mapping
  std::string description;
};

// The checked fields of the AddPortMapping call.
struct MappingCall {
  std::string external_port;
  std::string internal_port;
  std::string protocol;
  std::string internal_client;
  std::string description;
};

// Checks a request; an error text when it cannot be sent as it stands. A request that is not
// enabled is refused: a disabled mapping forwards nothing.
bool MakeMappingCall(const MappingRequest& request, MappingCall* call, std::string* error);

// The controller's manual-reset "search has ended" event.
class DeviceEvent {
 public:
  void Set();
  // Wakes every waiter for good, as if the wait had timed out; used when the engine goes away.
  void Interrupt();
  // True when set within `timeout_ms`.
  bool WaitFor(std::uint32_t timeout_ms);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
  bool interrupted_ = false;
};

class CPortForwardEngine {
 public:
  struct Options {
    std::uint32_t discover_ms = 2000;
    // The address whose interface the search multicast leaves from; empty for the system's choice.
    std::string multicast_if;
    std::uint32_t event_wait_ms = 60000;
  };

  CPortForwardEngine();
  explicit CPortForwardEngine(Options options);
  // Stop, then deletes the mapping this engine added.
  ~CPortForwardEngine();
  CPortForwardEngine(const CPortForwardEngine&) = delete;
  CPortForwardEngine& operator=(const CPortForwardEngine&) = delete;

  // False while a search thread runs or without a target.
  bool StartDeviceSearch(PortForwardEvents* target);
  // False while a mapping thread runs or without a target. A null event means no wait.
  bool StartAddMapping(const MappingRequest& request, PortForwardEvents* target, std::shared_ptr<DeviceEvent> event);
  DeviceInfo GetDeviceInfo() const;
  // Ends a wait for the device event and joins both threads; no thread starts after it. Called
  // again, or from the destructor after it, it finds nothing left to join.
  void Stop();

 private:
  struct Gateway;
  struct Mapped;
  void Search(PortForwardEvents* target);
  void AddMapping(MappingRequest request, PortForwardEvents* target, std::shared_ptr<DeviceEvent> event);
  void DeleteMappings();

  const Options options_;
  mutable std::mutex mutex_;  // guards the fields below and the thread handles
  DeviceInfo device_;
  std::unique_ptr<Gateway> gateway_;  // the one the last search found
  std::vector<Mapped> mapped_;        // every mapping added, deleted at destruction
  std::shared_ptr<DeviceEvent> waiting_on_;
  std::thread search_thread_;
  std::thread mapping_thread_;
  std::atomic<bool> search_running_{false};
  std::atomic<bool> mapping_running_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace app
