// SPDX-License-Identifier: MIT
#pragma once
// A BitTorrent task without a running thread (the test's thread is its task thread) under a
// hand-moved clock, and a remote on loopback: a listener on 127.0.0.2 at a port the kernel picks,
// whose accepted ends the test speaks the wire through.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/engine_clock.hpp"
#include "engine/base/net_address.hpp"
#include "engine/base/stream_socket.hpp"
#include "engine/peers/bt_peer.hpp"
#include "engine/task/engine_api.hpp"
#include "engine/task/engine_core.hpp"
#include "engine/task/work_thread.hpp"
#include "platform/net.hpp"
#include "tests/support/listen_port.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace engine::task {

inline constexpr std::uint8_t kTaskHashByte = 0x5A;

// A 68-byte handshake for an info-hash of `hash_byte` repeated, from a peer id of `id_byte`.
inline std::string WireHandshake(std::uint8_t hash_byte, char id_byte) {
  std::string h(68, '\0');
  h[0] = 19;
  std::memcpy(h.data() + 1, "BitTorrent protocol", 19);
  std::memset(h.data() + 28, hash_byte, 20);
  std::memset(h.data() + 48, id_byte, 20);
  return h;
}

class BtTaskTest : public test_support::SandboxedTest {
 protected:
  BtTaskTest() : scoped_clock_(&clock_) {
    clock_.StartClockThread();
    EXPECT_EQ(EngineInit(""), kEngineOk);
    SetP2PEnabled(true);
    SetHttpCamouflage(false);
    task_ = std::make_unique<TWorkThread>();
    task_->is_bt = true;
    const std::string own = WireHandshake(kTaskHashByte, 'E');
    std::memcpy(task_->Handshake().data(), own.data(), own.size());
  }
  ~BtTaskTest() override {
    task_.reset();
    EXPECT_EQ(EngineShutdown(), kEngineOk);
  }

  // A listener on 127.0.0.2 at a free port.
  struct Listener {
    engine::base::QStreamSocket socket;
    std::int32_t port = 0;
  };
  static std::unique_ptr<Listener> Listen(std::uint32_t ip) {
    auto l = std::make_unique<Listener>();
    l->port = test_support::ListenOnFreePort(l->socket, ip);
    EXPECT_NE(l->port, 0);
    return l;
  }

  // The next connection that arrived at `listener`.
  static std::unique_ptr<engine::base::QStreamSocket> Accept(Listener& listener) {
    std::unique_ptr<engine::base::QStreamSocket> accepted;
    test_support::WaitFor([&] {
      if (!accepted) accepted.reset(listener.socket.Accept());
      return accepted != nullptr;
    });
    return accepted;
  }

  // Reads until `socket` holds at least n bytes; false when they did not come.
  static bool ReceiveAtLeast(engine::base::QStreamSocket& socket, std::int32_t n) {
    return test_support::WaitFor([&] { return socket.Receive(0) >= n; });
  }

  // Moves the engine clock by whole seconds (the connection passes run once per engine second).
  void AdvanceSeconds(int seconds) {
    const std::int64_t before = engine::base::EngineNowSeconds();
    clock_.AdvanceMs(static_cast<std::uint32_t>(seconds) * 1000);
    test_support::WaitFor([&] { return engine::base::EngineNowSeconds() >= before + seconds; });
  }

  // Runs the peer's receive pump until it is past the handshake (or the wait ended).
  static bool PumpUntilConnected(TPeerObject& peer) {
    return test_support::WaitFor([&] { return peer.ProcessDownload() && peer.IsConnected(); });
  }

  // Makes a remote on 127.0.0.2 a candidate, lets the task's connection pass reach it, answers
  // the handshake with the task's info-hash and a peer id of `id_byte` and pumps the task's peer
  // past it. The peer (null when any step failed) and the remote end.
  struct Link {
    engine::peers::TBTPeer* peer = nullptr;
    std::unique_ptr<engine::base::QStreamSocket> remote;
  };
  Link ConnectOut(char id_byte) {
    Link link;
    listeners_.push_back(Listen(remote_ip_));
    Listener& listener = *listeners_.back();
    if (listener.port == 0) return link;
    task_->FindOrAddPeer(remote_ip_, listener.port, engine::peers::kPeerBitTorrent, false, 19);
    const std::size_t before = task_->ConnectedPeers().size();
    AdvanceSeconds(1);
    task_->ConnectBitTorrentPeers();
    if (task_->ConnectedPeers().size() != before + 1) return link;
    link.remote = Accept(listener);
    if (!link.remote || !ReceiveAtLeast(*link.remote, 68)) return link;
    link.remote->Consume(-1, false);
    std::string hs = WireHandshake(0, id_byte);
    std::memcpy(hs.data() + 28, task_->Handshake().data() + 28, 20);
    if (link.remote->Send(hs.data(), 68) != 68) return link;
    TPeerObject* p = task_->ConnectedPeers().back();
    if (p->GetType() != engine::peers::kPeerBitTorrent || !PumpUntilConnected(*p)) return link;
    link.peer = static_cast<engine::peers::TBTPeer*>(p);
    return link;
  }

  test_support::ManualClockSource clock_;
  test_support::ScopedClockSource scoped_clock_;
  std::unique_ptr<TWorkThread> task_;
  const std::uint32_t remote_ip_ = engine::base::MakeIPv4(127, 0, 0, 2);
  std::vector<std::unique_ptr<Listener>> listeners_;
};

}  // namespace engine::task
