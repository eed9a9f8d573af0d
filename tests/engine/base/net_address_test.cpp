// SPDX-License-Identifier: MIT
#include "engine/base/net_address.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/net.hpp"
#include "platform/net_errors.hpp"
#include "tests/engine/base/net_test_support.hpp"

namespace engine::base {
namespace {

using testing::Ip;
using testing::ScopedListenAddress;
using testing::ScopedResolver;
using testing::ScriptedResolver;

// Checks address formatting, the choice of this machine's own address, and name resolution with
// its list of failed hosts. Most resolver tests install a ScriptedResolver for their scope; its
// call counter tells an answer worked out locally from one that needed a lookup. The resolver, the
// listen address and the failed-host list are state shared between tests, so scope objects put the
// first two back and the tests that check the list clear it first. Addresses are mostly compared
// as dotted text, so a mismatch prints readably.
std::string Text(std::uint32_t ip) {
  char buffer[kIPv4TextSize];
  return FormatIPv4(buffer, ip);
}

TEST(NetAddress, formats_the_first_octet_first) {
  EXPECT_EQ(Text(MakeIPv4(1, 2, 3, 4)), "1.2.3.4");
  EXPECT_EQ(Text(MakeIPv4(255, 255, 255, 255)), "255.255.255.255");
  EXPECT_EQ(Text(0), "0.0.0.0");
  // A null buffer gives an empty string, not a null pointer, so the result can still be printed.
  EXPECT_STREQ(FormatIPv4(nullptr, MakeIPv4(1, 2, 3, 4)), "");
}

// Each range is probed just inside and just outside: 172.16 to 172.31 is reserved while 172.15 and
// 172.32 are not. The first octet sits in the low byte, so comparing packed values as plain
// numbers would not follow address order.
TEST(NetAddress, reserved_ranges_end_exactly_at_their_borders) {
  const struct {
    const char* address;
    bool reserved;
  } cases[] = {
      {"0.1.2.3", true},      {"6.1.2.3", true},      {"10.0.0.1", true},       {"127.0.0.1", true},
      {"169.254.1.1", true},  {"172.16.0.1", true},   {"172.31.255.255", true}, {"192.168.1.1", true},
      {"7.0.0.1", false},     {"172.15.0.1", false},  {"172.32.0.1", false},    {"169.253.0.1", false},
      {"192.169.0.1", false}, {"203.0.113.7", false}, {"11.0.0.1", false},      {"126.255.255.255", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsReservedIPv4(Ip(c.address)), c.reserved) << c.address;
}

// A public address beats a reserved one wherever it stands in the list; between two of the same
// kind the later one wins.
TEST(NetAddress, own_address_prefers_the_last_public_one) {
  const struct {
    std::vector<const char*> list;
    // -1 means no bound: the first row needs the second entry to be reached. With 0 only the first
    // entry is seen, so the reserved address wins although a public one follows.
    std::int32_t most;
    const char* expected;  // null: none
  } cases[] = {
      {{"192.168.1.5", "203.0.113.7"}, -1, "203.0.113.7"},
      {{"203.0.113.7", "192.168.1.5"}, -1, "203.0.113.7"},
      {{"192.168.1.5"}, -1, "192.168.1.5"},
      {{"203.0.113.7", "198.51.100.1"}, -1, "198.51.100.1"},
      {{"10.0.0.1", "192.168.1.5"}, -1, "192.168.1.5"},
      // `most` bounds the walk to most + 1 entries.
      {{"192.168.1.5", "203.0.113.7"}, 0, "192.168.1.5"},
      {{}, -1, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<std::uint32_t> list;
    for (const char* a : c.list) list.push_back(Ip(a));
    // An empty list must answer kInaddrNone, not 0.
    const std::uint32_t expected = c.expected != nullptr ? Ip(c.expected) : kInaddrNone;
    EXPECT_EQ(Text(ChooseLocalAddress(list.data(), list.size(), c.most)), Text(expected))
        << (c.list.empty() ? "empty" : c.list.front()) << " most " << c.most;
  }
}

// The result depends on the machine running the test, so it checks properties of the answer
// instead of a fixed address.
TEST(NetAddress, own_address_never_is_loopback_unless_the_machine_has_nothing_else) {
  const std::vector<std::uint32_t> interfaces = platform::ListInterfaceAddresses();
  const std::uint32_t own = GetLocalIPv4();
  if (interfaces.empty()) {
    EXPECT_EQ(Text(own), "127.0.0.1");
  } else {
    // The low byte holds the first octet, so 127 there means loopback.
    EXPECT_FALSE((own & 0xFF) == 127) << Text(own);
    EXPECT_NE(std::find(interfaces.begin(), interfaces.end(), own), interfaces.end()) << Text(own);
  }
}

TEST(NetAddress, a_listen_address_pins_the_own_address_and_the_bind_address) {
  {
    ScopedListenAddress pinned(Ip("127.0.0.2"));
    EXPECT_EQ(Text(GetLocalIPv4()), "127.0.0.2");
    EXPECT_EQ(Text(GetLocalAddress(0)), "127.0.0.2");
    EXPECT_EQ(Text(BindAddressFor(0)), "127.0.0.2");
    EXPECT_EQ(Text(BindAddressFor(Ip("127.0.0.3"))), "127.0.0.3");
  }
  // The scope has ended, so the destructor must have set the address back to 0, which stands for
  // not pinned.
  EXPECT_EQ(GetEngineListenAddress(), 0u);
  EXPECT_EQ(BindAddressFor(0), 0u);
  // kInaddrNone is not kept as an address; it reads back as not pinned.
  SetEngineListenAddress(kInaddrNone);
  EXPECT_EQ(GetEngineListenAddress(), 0u);
}

TEST(NetResolve, names_that_cannot_exist_fail_without_a_lookup) {
  ScriptedResolver resolver;
  ScopedResolver installed(&resolver);
  const std::string too_long(300, 'a');
  const char* names[] = {"",      "nosuch.invalid", "NOSUCH.INVALID.", "invalid", "a b.example", "a\nb.example",
                         "tab\t", too_long.c_str()};
  for (const char* name : names) {
    // Starts with one entry, so the emptiness check proves that a failing call also clears old
    // results.
    std::vector<std::uint32_t> addresses{1};
    EXPECT_EQ(ResolveHostName(name, &addresses), platform::kWsaHostNotFound) << '"' << name << '"';
    EXPECT_TRUE(addresses.empty());
  }
  std::vector<std::uint32_t> none;
  EXPECT_EQ(ResolveHostName(nullptr, &none), platform::kWsaHostNotFound);
  EXPECT_EQ(resolver.calls.load(), 0);
}

TEST(NetResolve, localhost_is_loopback_without_a_lookup) {
  ScriptedResolver resolver;
  ScopedResolver installed(&resolver);
  // Case, a trailing dot and a leading label make no difference.
  for (const char* name : {"localhost", "LocalHost.", "peer.localhost"}) {
    std::vector<std::uint32_t> addresses;
    ASSERT_EQ(ResolveHostName(name, &addresses), 0) << name;
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(Text(addresses[0]), "127.0.0.1");
  }
  EXPECT_EQ(Text(ResolveIPv4("localhost")), "127.0.0.1");
  EXPECT_EQ(resolver.calls.load(), 0);
}

TEST(NetResolve, a_dotted_quad_never_reaches_the_resolver) {
  ScriptedResolver resolver;
  ScopedResolver installed(&resolver);
  EXPECT_EQ(Text(ResolveIPv4("203.0.113.7")), "203.0.113.7");
  EXPECT_EQ(Text(LookupIPv4("127.0.0.2")), "127.0.0.2");
  EXPECT_EQ(resolver.calls.load(), 0);
  // These two calls come after the count check, so they pin only the answer.
  EXPECT_EQ(ResolveIPv4(nullptr), kInaddrNone);
  EXPECT_EQ(ResolveIPv4(""), kInaddrNone);
}

TEST(NetResolve, a_name_that_does_not_exist_is_refused_until_the_list_is_cleared) {
  ClearFailedHosts();
  ScriptedResolver resolver;
  resolver.error = platform::kWsaHostNotFound;
  ScopedResolver installed(&resolver);
  EXPECT_EQ(ResolveIPv4("gone.example"), kInaddrNone);
  EXPECT_EQ(resolver.calls.load(), 1);
  EXPECT_TRUE(IsFailedHost("gone.example"));
  EXPECT_FALSE(IsFailedHost("GONE.example"));  // compared case-sensitively
  // The second try is answered from the failed list, which is why the count stays at 1.
  EXPECT_EQ(ResolveIPv4("gone.example"), kInaddrNone);
  EXPECT_EQ(resolver.calls.load(), 1);

  ClearFailedHosts();
  // Both steps are needed: clearing lets the lookup through, and error 0 makes the resolver answer
  // its first address, 10.0.0.1.
  resolver.error = 0;
  EXPECT_EQ(Text(ResolveIPv4("gone.example")), "10.0.0.1");
  EXPECT_EQ(resolver.calls.load(), 2);
}

TEST(NetResolve, a_temporary_failure_is_not_remembered) {
  ClearFailedHosts();
  ScriptedResolver resolver;
  ScopedResolver installed(&resolver);
  // Only a host-not-found answer may block a name; after these errors a later try has to reach the
  // resolver again.
  for (const int error : {platform::kWsaTryAgain, platform::kWsaNoData, platform::kWsaNoRecovery}) {
    resolver.error = error;
    EXPECT_EQ(ResolveIPv4("flaky.example"), kInaddrNone);
    EXPECT_FALSE(IsFailedHost("flaky.example")) << error;
  }
}

TEST(NetResolve, the_failed_list_holds_each_name_once) {
  ClearFailedHosts();
  AddFailedHost("a.example");
  // Adding twice and clearing once must leave nothing behind; the null name is ignored.
  AddFailedHost("a.example");
  AddFailedHost(nullptr);
  EXPECT_TRUE(IsFailedHost("a.example"));
  EXPECT_FALSE(IsFailedHost(nullptr));
  ClearFailedHosts();
  EXPECT_FALSE(IsFailedHost("a.example"));
}

// No scripted resolver is installed here, and both names can be settled without a network.
TEST(NetResolve, the_system_resolver_answers_numeric_and_special_names_on_this_machine) {
  std::vector<std::uint32_t> addresses;
  ASSERT_EQ(ResolveHostName("127.0.0.3", &addresses), 0);
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(Text(addresses[0]), "127.0.0.3");
  EXPECT_EQ(ResolveHostName("no-such-host.invalid", &addresses), platform::kWsaHostNotFound);
}

}  // namespace
}  // namespace engine::base
