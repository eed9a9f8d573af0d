// SPDX-License-Identifier: MIT
// The listen-port probe against sockets the test holds on loopback, the kernel-table parser, and
// the local address.
#include "platform/network_facts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/net.hpp"

namespace {

// 127.0.0.x in network order.
std::uint32_t Loopback(int last) {
  // Bytes are laid out in memory order, so the first octet sits at the lowest address on a host of
  // either endianness. Loopback(2) is 7F 00 00 02 in memory, which a little-endian host reads as
  // 0x0200007F.
  const std::uint8_t bytes[4] = {127, 0, 0, static_cast<std::uint8_t>(last)};
  std::uint32_t ip = 0;
  static_assert(sizeof ip == sizeof bytes);
  std::memcpy(&ip, bytes, sizeof ip);
  return ip;
}

// A TCP listener of the test on 127.0.0.`last`, on a port the kernel chose.
class Listener {
 public:
  // Port 0 in the endpoint asks the kernel for a free port, and GetLocalEndpoint then writes the
  // real one over it. A constructor cannot use the ASSERT macros because they return, so a failure
  // is recorded and the test goes on.
  explicit Listener(int last) {
    int error = 0;
    socket_ = platform::OpenSocket(platform::SocketKind::kStream, &error);
    platform::Ipv4Endpoint local{Loopback(last), 0};
    // The chain stops at the first step that fails, so `error` belongs to that step and no later
    // call runs on a bad socket.
    if (socket_ == platform::kInvalidSocket || !platform::BindSocket(socket_, local, &error) ||
        !platform::ListenSocket(socket_, 4, &error) || !platform::GetLocalEndpoint(socket_, &local, &error)) {
      ADD_FAILURE() << "cannot listen on 127.0.0." << last << ": error " << error;
    }
    port_ = local.port;
  }
  ~Listener() { Close(); }
  // The object owns its socket; a copy would close the same handle a second time.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  void Close() {
    if (socket_ != platform::kInvalidSocket) platform::CloseSocket(socket_);
    // Resetting the handle makes Close repeatable: the destructor calls it again after a test has
    // closed early. port_ is kept, so port() still answers afterwards.
    socket_ = platform::kInvalidSocket;
  }
  int port() const { return port_; }

 private:
  platform::SocketHandle socket_ = platform::kInvalidSocket;
  int port_ = 0;
};

TEST(SystemNetworkFacts, a_port_the_test_listens_on_is_in_use_on_any_listen_address) {
  Listener on_first(1);
  Listener on_second(2);
  for (const std::string& listen : {std::string(), std::string("127.0.0.1"), std::string("127.0.0.3")}) {
    platform::SystemNetworkFacts facts(listen);
    EXPECT_TRUE(facts.IsPortInUse(on_first.port())) << "listen address '" << listen << "'";
    // Bound elsewhere than the listen address: the bind probe alone would call it free.
    EXPECT_TRUE(facts.IsPortInUse(on_second.port())) << "listen address '" << listen << "'";
  }
}

TEST(SystemNetworkFacts, a_freshly_freed_port_is_free) {
  Listener listener(1);
  const int port = listener.port();
  // A listener that never accepted a connection leaves no time-wait state behind, so its port can
  // be bound again at once.
  listener.Close();
  EXPECT_FALSE(platform::SystemNetworkFacts().IsPortInUse(port));
  EXPECT_FALSE(platform::SystemNetworkFacts("127.0.0.1").IsPortInUse(port));
}

TEST(SystemNetworkFacts, ports_that_cannot_be_bound_count_as_in_use) {
  platform::SystemNetworkFacts facts;
  // The range has to be checked on the int: cut to 16 bits, -1 would become 65535 and 1 << 20
  // would become 0. Port 0 fits but only means "let the kernel choose".
  for (int port : {0, -1, 65536, 1 << 20}) EXPECT_TRUE(facts.IsPortInUse(port)) << port;
  // A listen address that is not ours, or not an address at all.
  Listener listener(1);
  // With the port free again, a true answer below can come only from the listen address.
  listener.Close();
  EXPECT_TRUE(platform::SystemNetworkFacts("192.0.2.1").IsPortInUse(listener.port()));
  EXPECT_TRUE(platform::SystemNetworkFacts("not an address").IsPortInUse(listener.port()));
}

TEST(SystemNetworkFacts, the_local_address_is_the_listen_address_when_set) {
  std::string text = "unchanged";
  EXPECT_TRUE(platform::SystemNetworkFacts("127.0.0.2").LocalIPv4(&text));
  EXPECT_EQ(text, "127.0.0.2");
  // Reset so that the last comparison shows both failing calls leave the output alone. 300 does
  // not fit an octet, and a host name is not looked up.
  text = "unchanged";
  EXPECT_FALSE(platform::SystemNetworkFacts("127.0.0.300").LocalIPv4(&text));
  EXPECT_FALSE(platform::SystemNetworkFacts("host.example").LocalIPv4(&text));
  EXPECT_EQ(text, "unchanged");
  EXPECT_FALSE(platform::SystemNetworkFacts().LocalIPv4(nullptr));
}

TEST(SystemNetworkFacts, without_a_listen_address_the_local_address_is_an_interface_address_not_loopback) {
  std::vector<std::uint32_t> interfaces = platform::ListInterfaceAddresses();
  std::string text;
  const bool found = platform::SystemNetworkFacts().LocalIPv4(&text);
  // A host with nothing but loopback is a valid place to run: no address may be reported then, and
  // the test ends at the next line.
  ASSERT_EQ(found, !interfaces.empty());
  if (!found) return;
  EXPECT_EQ(text.rfind("127.", 0), std::string::npos) << text;
  EXPECT_NE(std::find(interfaces.begin(), interfaces.end(), platform::ParseInetAddr(text.c_str())), interfaces.end());
}

TEST(ListeningPortsInProcNetTcp, reads_the_local_ports_of_listening_sockets_only) {
  struct Case {
    std::string what;
    std::string text;
    std::vector<std::uint16_t> ports;
  };
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // Begins right after the state field, so a case can vary slot, addresses, ports and state and
  // still form a full line.
  const std::string tail =
      " 00000000:00000000 00:00000000 00000000     0        0 351 1 0000000086654971 100 0 0 10 0\n";
  // Ports are hexadecimal: 1F90 is 8080 and C350 is 50000. Only state 0A counts. The five-digit
  // 10016 must drop the line, since keeping its low 16 bits would report port 22. Some rows leave
  // the header out, so the parser cannot rely on skipping a first line.
  const std::vector<Case> cases = {
      {"header only", header, {}},
      {"listener on any", header + "   0: 00000000:1F90 00000000:0000 0A" + tail, {8080}},
      {"listener on 127.0.0.2", header + "   1: 0200007F:C350 00000000:0000 0A" + tail, {50000}},
      {"established is not listening", header + "   0: 0100007F:1F90 0100007F:D431 01" + tail, {}},
      {"time-wait is not listening", header + "   0: 0100007F:1F90 0100007F:D431 06" + tail, {}},
      {"lower-case hex", "   0: 0100007f:9c41 00000000:0000 0a" + tail, {40001}},
      {"tcp6 listener",
       "   0: 00000000000000000000000001000000:9C40 00000000000000000000000000000000:0000 0A" + tail,
       {40000}},
      {"several, in order",
       header + "   0: 00000000:0016 00000000:0000 0A" + tail + "   1: 0100007F:0050 0100007F:D431 01" + tail +
           "   2: 0100007F:FFFF 00000000:0000 0A" + tail,
       {22, 65535}},
      {"no trailing newline", "   0: 00000000:0016 00000000:0000 0A", {22}},
      {"port of five digits", "   0: 00000000:10016 00000000:0000 0A" + tail, {}},
      {"address of wrong length", "   0: 000000:0016 00000000:0000 0A" + tail, {}},
      {"not hex", "   0: 0000000G:0016 00000000:0000 0A" + tail, {}},
      {"no state", "   0: 00000000:0016 00000000:0000", {}},
      {"no slot", "00000000:0016 00000000:0000 0A" + tail, {}},
      {"empty", "", {}},
      {"blank lines and junk", "\n\n\x01\x02 : : :\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::ListeningPortsInProcNetTcp(c.text), c.ports) << c.what;
}

}  // namespace
