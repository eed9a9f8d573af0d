// SPDX-License-Identifier: MIT
#include "telemetry/machine_id.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/programs.hpp"
#include "tests/telemetry/inventory_fixture.hpp"

namespace telemetry {
namespace {

// Checks the 16-digit machine id from its parts to its cached display text. A 32-bit serial taken
// from the root file system and the address of one chosen network link are mixed into eight bytes.
// The table tests feed the formatter and the link choice directly, the fixture tests run the same
// path over a prepared file tree, and one test compares the running machine with what stat and ip
// print. The last test has threads race to fill the cache.
TEST(MachId, digits_mix_the_volume_serial_into_the_adapter_address) {
  struct Case {
    std::uint32_t serial;
    MacAddress mac;
    const char* digits;
  };
  // With serial bytes s0 (lowest) to s3 and address bytes m0 to m5, the eight output bytes are
  // m0+s2, m1, m2+s3, m3+s0, m4, m5+s2, s0, s1. In the first row s0 is CD, so m3+s0 is 33+CD = 100
  // hexadecimal and only 00 is kept; m5+s2 is 55+34 = 89.
  const Case cases[] = {
      {0x1234ABCD, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, "341134004489CDAB"},
      {0x1234ABCD, {}, "340012CD0034CDAB"},  // no adapter
      {0, {}, "0000000000000000"},
      {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "FEFFFEFEFFFEFFFF"},  // sums wrap
  };
  for (const Case& c : cases) {
    const std::string digits = FormatMachId(c.serial, c.mac);
    EXPECT_EQ(digits, c.digits);
    EXPECT_EQ(MachIdDisplayForm(digits), "0x" + digits.substr(0, 8) + ", 0x" + digits.substr(8));
  }
  // Two "0x" prefixes, sixteen digits and the two characters of ", " make 22.
  EXPECT_EQ(MachIdDisplayForm("341134004489CDAB").size(), 22u);
  EXPECT_EQ(MachIdDisplayForm("34113400"), "");
}

// Only the low byte of the index goes into the address, so links in one test need indexes below
// 256 to have distinct addresses. Type 1 is the Linux hardware type for Ethernet.
NetworkInterface Link(std::string name, std::uint32_t index, bool physical, std::uint32_t type = 1) {
  NetworkInterface nic;
  nic.name = std::move(name);
  nic.index = index;
  nic.type = type;
  nic.has_device = physical;
  nic.has_address = true;
  nic.address = {0x02, 0, 0, 0, 0, static_cast<std::uint8_t>(index)};
  return nic;
}

TEST(MachIdAdapter, a_physical_ethernet_link_wins_over_container_and_tunnel_links) {
  NetworkInterface no_address = Link("enp9s0", 9, true);
  no_address.has_address = false;
  struct Case {
    const char* what;
    std::vector<NetworkInterface> links;  // in index order
    const char* chosen;                   // nullptr: none
  };
  // A physical Ethernet link with an address wins, the lowest index first. Without one, a virtual
  // Ethernet link can still be chosen, but names of the docker, bridge and veth kind are passed
  // over: bond0 is taken although docker0 comes before it.
  const Case cases[] = {
      {"physical after docker", {Link("lo", 1, false, 772), Link("docker0", 2, false), Link("eth0", 3, true)}, "eth0"},
      {"lowest physical index", {Link("enp2s0", 2, true), Link("enp3s0", 3, true)}, "enp2s0"},
      {"veth and bridge only",
       {Link("veth0a", 4, false), Link("br-1234", 5, false), Link("docker0", 6, false)},
       nullptr},
      {"virtual ethernet without a device", {Link("veth0a", 4, false), Link("eth0", 7, false)}, "eth0"},
      {"a physical link without an address",
       {no_address, Link("docker0", 10, false), Link("bond0", 11, false)},
       "bond0"},
      {"not ethernet", {Link("lo", 1, false, 772), Link("wwan0", 2, true, 519)}, nullptr},
      {"none", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const NetworkInterface* chosen = ChooseMachIdAdapter(c.links);
    // A null result is turned into "(none)" before the comparison, so a wrong choice is reported
    // as a failed expectation and the remaining cases still run.
    if (c.chosen == nullptr)
      EXPECT_EQ(chosen, nullptr);
    else
      EXPECT_EQ(chosen == nullptr ? "(none)" : chosen->name, c.chosen);
  }
}

class MachIdFixture : public telemetry_test::InventoryFixture {};

TEST_F(MachIdFixture, the_fixture_machine_id_uses_its_physical_link_and_root_file_system) {
  // docker0 has a lower index than enp3s0, whose address is 00:11:22:33:44:55.
  std::string id;
  EXPECT_EQ(GetMachIdText(*Source(), id), 0);
  // These are the digits of the first table row, so the fixture's root file system must supply the
  // serial 0x1234ABCD.
  EXPECT_EQ(id, "341134004489CDAB");
  Json::Value object(Json::objectValue);
  EXPECT_EQ(AddMachIdMember(*Source(), object), 0);
  EXPECT_EQ(object["MachId"], "341134004489CDAB");

  // With neither a link nor a file system id, both inputs count as zero. The id keeps its sixteen
  // digits and replaces the text left in the string by the earlier call.
  Remove("sys/class/net");
  auto facts = Facts();
  facts.root_file_system_id = nullptr;
  GetMachIdText(*inventory::SystemSource::Below(Root(), facts), id);
  EXPECT_EQ(id, "0000000000000000");
}

TEST_F(MachIdFixture, adapter_lists_name_every_link_but_loopback_with_one_address_each) {
  // The lists start with an entry to show that results are appended and that earlier contents
  // stay.
  std::vector<std::string> macs{"kept"};
  std::vector<std::string> ips{"kept"};
  EXPECT_EQ(ListAdapterAddresses(*Source(), macs, ips), 1);
  EXPECT_EQ(macs, (std::vector<std::string>{"kept", "02-42-ac-11-00-01", "00-11-22-33-44-55", "66-77-88-99-aa-bb",
                                            "00-11-22-33-44-66", "9e-11-22-33-44-77"}));
  EXPECT_EQ(ips, (std::vector<std::string>{"kept", "172.17.0.1", "192.168.1.10", "0.0.0.0", "0.0.0.0", "0.0.0.0"}));

  Remove("sys/class/net");
  std::vector<std::string> none_macs, none_ips;
  EXPECT_EQ(ListAdapterAddresses(*Source(), none_macs, none_ips), 1);
  EXPECT_TRUE(none_macs.empty());
  EXPECT_TRUE(none_ips.empty());
}

TEST_F(MachIdFixture, a_link_without_a_readable_address_lists_zeros) {
  // The new link has to be listed last, because the checks below look at the back of each list.
  Write("sys/class/net/tun0/ifindex", "9\n");
  Write("sys/class/net/tun0/type", "65534\n");
  Write("sys/class/net/tun0/address", "\n");
  std::vector<std::string> macs, ips;
  ListAdapterAddresses(*Source(), macs, ips);
  EXPECT_EQ(macs.back(), "00-00-00-00-00-00");
  EXPECT_EQ(ips.back(), "0.0.0.0");
  EXPECT_EQ(macs.size(), ips.size());
}

// The running system, checked against what its own tools say.
TEST(MachIdOnThisMachine, the_id_holds_the_root_file_system_id_and_the_chosen_links_address) {
  std::string id;
  GetMachIdText(id);
  // Assertions stop the test here because substr further down throws when the text is shorter than
  // its start position.
  ASSERT_EQ(id.size(), 16u);
  ASSERT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;

  // stat prints the file system id as one hexadecimal number with the first word of f_fsid as
  // its upper half.
  test_support::RequireProgram("stat", "coreutils");
  const std::string fsid = test_support::RunChecked({"stat", "-f", "-c", "%i", "/"}).output;
  // A printed id of 1234abcd00000000 shifted right by 32 bits leaves the serial 0x1234ABCD, for
  // which the next step writes "cdab".
  const auto serial = static_cast<std::uint32_t>(std::stoull(fsid, nullptr, 16) >> 32);
  char low[5];
  std::snprintf(low, sizeof low, "%02x%02x", serial & 0xFF, (serial >> 8) & 0xFF);  // s0 s1
  // snprintf and ip write lower-case digits while the id is upper case. The cast matters because
  // tolower is undefined for negative char values.
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(id.substr(12, 4), low) << fsid;

  const auto source = inventory::SystemSource::Running();
  const auto links = ListNetworkInterfaces(*source);
  const NetworkInterface* chosen = ChooseMachIdAdapter(links);
  // The serial has already been checked by now, so a machine without a suitable link skips only
  // the address half.
  if (chosen == nullptr) GTEST_SKIP() << "this machine has no Ethernet link";
  test_support::RequireProgram("ip", "iproute2");
  const std::string shown = test_support::RunChecked({"ip", "-o", "link", "show", chosen->name}).output;
  char mac[18];
  std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", chosen->address[0], chosen->address[1],
                chosen->address[2], chosen->address[3], chosen->address[4], chosen->address[5]);
  // The "link/ether " prefix ties the match to the link's own address, since ip prints the
  // broadcast address on the same line.
  EXPECT_NE(shown.find(std::string("link/ether ") + mac), std::string::npos) << shown;
  EXPECT_EQ(id.substr(2, 2), std::string(mac + 3, 2));   // m1 travels unmixed
  EXPECT_EQ(id.substr(8, 2), std::string(mac + 12, 2));  // m4 too
}

TEST(MachineIdCache, the_first_text_stays_and_concurrent_fills_leave_one_whole_text) {
  MachineIdCache cache;
  EXPECT_EQ(cache.Get(), "");
  std::vector<std::thread> threads;
  // Each thread offers a different serial, 1, 0x1001 and so on up to 0x7001, so the eight
  // candidate texts all differ.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&cache, i] { cache.SetIfEmpty(MachIdDisplayForm(FormatMachId(0x1000u * i + 1, {}))); });
  for (auto& t : threads) t.join();
  const std::string text = cache.Get();
  EXPECT_EQ(text.size(), 22u);
  // SetIfEmpty answers with the text the cache holds, not with the one it was offered.
  EXPECT_EQ(cache.SetIfEmpty("other"), text);
  EXPECT_EQ(cache.Get(), text);
}

}  // namespace
}  // namespace telemetry
