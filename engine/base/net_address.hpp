// SPDX-License-Identifier: MIT
#pragma once
// IPv4 helpers shared by the sockets, the UDP transport, the peers, the trackers and the
// application: dotted-quad text, the machine's own address, the private and reserved ranges, and
// name-to-address resolution that remembers names that do not exist.
//
// Only IPv4 exists in the engine. Addresses are 32-bit values in network byte order throughout
// (the first octet is the byte at the lowest address); 0 and 0xFFFFFFFF (`kInaddrNone`) are "no
// address".
//
// The engine's listen address (a setting; unset by default) pins the engine to one local address:
// when set, it is what `GetLocalAddress` reports (so it is what the engine publishes and re-checks),
// what the listeners and outgoing connections bind to when they are given no address, and the
// interface the engine's datagrams and multicast leave from.
//
// Threads: every function may be called from any thread. `FailedHostList` has its own lock (a
// leaf); the listen address and the installed resolver are atomics.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/base/locks.hpp"

namespace engine::base {

inline constexpr std::uint32_t kInaddrNone = 0xFFFFFFFFu;
// A buffer that holds any dotted quad and its NUL.
inline constexpr std::size_t kIPv4TextSize = 16;
// The longest host name that is looked up; longer texts are refused as not found.
inline constexpr std::size_t kMaxHostNameLength = 255;

inline bool IsValidIPv4(std::uint32_t address) { return address != 0 && address != kInaddrNone; }
// The address of the four octets, first octet first.
std::uint32_t MakeIPv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);

// Writes "%d.%d.%d.%d" of the four octets (at most 16 bytes with the NUL) and returns the buffer;
// a null buffer gives a static empty text.
const char* FormatIPv4(char* buffer, std::uint32_t address);

// The first octet is 0 to 6, 10 or 127, or the address lies in 169.254/16, 172.16/12 or 192.168/16.
bool IsReservedIPv4(std::uint32_t address);

// The choice among the machine's addresses, in list order: walks at most most + 1 entries (a
// negative most counts as 65,535) and returns the last address that is not reserved when there
// is one and the last address walked is reserved; otherwise the last address walked; kInaddrNone
// for an empty list.
std::uint32_t ChooseLocalAddress(const std::uint32_t* addresses, std::size_t count, std::int32_t most);

// The machine's own IPv4: the engine's listen address when one is set; otherwise the choice among
// the addresses of the interfaces that are up and not loopback; 127.0.0.1 on a machine that has
// none (where only the loopback interface answers).
std::uint32_t GetLocalAddress(std::int32_t most);
inline std::uint32_t GetLocalIPv4() { return GetLocalAddress(-1); }

// The engine's listen address; 0 unsets it. A value that is not a valid address unsets it too.
void SetEngineListenAddress(std::uint32_t address);
std::uint32_t GetEngineListenAddress();
// The address to bind to when a caller gives `requested` (0 = none): `requested` when valid, else
// the listen address when set, else 0 (any address).
std::uint32_t BindAddressFor(std::uint32_t requested);

// ---- name resolution

// The lookup beneath `ResolveIPv4` and `ResolveHostWithTimeout`: 0 with the addresses in order,
// or an engine resolver error number (platform/net_errors.hpp). Blocking; safe from any thread.
class NameResolver {
 public:
  virtual ~NameResolver() = default;
  virtual int Resolve(const char* name, std::vector<std::uint32_t>* addresses) = 0;
};
// The system's resolver.
NameResolver& SystemNameResolver();
// Installs the resolver every lookup uses; null puts the system's back. It must outlive every
// lookup that may still run (a timed lookup's worker can outlive its caller).
void SetNameResolver(NameResolver* resolver);

// Checks a name and looks it up with the installed resolver. Names that are not host names (empty,
// longer than kMaxHostNameLength, holding blanks or control bytes) and the names that never exist
// ("invalid" and names under it) fail with kWsaHostNotFound without a lookup; "localhost" and names
// under it are 127.0.0.1 without a lookup. So neither ever leaves the machine.
int ResolveHostName(const char* name, std::vector<std::uint32_t>* addresses);

// The address of a name, or kInaddrNone: a dotted quad is taken as it stands (no lookup); a name
// in `FailedHostList` is refused without a lookup; a lookup that finds the name does not exist adds
// it to the list. Blocks for as long as the system's lookup takes.
std::uint32_t ResolveIPv4(const char* name);
// The same call under the name the UDP transport uses.
inline std::uint32_t LookupIPv4(const char* name) { return ResolveIPv4(name); }

// `FailedHostList`: names compared case-sensitively; emptied by each task at the end of its run.
void AddFailedHost(const char* name);
bool IsFailedHost(const char* name);
void ClearFailedHosts();
// The list's lock (a leaf), which also guards the default proxy record.
QTMutex& FailedHostListLock();

}  // namespace engine::base
