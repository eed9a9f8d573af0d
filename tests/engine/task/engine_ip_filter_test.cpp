// SPDX-License-Identifier: MIT
// The engine's IP filter: read from the configured file, closing accepted connections from blocked
// addresses at the shared listener, and copied into a task, whose connection pass then skips
// blocked candidates.
#include "engine/task/engine_ip_filter.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/task/engine_listeners.hpp"
#include "engine/task/lan_exchange.hpp"
#include "tests/engine/task/bt_task_fixture.hpp"
#include "tests/support/bt_clients.hpp"

namespace engine::task {
namespace {

using engine::base::MakeIPv4;
using engine::base::QStreamSocket;
using engine::peers::kPeerBitTorrent;
using test_support::WaitFor;

// The filter and its path belong to the engine and outlive a single test, so the fixture clears
// them when it goes.
class IpFilterTest : public BtTaskTest {
 protected:
  // A forced load with no path leaves the filter without ranges. Resetting the path alone would
  // keep the loaded ranges blocking in the next test.
  ~IpFilterTest() override {
    SetIpFilterPath("");
    (void)LoadIpFilter(true);
  }
  // Writes the list and names it to the engine, but loads nothing. The ranges count only after a
  // following LoadIpFilter or ApplyIpFilter.
  void UseFilter(const std::string& text) {
    const std::string path = sandbox_ / "ipfilter.txt";
    test_support::WriteFile(path, text);
    SetIpFilterPath(path);
  }
};

TEST_F(IpFilterTest, is_read_from_the_configured_file_when_empty_or_forced) {
  EXPECT_EQ(LoadIpFilter(true), 0) << "no path: nothing read";
  EXPECT_FALSE(IsBlockedByEngineIpFilter(MakeIPv4(10, 0, 0, 7)));

  UseFilter("# test list\n10.0.0.0-10.0.0.255 50\n");
  // The unforced load reads the file because the filter is still empty. The result counts ranges,
  // so the comment line in the list adds nothing.
  EXPECT_EQ(LoadIpFilter(false), 1);
  EXPECT_TRUE(IsBlockedByEngineIpFilter(MakeIPv4(10, 0, 0, 7)));
  EXPECT_FALSE(IsBlockedByEngineIpFilter(MakeIPv4(10, 0, 1, 0)));

  UseFilter("10.0.1.0-10.0.1.255 50\n");
  // The 0 here means that nothing was read, so the next check has to prove that the old range
  // still blocks.
  EXPECT_EQ(LoadIpFilter(false), 0) << "a filter with ranges is kept unless forced";
  EXPECT_TRUE(IsBlockedByEngineIpFilter(MakeIPv4(10, 0, 0, 7)));
  EXPECT_EQ(LoadIpFilter(true), 1);
  EXPECT_FALSE(IsBlockedByEngineIpFilter(MakeIPv4(10, 0, 0, 7)));
  EXPECT_TRUE(IsBlockedByEngineIpFilter(MakeIPv4(10, 0, 1, 0)));

  SetIpFilterPath(sandbox_ / "missing.txt");
  // A forced load drops the old ranges before it fails, and -1 tells this apart from the 0 of an
  // unset path.
  EXPECT_EQ(LoadIpFilter(true), -1);
  EXPECT_FALSE(IsBlockedByEngineIpFilter(MakeIPv4(10, 0, 1, 0))) << "an unreadable file leaves it empty";
}

TEST_F(IpFilterTest, the_shared_listener_closes_connections_from_blocked_addresses) {
  const std::uint32_t engine_address = MakeIPv4(127, 0, 0, 2);
  const std::int32_t lan_port = test_support::FreePort("127.0.0.1", nullptr, true);
  // The last two octets of the group are the high and low byte of the port: port 50000 (0xC350)
  // gives 239.192.195.80. Runs on different ports thus use different groups.
  LanExchanger lan(MakeIPv4(239, 192, static_cast<std::uint8_t>(lan_port >> 8), static_cast<std::uint8_t>(lan_port)),
                   lan_port);
  EngineListeners listeners(lan);
  // Address and port are engine-wide settings that EnsureListening reads, so they are set before
  // it and put back at the end.
  engine::base::SetEngineListenAddress(engine_address);
  const std::int32_t port = test_support::FreePort("127.0.0.2");
  SetListenPort(port);
  task_->is_p2sp = true;
  ASSERT_TRUE(listeners.EnsureListening(task_.get(), engine::base::EngineNowSeconds()));

  // The list is loaded after the listener opened, so the filter must be consulted at accept time.
  // Equal ends make a range of one address.
  UseFilter("127.0.0.9-127.0.0.9 0\n");
  ASSERT_EQ(LoadIpFilter(true), 1);
  QStreamSocket blocked, allowed;
  // Both connects succeed, since the system completes them before the engine accepts. The filter
  // acts only in the accepting pass.
  ASSERT_TRUE(blocked.Connect(engine_address, port, true, nullptr, MakeIPv4(127, 0, 0, 9), nullptr));
  ASSERT_TRUE(allowed.Connect(engine_address, port, true, nullptr, MakeIPv4(127, 0, 0, 10), nullptr));
  EXPECT_TRUE(WaitFor([&] {
    listeners.AcceptIncomingConnections(engine::base::EngineNowSeconds());
    return listeners.PendingConnections().size() == 1;
  }));
  const auto pending = listeners.PendingConnections();
  ASSERT_EQ(pending.size(), 1u);
  // The client's local port is the remote port the listener sees, which identifies the surviving
  // connection.
  EXPECT_EQ(pending.front().remote_port, allowed.GetLocalPort());
  EXPECT_TRUE(WaitFor([&] { return blocked.Receive(1) < 0; })) << "the blocked connection was closed";
  // Another pass confirms that the blocked client does not turn up late.
  listeners.AcceptIncomingConnections(engine::base::EngineNowSeconds());
  EXPECT_EQ(listeners.PendingConnections().size(), 1u);

  listeners.StopListeners(true);
  SetListenPort(0);
  engine::base::SetEngineListenAddress(0);
}

TEST_F(IpFilterTest, a_task_connects_no_blocked_candidate) {
  UseFilter("127.0.0.3-127.0.0.3 0\n");
  // No LoadIpFilter came before this: applying the filter loads the engine's empty one first, then
  // copies it into the task.
  task_->ApplyIpFilter();
  EXPECT_TRUE(task_->IpFilter().IsBlocked(MakeIPv4(127, 0, 0, 3))) << "the task's copy was loaded";

  // Both candidates have a working listener, so the blocked one is missing later because it was
  // skipped and not because its connect failed.
  auto blocked = Listen(MakeIPv4(127, 0, 0, 3));
  auto allowed = Listen(MakeIPv4(127, 0, 0, 2));
  ASSERT_NE(blocked->port, 0);
  ASSERT_NE(allowed->port, 0);
  ASSERT_NE(task_->FindOrAddPeer(MakeIPv4(127, 0, 0, 3), blocked->port, kPeerBitTorrent, false, 19), nullptr);
  ASSERT_NE(task_->FindOrAddPeer(MakeIPv4(127, 0, 0, 2), allowed->port, kPeerBitTorrent, false, 19), nullptr);
  AdvanceSeconds(1);
  task_->ConnectBitTorrentPeers();
  ASSERT_EQ(task_->ConnectedPeers().size(), 1u);
  EXPECT_EQ(task_->ConnectedPeers().front()->GetSource()->ipv4, MakeIPv4(127, 0, 0, 2));

  // The copy is the task's: a later change of the engine's filter waits for its next start.
  SetIpFilterPath("");
  ASSERT_EQ(LoadIpFilter(true), 0);
  // The engine's filter is empty by now, yet the task's copy still blocks until it is applied
  // again.
  EXPECT_TRUE(task_->IpFilter().IsBlocked(MakeIPv4(127, 0, 0, 3)));
  task_->ApplyIpFilter();
  EXPECT_FALSE(task_->IpFilter().IsBlocked(MakeIPv4(127, 0, 0, 3)));
}

}  // namespace
}  // namespace engine::task
