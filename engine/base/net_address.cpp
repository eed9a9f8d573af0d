// SPDX-License-Identifier: MIT
#include "engine/base/net_address.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "engine/base/q_str_list.hpp"
#include "platform/net.hpp"
#include "platform/net_errors.hpp"

namespace engine::base {
namespace {

// Turns host names into IPv4 addresses and picks the local address to announce or bind.
// ResolveIPv4 tries a numeric address, then the list of failed hosts, then ResolveHostName, which
// screens the name, answers special names itself and hands the rest to the installed resolver.
// Addresses are 32-bit values whose bytes in memory are the dotted parts in order, so they are
// taken apart by copying bytes, not by shifting. The resolver and the pinned listen address are
// process-wide atomics; the failed-host list has its own lock.
std::uint8_t Octet(std::uint32_t address, int i) {
  std::uint8_t bytes[4];
  std::memcpy(bytes, &address, sizeof bytes);
  return bytes[i];
}

class PlatformNameResolver final : public NameResolver {
 public:
  int Resolve(const char* name, std::vector<std::uint32_t>* addresses) override {
    return platform::LookupHostName(name, addresses);
  }
};

PlatformNameResolver g_system_resolver;
// Null selects g_system_resolver. Only the pointer is kept, so an installed resolver must outlive
// every lookup that may use it.
std::atomic<NameResolver*> g_resolver{nullptr};
std::atomic<std::uint32_t> g_listen_address{0};

// Lives for the whole process: a lookup may still run while static objects are destroyed.
struct FailedHosts {
  QTMutex lock;
  QStrList names;
};
FailedHosts& Failed() {
  static FailedHosts* hosts = new FailedHosts;
  return *hosts;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `name` (without a trailing dot) is `label` or ends in "." + label, ASCII case-insensitive.
bool IsUnderName(std::string_view name, std::string_view label) {
  // Only `name` is folded to lower case, so `label` must be given in lower case. "a.localhost"
  // matches because a dot precedes the tail; "mylocalhost" has a 'y' there and does not.
  if (name.size() < label.size()) return false;
  const std::string_view tail = name.substr(name.size() - label.size());
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (AsciiLower(tail[i]) != label[i]) return false;
  }
  return name.size() == label.size() || name[name.size() - label.size() - 1] == '.';
}

}  // namespace

std::uint32_t MakeIPv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t bytes[4] = {a, b, c, d};
  std::uint32_t address;
  std::memcpy(&address, bytes, sizeof address);
  return address;
}

const char* FormatIPv4(char* buffer, std::uint32_t address) {
  if (buffer == nullptr) return "";
  std::snprintf(buffer, kIPv4TextSize, "%u.%u.%u.%u", Octet(address, 0), Octet(address, 1), Octet(address, 2),
                Octet(address, 3));
  return buffer;
}

bool IsReservedIPv4(std::uint32_t address) {
  const std::uint8_t a = Octet(address, 0);
  const std::uint8_t b = Octet(address, 1);
  if (a <= 6 || a == 10 || a == 127) return true;
  if (a == 169 && b == 254) return true;
  if (a == 172 && b >= 16 && b <= 31) return true;
  return a == 192 && b == 168;
}

std::uint32_t ChooseLocalAddress(const std::uint32_t* addresses, std::size_t count, std::int32_t most) {
  // `most` is the last index looked at, not a count: 0 looks at one address, and a negative value
  // at up to 65536.
  const std::size_t walk = (most < 0 ? 65535u : static_cast<std::size_t>(most)) + 1;
  std::uint32_t last = kInaddrNone;
  std::uint32_t public_address = 0;
  for (std::size_t i = 0; i < count && i < walk; ++i) {
    last = addresses[i];
    if (IsValidIPv4(last) && !IsReservedIPv4(last)) public_address = last;
  }
  if (public_address != 0 && IsReservedIPv4(last)) return public_address;
  return last;
}

std::uint32_t GetLocalAddress(std::int32_t most) {
  const std::uint32_t pinned = GetEngineListenAddress();
  if (pinned != 0) return pinned;
  const std::vector<std::uint32_t> addresses = platform::ListInterfaceAddresses();
  if (addresses.empty()) return MakeIPv4(127, 0, 0, 1);
  return ChooseLocalAddress(addresses.data(), addresses.size(), most);
}

void SetEngineListenAddress(std::uint32_t address) {
  // An invalid address removes the pin, since 0 means that none is set.
  g_listen_address.store(IsValidIPv4(address) ? address : 0, std::memory_order_release);
}

std::uint32_t GetEngineListenAddress() { return g_listen_address.load(std::memory_order_acquire); }

std::uint32_t BindAddressFor(std::uint32_t requested) {
  if (IsValidIPv4(requested)) return requested;
  return GetEngineListenAddress();
}

NameResolver& SystemNameResolver() { return g_system_resolver; }

void SetNameResolver(NameResolver* resolver) { g_resolver.store(resolver, std::memory_order_release); }

int ResolveHostName(const char* name, std::vector<std::uint32_t>* addresses) {
  addresses->clear();
  if (name == nullptr) return platform::kWsaHostNotFound;
  // Looks one byte past the limit, enough to tell a name that is too long without scanning all of
  // it.
  const std::size_t length = ::strnlen(name, kMaxHostNameLength + 1);
  if (length == 0 || length > kMaxHostNameLength) return platform::kWsaHostNotFound;
  for (std::size_t i = 0; i < length; ++i) {
    // The unsigned cast keeps bytes from 0x80 up from comparing as negative, so they are not
    // refused as control characters.
    const auto c = static_cast<unsigned char>(name[i]);
    if (c <= ' ' || c == 0x7F) return platform::kWsaHostNotFound;
  }
  std::string_view view(name, length);
  if (view.back() == '.') view.remove_suffix(1);
  // Special-use names are answered here, as resolvers should answer them, so they never reach
  // a name server.
  if (IsUnderName(view, "invalid")) return platform::kWsaHostNotFound;
  if (IsUnderName(view, "localhost")) {
    addresses->push_back(MakeIPv4(127, 0, 0, 1));
    return 0;
  }
  NameResolver* resolver = g_resolver.load(std::memory_order_acquire);
  if (resolver == nullptr) resolver = &g_system_resolver;
  // The resolver gets the name as given, with any trailing dot; the dot was dropped only for the
  // special-name tests.
  const int error = resolver->Resolve(name, addresses);
  // Success therefore implies at least one address, which ResolveIPv4 relies on when it calls
  // front().
  if (error == 0 && addresses->empty()) return platform::kWsaNoData;
  return error;
}

std::uint32_t ResolveIPv4(const char* name) {
  if (name == nullptr || name[0] == '\0') return kInaddrNone;
  // A host name may start with a digit as well, so text that does not parse goes on to the name
  // lookup.
  if (name[0] >= '0' && name[0] <= '9') {
    const std::uint32_t address = platform::ParseInetAddr(name);
    if (address != kInaddrNone) return address;
  }
  if (IsFailedHost(name)) return kInaddrNone;
  std::vector<std::uint32_t> addresses;
  const int error = ResolveHostName(name, &addresses);
  if (error == 0) return addresses.front();
  // Only a name reported as not existing is remembered; after other errors the next call looks it
  // up again.
  if (error == platform::kWsaHostNotFound) AddFailedHost(name);
  return kInaddrNone;
}

void AddFailedHost(const char* name) {
  if (name == nullptr) return;
  FailedHosts& hosts = Failed();
  QAutoLock hold(&hosts.lock);
  // The lookup ran without this lock, so two threads may report the same name; the test keeps it
  // in the list once.
  if (hosts.names.IndexOf(name) < 0) hosts.names.Add(name, -1);
}

bool IsFailedHost(const char* name) {
  if (name == nullptr) return false;
  FailedHosts& hosts = Failed();
  QAutoLock hold(&hosts.lock);
  return hosts.names.IndexOf(name) >= 0;
}

void ClearFailedHosts() {
  FailedHosts& hosts = Failed();
  QAutoLock hold(&hosts.lock);
  hosts.names.DeleteAll();
}

// The lock is recursive, so a thread that holds it can still call the failed-host functions above.
QTMutex& FailedHostListLock() { return Failed().lock; }

}  // namespace engine::base
