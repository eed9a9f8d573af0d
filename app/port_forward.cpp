// SPDX-License-Identifier: MIT
#include "app/port_forward.hpp"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/miniwget.h>
#include <miniupnpc/upnpcommands.h>
#include <tinyxml.h>

#include <cstdlib>
#include <utility>

#include "platform/thread.hpp"
#include "telemetry/bounded_xml.hpp"
#include "telemetry/event_codes.hpp"
#include "telemetry/report.hpp"

namespace app {
namespace {

// Finds an Internet gateway over UPnP, reads its description and asks it to forward a port. The
// search worker stores the device texts and a usable gateway under mutex_; the mapping worker
// waits for the caller's event, copies that gateway or searches again when there is none, and
// records each mapping that succeeds. Destruction joins both workers first and then deletes the
// recorded mappings. Description text passes size and nesting limits before it is kept, and
// separate helpers prepare it for log lines.
constexpr char kGatewayType[] = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
constexpr char kTopmost[] = "This is a topmost device";
constexpr char kWaitTimedOut[] = "uPnP失败，获取IGD设备超时";
// Gateway descriptions are a few KiB; the caps keep a hostile one from costing memory or stack.
constexpr std::size_t kDescriptionMax = 64 * 1024;
constexpr int kNestingMax = 32;

// Gives "No: Zero services" for 0, "Yes: One service" for 1 and "Yes: 3 services" for 3.
std::string CountText(std::size_t n, const char* one, const char* many_word) {
  if (n == 0) return std::string("No: Zero ") + many_word;
  if (n == 1) return std::string("Yes: ") + one;
  return "Yes: " + std::to_string(n) + " " + many_word;
}

// Passing null through lets lookups be chained: a missing iconList simply yields no icon.
const TiXmlElement* Child(const TiXmlElement* parent, const char* name) {
  return parent == nullptr ? nullptr : parent->FirstChildElement(name);
}

std::size_t CountChildren(const TiXmlElement* list, const char* name) {
  std::size_t n = 0;
  for (const TiXmlElement* e = Child(list, name); e != nullptr; e = e->NextSiblingElement(name)) ++n;
  return n;
}

// A missing element leaves `*out` alone and returns false; a present but empty one has no text
// node, so it sets `*out` to an empty string and returns true.
bool Text(const TiXmlElement* parent, const char* name, std::string* out) {
  const TiXmlElement* e = Child(parent, name);
  if (e == nullptr) return false;
  const char* t = e->GetText();
  *out = t == nullptr ? "" : t;
  return true;
}

// Length of the UTF-8 character at `s[i]` and its code point; 0 when it is not valid UTF-8.
std::size_t DecodeUtf8(std::string_view s, std::size_t i, std::uint32_t* cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char lead = b(0);
  std::size_t len = 0;
  std::uint32_t min = 0;
  if (lead < 0x80) {
    *cp = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    // Lead bytes C0 and C1 are left out of this range because they could only begin overlong
    // forms.
    len = 2, *cp = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, *cp = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4, *cp = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which would otherwise read past the end of a truncated character.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (b(k) & 0x3F);
  }
  // Refuses overlong forms, surrogates and values beyond Unicode: E0 80 80 decodes to 0, below the
  // three-byte minimum 0x800, and F4 90 80 80 decodes to 0x110000.
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return len;
}

bool AllDigits(const std::string& s) {
  // Five digits are enough for 65535 and keep the later conversion far from overflow; 99999 passes
  // here and fails the range check in IsPort.
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsPort(const std::string& s) {
  if (!AllDigits(s)) return false;
  const long v = std::strtol(s.c_str(), nullptr, 10);
  return v >= 1 && v <= 65535;
}

// Each round reads one number of at most three digits and then needs a dot or the end. "10.0.0"
// ends with three parts, "1.2.3.4." meets a dot after the fourth, "1.2.3." has no digits after its
// last dot, and "1234" leaves a digit where a dot must stand; all are refused, as are leading
// zeros such as "01".
bool IsDottedIpv4(const std::string& s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t j = i;
    int value = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9' && j - i < 3) value = value * 10 + (s[j++] - '0');
    if (j == i || value > 255 || (j - i > 1 && s[i] == '0')) return false;
    ++parts;
    if (j == s.size()) return parts == 4;
    if (s[j] != '.' || parts == 4) return false;
    i = j + 1;
  }
}

}  // namespace

// Owns copies of the two strings a mapping call needs, so it outlives the GatewaySearch that frees
// the library's originals.
struct CPortForwardEngine::Gateway {
  std::string control_url;
  std::string service_type;
};

// Carries its own gateway copy, so a mapping is deleted at the gateway that accepted it even after
// a later search has replaced gateway_.
struct CPortForwardEngine::Mapped {
  Gateway gateway;
  std::string external_port;
  std::string protocol;
};

// Every failing return comes before the first write to `info`, so a refused document changes
// nothing in it.
bool ReadDeviceDescription(std::string_view xml, DeviceInfo* info) {
  if (xml.size() > kDescriptionMax) return false;
  TiXmlDocument doc;
  if (!telemetry::ParseBoundedXml(xml, kNestingMax, TIXML_DEFAULT_ENCODING, doc) || doc.Error()) return false;
  const TiXmlElement* root = doc.RootElement();
  if (root == nullptr || std::string_view(root->Value()) != "root") return false;
  const TiXmlElement* device = Child(root, "device");
  if (device == nullptr) return false;
  auto& t = info->texts;
  const std::size_t children = CountChildren(Child(device, "deviceList"), "device");
  t[kChildCount] = CountText(children, "One child", "children");
  Text(device, "modelDescription", &t[kDescription]);
  Text(device, "friendlyName", &t[kFriendlyName]);
  t[kHasChildren] = children > 0 ? "Yes" : "No";
  for (const TiXmlElement* icon = Child(Child(device, "iconList"), "icon"); icon != nullptr;
       icon = icon->NextSiblingElement("icon")) {
    // Declared inside the loop so that a value missing from one icon is not filled by the icon
    // before it. The first 32x32 GIF of depth 8 supplies the URL.
    std::string mime, width, height, depth;
    Text(icon, "mimetype", &mime);
    Text(icon, "width", &width);
    Text(icon, "height", &height);
    Text(icon, "depth", &depth);
    if (mime == "image/gif" && width == "32" && height == "32" && depth == "8") {
      Text(icon, "url", &t[kIconUrl]);
      break;
    }
  }
  // Fixed answers, here and for the parent and root names, because only the root's own device
  // element is read.
  t[kIsRootDevice] = "Yes";
  Text(device, "manufacturer", &t[kManufacturerName]);
  Text(device, "manufacturerURL", &t[kManufacturerUrl]);
  Text(device, "modelName", &t[kModelName]);
  Text(device, "modelNumber", &t[kModelNumber]);
  Text(device, "modelURL", &t[kModelUrl]);
  t[kParentName] = kTopmost;
  Text(device, "presentationURL", &t[kPresentationUrl]);
  t[kRootName] = kTopmost;
  Text(device, "serialNumber", &t[kSerialNumber]);
  t[kServiceCount] = CountText(CountChildren(Child(device, "serviceList"), "service"), "One service", "services");
  Text(device, "deviceType", &t[kDeviceType]);
  Text(device, "UDN", &t[kUniqueDeviceName]);
  Text(device, "UPC", &t[kUpc]);
  return true;
}

std::string LoggableText(std::string_view text, std::size_t max_bytes) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    std::size_t len = DecodeUtf8(text, i, &cp);
    std::string_view piece = len == 0 ? std::string_view("?") : text.substr(i, len);
    // An invalid byte is skipped alone, so decoding resumes at the very next byte: FF followed by
    // "ab" gives "?ab".
    i += len == 0 ? 1 : len;
    if (len != 0 && (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))) continue;
    // Stops at the first piece that does not fit instead of trying shorter ones later: with a
    // limit of 4, "abc" followed by a two-byte character gives "abc".
    if (out.size() + piece.size() > max_bytes) break;
    out.append(piece);
  }
  return out;
}

std::string LoggableDeviceName(const DeviceInfo& info) {
  const std::string name = LoggableText(info.texts[kFriendlyName]);
  // Tested after cleaning, so a friendly name made only of control characters also falls back to
  // the model name.
  return name.empty() ? LoggableText(info.texts[kModelName]) : name;
}

// Fills `call` only after all checks have passed, and sets `error` only on refusal. The remote
// host is not carried over.
bool MakeMappingCall(const MappingRequest& request, MappingCall* call, std::string* error) {
  if (!IsPort(request.external_port) || !IsPort(request.internal_port)) {
    *error = "port is not a decimal number from 1 to 65535";
    return false;
  }
  if (request.protocol != "TCP" && request.protocol != "UDP") {
    *error = "protocol is neither TCP nor UDP";
    return false;
  }
  if (!IsDottedIpv4(request.internal_client)) {
    *error = "internal client is not a dotted IPv4 address";
    return false;
  }
  if (request.enabled != "Yes") {
    *error = "mapping is not enabled";
    return false;
  }
  call->external_port = request.external_port;
  call->internal_port = request.internal_port;
  call->protocol = request.protocol;
  call->internal_client = request.internal_client;
  call->description = request.description;
  return true;
}

void DeviceEvent::Set() {
  std::lock_guard lock(mutex_);
  // Nothing clears the flag, so a Set that comes before WaitFor makes that wait return at once.
  set_ = true;
  changed_.notify_all();
}

void DeviceEvent::Interrupt() {
  std::lock_guard lock(mutex_);
  interrupted_ = true;
  changed_.notify_all();
}

bool DeviceEvent::WaitFor(std::uint32_t timeout_ms) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return set_ || interrupted_; });
  // An interrupt wins even when the event was set as well, so a worker woken during shutdown does
  // not go on to map a port.
  return set_ && !interrupted_;
}

CPortForwardEngine::CPortForwardEngine() : CPortForwardEngine(Options{}) {}

CPortForwardEngine::CPortForwardEngine(Options options) : options_(std::move(options)) {}

CPortForwardEngine::~CPortForwardEngine() {
  // Has to come first: once the workers are joined, no mapping can be added behind the deletion's
  // back.
  Stop();
  DeleteMappings();
}

void CPortForwardEngine::Stop() {
  stopping_ = true;
  std::thread search;
  std::thread mapping;
  {
    std::lock_guard lock(mutex_);
    // Without this the join below could last for the rest of the event wait, 60 seconds by
    // default.
    if (waiting_on_) waiting_on_->Interrupt();
    // Taken out under the lock, so that two Stops never join the same thread.
    search.swap(search_thread_);
    mapping.swap(mapping_thread_);
  }
  // Joined without holding mutex_, because the workers lock it to store their results and would
  // otherwise never finish.
  if (search.joinable()) search.join();
  if (mapping.joinable()) mapping.join();
}

bool CPortForwardEngine::StartDeviceSearch(PortForwardEvents* target) {
  if (target == nullptr || stopping_) return false;
  std::lock_guard lock(mutex_);
  // A start from the old thread's own last report cannot wait for that thread.
  if (search_running_ || search_thread_.get_id() == std::this_thread::get_id()) return false;
  if (search_thread_.joinable()) search_thread_.join();  // ended already
  // Set before the thread starts; set afterwards, it could overwrite the false of a worker that
  // had already ended, and every later search would be refused.
  search_running_ = true;
  search_thread_ = std::thread(&CPortForwardEngine::Search, this, target);
  return true;
}

bool CPortForwardEngine::StartAddMapping(const MappingRequest& request, PortForwardEvents* target,
                                         std::shared_ptr<DeviceEvent> event) {
  if (target == nullptr || stopping_) return false;
  std::lock_guard lock(mutex_);
  if (mapping_running_ || mapping_thread_.get_id() == std::this_thread::get_id()) return false;
  if (mapping_thread_.joinable()) mapping_thread_.join();
  mapping_running_ = true;
  // Kept so that Stop can interrupt the wait; a null event replaces an earlier one too.
  waiting_on_ = event;
  mapping_thread_ = std::thread(&CPortForwardEngine::AddMapping, this, request, target, std::move(event));
  return true;
}

// Returns a copy taken under the lock, so a search ending meanwhile cannot change what the caller
// holds. Before the first search has stored its result, the texts are empty.
DeviceInfo CPortForwardEngine::GetDeviceInfo() const {
  std::lock_guard lock(mutex_);
  return device_;
}

namespace {

// A gateway search through the library; owns what it returns.
struct GatewaySearch {
  UPNPDev* devices = nullptr;
  UPNPUrls urls{};
  IGDdatas data{};
  int igd = 0;  // UPNP_GetValidIGD's answer: 1 connected, 2 not connected, 3 not a gateway
  int error = 0;

  explicit GatewaySearch(const CPortForwardEngine::Options& o) {
    // An empty socket path keeps the search off any local SSDP cache daemon: only the network
    // that the multicast reaches answers.
    devices = upnpDiscoverDevice(kGatewayType, static_cast<int>(o.discover_ms),
                                 o.multicast_if.empty() ? nullptr : o.multicast_if.c_str(), "", UPNP_LOCAL_PORT_ANY, 0,
                                 2, &error);
    if (devices != nullptr) {
      char lan[64] = {};
      igd = UPNP_GetValidIGD(devices, &urls, &data, lan, sizeof lan);
    }
  }
  ~GatewaySearch() {
    // igd stays 0 when nothing was discovered, and urls then holds nothing to free.
    if (igd != 0) FreeUPNPUrls(&urls);
    if (devices != nullptr) freeUPNPDevlist(devices);
  }
  // A copy would free the same library memory twice.
  GatewaySearch(const GatewaySearch&) = delete;
  GatewaySearch& operator=(const GatewaySearch&) = delete;

  // Only a connected gateway with a control URL is used for mapping; one that answers as not
  // connected still has its description read.
  bool Usable() const { return igd == 1 && urls.controlURL != nullptr && urls.controlURL[0] != '\0'; }
};

}  // namespace

void CPortForwardEngine::Search(PortForwardEvents* target) {
  platform::SetCurrentThreadName("DevInfo");
  target->SearchProgress(0);
  target->SearchProgress(1);
  GatewaySearch search(options_);
  target->SearchProgress(5);
  DeviceInfo info;
  // Success means that discovery raised no error and that a description, when there was one to
  // fetch, could be read. A search that finds no gateway can therefore finish with 0 while
  // connected_gateway stays false.
  bool ok = search.error == UPNPDISCOVER_SUCCESS;
  std::unique_ptr<Gateway> gateway;
  if (search.igd != 0 && search.urls.rootdescURL != nullptr) {
    target->SearchProgress(6);
    int size = 0;
    int status = 0;
    char* body = static_cast<char*>(miniwget(search.urls.rootdescURL, &size, 0, &status));
    const bool read = body != nullptr && size > 0 &&
                      ReadDeviceDescription(std::string_view(body, static_cast<std::size_t>(size)), &info);
    // The texts were copied into `info`, so the downloaded buffer can go now; free accepts null
    // when the download failed.
    std::free(body);
    for (int k = 1; k <= static_cast<int>(kDeviceTextCount); ++k) {
      // Spreads 19 texts over steps 6 to 10 with integer division: k = 4 still gives 6, k = 5
      // gives 7 and k = 19 gives 10.
      target->SearchProgress(6 + k * 4 / static_cast<int>(kDeviceTextCount));
    }
    ok = ok && read;
    info.connected_gateway = search.Usable();
    if (search.Usable()) gateway.reset(new Gateway{search.urls.controlURL, search.data.first.servicetype});
  }
  {
    // Stored before SearchFinished, so a target that sets the device event on that report lets the
    // mapping worker see this result. A search without a usable gateway clears the previous one.
    std::lock_guard lock(mutex_);
    device_ = info;
    gateway_ = std::move(gateway);
  }
  // Ended once its last report is out: whoever hears it may start the next search.
  search_running_ = false;
  target->SearchFinished(ok ? 0 : kPortForwardFailed);
}

void CPortForwardEngine::AddMapping(MappingRequest request, PortForwardEvents* target,
                                    std::shared_ptr<DeviceEvent> event) {
  if (event && !event->WaitFor(options_.event_wait_ms)) {
    // A wait that fails ends the worker with no call to the target, so telemetry is the only
    // report. Stop sets stopping_ before it interrupts, which keeps a shutdown from being reported
    // as a time-out.
    if (!stopping_) telemetry::ReportEvent(telemetry::event_code::kPortMappingFailed, kWaitTimedOut, 0);
    mapping_running_ = false;
    return;
  }
  platform::SetCurrentThreadName("AddMap");
  target->MappingProgress(0);
  std::unique_ptr<Gateway> gateway;
  {
    // Copied so that the slow network call below runs without the lock, while a new search may
    // replace gateway_.
    std::lock_guard lock(mutex_);
    if (gateway_) gateway = std::make_unique<Gateway>(*gateway_);
  }
  if (!gateway && !stopping_) {
    // No search result to go by (the search found nothing or was not waited for): look again.
    GatewaySearch search(options_);
    if (search.Usable()) gateway.reset(new Gateway{search.urls.controlURL, search.data.first.servicetype});
  }
  target->MappingProgress(1);
  MappingCall call;
  std::string error;
  // The gateway test comes first, so without a gateway the request is not even checked.
  bool ok = gateway != nullptr && MakeMappingCall(request, &call, &error);
  if (ok) {
    // Lease 0 asks for no expiry; the mapping is deleted when the engine goes away.
    ok = UPNP_AddPortMapping(gateway->control_url.c_str(), gateway->service_type.c_str(), call.external_port.c_str(),
                             call.internal_port.c_str(), call.internal_client.c_str(), call.description.c_str(),
                             call.protocol.c_str(), nullptr, "0") == UPNPCOMMAND_SUCCESS;
  }
  target->MappingProgress(2);
  if (ok) {
    // Recorded before the worker ends, so the deletion that follows the join finds it. Port and
    // protocol are what the delete call needs to name the mapping.
    std::lock_guard lock(mutex_);
    mapped_.push_back(Mapped{*gateway, call.external_port, call.protocol});
  }
  mapping_running_ = false;
  target->MappingFinished(ok ? 0 : kPortForwardFailed);
}

// Swapping the list out lets the network calls run unlocked and leaves nothing for a second call
// to delete. Results are ignored, so one failed deletion does not stop the rest.
void CPortForwardEngine::DeleteMappings() {
  std::vector<Mapped> mapped;
  {
    std::lock_guard lock(mutex_);
    mapped.swap(mapped_);
  }
  for (const Mapped& m : mapped) {
    UPNP_DeletePortMapping(m.gateway.control_url.c_str(), m.gateway.service_type.c_str(), m.external_port.c_str(),
                           m.protocol.c_str(), nullptr);
  }
}

}  // namespace app
