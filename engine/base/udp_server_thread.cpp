// SPDX-License-Identifier: MIT
// The thread of `QUInternalServer`: bind, resolve the rendezvous host, then the receive loop with
// its pauses; and the hand-over of KRPC datagrams to the DHT node.
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "engine/base/net_address.hpp"
#include "engine/base/q_thread.hpp"
#include "engine/base/udp_transport.hpp"

namespace engine::base {

namespace {

// Keeps a server thread alive from Start to Stop, with every sleep interruptible. Two locks split
// the work: lock_ guards the port and the DHT sink, while pause_lock_ guards the stop flag, the
// wake counter and the pending lookup. Run reads the wake counter before a pass and gives it to
// Pause afterwards, so a wake during the pass is not lost. Calls into the DHT sink run with lock_
// released and are counted, which lets SetDhtSink wait for them.
constexpr std::chrono::milliseconds kIdleWait{100};

}  // namespace

std::chrono::milliseconds UdpPassPacer::After(int reads, bool read_error) {
  using std::chrono::milliseconds;
  if (read_error) return milliseconds(2);
  if (reads >= 18) {
    empty_passes_ = 0;
    return milliseconds(2);
  }
  if (reads > 0) {
    empty_passes_ = 0;
    return milliseconds(0);
  }
  // The first three empty passes in a row wait 10 ms, the fourth and later ones 40 ms. Any pass
  // that read something resets the count; a read error leaves it alone.
  return milliseconds(++empty_passes_ > 3 ? 40 : 10);
}

class QUInternalServer::Thread final : public QThread {
 public:
  explicit Thread(QUInternalServer& server) : server_(server) {}
  ~Thread() override { QThread::Stop(); }
  void Run() override { server_.Run(); }
  void Refresh() override {}

 private:
  QUInternalServer& server_;
};

// A lookup through `LookupIPv4` that the server's stop can abandon: the lookup runs on a worker of
// its own, which writes only into this shared slot.
struct QUInternalServer::Lookup {
  // Guards the fields below. The slot is held through shared pointers, so a worker that outlives
  // an abandoned lookup still writes into live memory.
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  // Releases the waiting server thread only; the worker itself runs on to its end.
  bool cancelled = false;
  std::uint32_t ip = kInaddrNone;
};

void QUInternalServer::ThreadDelete::operator()(Thread* thread) const { delete thread; }

// Here, where the thread's type is complete.
QUInternalServer::~QUInternalServer() {
  Stop();
  port_.Close();
}

bool QUInternalServer::Start(UdpResolveFn resolve) {
  if (thread_ != nullptr && thread_->IsRunning()) return false;
  {
    std::lock_guard guard(pause_lock_);
    // Cleared before the thread starts, because a flag left from an earlier Stop would end Run at
    // its first Pause.
    stop_asked_ = false;
  }
  resolve_ = std::move(resolve);
  if (thread_ == nullptr) thread_.reset(new Thread(*this));
  return thread_->Start("UDPServer");
}

void QUInternalServer::Stop() {
  {
    std::lock_guard guard(pause_lock_);
    stop_asked_ = true;
    // Setting the flag and cancelling under one hold of pause_lock_ leaves no gap:
    // ResolveRendezvous either sees the flag or has already published a lookup to cancel.
    if (lookup_ != nullptr) {
      std::lock_guard hold(lookup_->lock);
      lookup_->cancelled = true;
      lookup_->done.notify_all();
    }
  }
  pause_wake_.notify_all();
  if (thread_ != nullptr) thread_->Stop();
  // Taken only after the thread was told to stop, since Run needs this lock on its way out.
  std::lock_guard guard(lock_);
  port_.Close();
}

bool QUInternalServer::IsThreadRunning() const { return thread_ != nullptr && thread_->IsRunning(); }

bool QUInternalServer::InReceiveLoop() const { return in_loop_.load(std::memory_order_acquire); }

void QUInternalServer::SetRetryPauses(std::chrono::milliseconds bind_retry, std::chrono::milliseconds resolve_retry) {
  std::lock_guard guard(pause_lock_);
  bind_retry_ = bind_retry;
  resolve_retry_ = resolve_retry;
}

void QUInternalServer::Wake() {
  {
    std::lock_guard guard(pause_lock_);
    ++wake_generation_;
  }
  pause_wake_.notify_all();
}

std::uint64_t QUInternalServer::WakeGeneration() {
  std::lock_guard guard(pause_lock_);
  return wake_generation_;
}

// Returns false once a stop was asked for. The generation must be read before the work that
// precedes the pause; if it has moved on since, the wait ends at once. A pause of 0 only checks
// the stop flag.
bool QUInternalServer::Pause(std::chrono::milliseconds pause, std::uint64_t generation) {
  std::unique_lock held(pause_lock_);
  if (pause.count() > 0) {
    pause_wake_.wait_for(held, pause, [&] { return stop_asked_ || wake_generation_ != generation; });
  }
  return !stop_asked_;
}

std::chrono::milliseconds QUInternalServer::RetryPause(bool bind) {
  std::lock_guard guard(pause_lock_);
  return bind ? bind_retry_ : resolve_retry_;
}

std::uint32_t QUInternalServer::ResolveRendezvous(const std::string& host) {
  // A supplied resolver runs on this thread, so Stop cannot cut it short.
  if (resolve_) return resolve_(host);
  auto lookup = std::make_shared<Lookup>();
  {
    std::lock_guard guard(pause_lock_);
    if (stop_asked_) return kInaddrNone;
    lookup_ = lookup;
  }
  try {
    // Detached because the blocking lookup cannot be interrupted. It captures the slot and a copy
    // of the host name, nothing of the server, which may be gone when it ends.
    std::thread([lookup, host] {
      const std::uint32_t ip = LookupIPv4(host.c_str());
      std::lock_guard hold(lookup->lock);
      lookup->ip = ip;
      lookup->finished = true;
      lookup->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    lookup->finished = true;  // no worker: counts as a failed lookup, retried after the pause
  }
  std::uint32_t ip = kInaddrNone;
  {
    std::unique_lock hold(lookup->lock);
    lookup->done.wait(hold, [&] { return lookup->finished || lookup->cancelled; });
    if (lookup->finished) ip = lookup->ip;
  }
  // The lookup's lock is already released here. Stop takes pause_lock_ first and the lookup's lock
  // second, so nesting them the other way round could deadlock.
  std::lock_guard guard(pause_lock_);
  lookup_.reset();
  return ip;
}

void QUInternalServer::Run() {
  std::string host;
  {
    std::lock_guard guard(lock_);
    EnsureBound();  // a failure is retried by the receive loop
    host = config_.rendezvous_host;
  }
  std::uint32_t rendezvous = kInaddrNone;
  for (;;) {
    rendezvous = ResolveRendezvous(host);
    if (IsValidIPv4(rendezvous)) break;
    // On a stop the address is still invalid, so the receive loop below is skipped and only the
    // clean-up runs.
    if (!Pause(RetryPause(false), WakeGeneration())) break;
  }
  if (IsValidIPv4(rendezvous)) {
    SetRendezvousAddress(rendezvous);
    // Published after the address is set, so a thread that sees true through the acquiring load
    // also sees the address.
    in_loop_.store(true, std::memory_order_release);
  }
  UdpPassPacer pacer;
  while (IsValidIPv4(rendezvous)) {
    const std::uint64_t generation = WakeGeneration();
    bool off;
    {
      std::lock_guard guard(lock_);
      off = !transport_on_;
    }
    // Asked after the lock scope above has ended: DhtActive unlocks one level only, and an outer
    // hold of the recursive lock would stay in force during the sink call.
    if (off && !DhtActive()) {
      {
        std::lock_guard guard(lock_);
        port_.Close();
        public_ip_ = 0;
      }
      if (!Pause(kIdleWait, generation)) break;
      continue;
    }
    const int reads = RunPass();
    std::chrono::milliseconds pause;
    switch (pass_end_) {
      case PassEnd::kBindFailed:
        pause = RetryPause(true);
        break;
      case PassEnd::kIdle:
        pause = kIdleWait;
        break;
      default:
        // Only passes that neither failed to bind nor were idle reach the pacer, so those two do
        // not count as empty passes.
        pause = pacer.After(reads, pass_end_ == PassEnd::kReadError);
        break;
    }
    if (!Pause(pause, generation)) break;
  }
  in_loop_.store(false, std::memory_order_release);
  std::lock_guard guard(lock_);
  port_.Close();
}

bool QUInternalServer::DhtActive() {
  std::unique_lock held(lock_);
  UdpDhtSink* sink = dht_sink_;
  if (sink == nullptr) return false;
  ++sink_calls_;
  held.unlock();
  const bool active = sink->IsActive();
  held.lock();
  if (--sink_calls_ == 0) sink_idle_.notify_all();
  return active;
}

// Expects held to be locked exactly once. The lock is dropped during the sink call, so server
// state the caller read earlier may have changed on return.
void QUInternalServer::HandToDht(std::unique_lock<std::recursive_mutex>& held, std::span<const std::uint8_t> datagram,
                                 std::uint32_t ip, std::int32_t port) {
  UdpDhtSink* sink = dht_sink_;
  if (sink == nullptr) {
    ++drops_.no_dht;
    return;
  }
  ++sink_calls_;
  // The node takes its own lock (and may send through this server): never under ours.
  held.unlock();
  const bool active = sink->IsActive();
  if (active) sink->Deliver(datagram, ip, port);
  held.lock();
  if (!active) ++drops_.no_dht;
  if (--sink_calls_ == 0) sink_idle_.notify_all();
}

void QUInternalServer::SetDhtSink(UdpDhtSink* sink) {
  std::unique_lock held(lock_);
  dht_sink_ = sink;
  // The pointer is replaced first, so new calls go to the new sink while running ones drain;
  // afterwards the old sink is no longer in use here. Calling this from inside a sink call would
  // wait forever for that same call.
  sink_idle_.wait(held, [this] { return sink_calls_ == 0; });
  held.unlock();
  Wake();  // an idle loop looks again whether the port must stay open
}

}  // namespace engine::base
