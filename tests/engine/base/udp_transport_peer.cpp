// SPDX-License-Identifier: MIT
// udp_transport_peer: one UDP-transport server on a real socket, for tests that run two of them as
// processes (in network namespaces of their own) with the rendezvous double between them.
//
//   udp_transport_peer --ip A.B.C.D --port N --rendezvous IP:PORT --id HEX16 --timeout SECONDS
//                      (--listen --expect BYTES | --connect HEX16@IP:PORT --send BYTES)
//
// The listener accepts one connection, reads BYTES, checks them against the deterministic pattern
// and answers with the SHA-1 of what it read; the connector sends BYTES of the pattern and checks
// the SHA-1 it gets back. Each prints what it did ("registered", "accepted", "connected",
// "received N bytes sha1 H pattern ok", "sent N bytes", "confirmed sha1 H") and exits 0 on
// success, 1 on a bad transfer, 2 on bad arguments, 3 at the time-out, 4 when the connection
// failed. The service port is the UDP port.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/base/engine_clock.hpp"
#include "engine/base/net_address.hpp"
#include "engine/base/sha1.hpp"
#include "engine/base/udp_transport.hpp"
#include "tools/rendezvous_double/rendezvous_double.hpp"

namespace {

using namespace engine::base;
using Clock = std::chrono::steady_clock;

constexpr int kExitOk = 0;
constexpr int kExitBadTransfer = 1;
constexpr int kExitUsage = 2;
constexpr int kExitTimeout = 3;
constexpr int kExitConnectFailed = 4;
// The unit in which both roles fill and drain their buffers. It frames nothing on the wire: Send
// and Recv may move less, and the loops continue from wherever a call stopped.
constexpr std::size_t kChunk = 64 * 1024;

// Byte i of the stream: a bijection of i (mod 2^32), so a lost, doubled or misplaced packet shows.
std::uint8_t PatternByte(std::uint64_t i) {
  // Keeps the top byte of the 32-bit product: i = 0 gives 0x00, 1 gives 0x9E and 2 gives 0x3C. The
  // index is cut to 32 bits, so the sequence repeats after 4 GiB.
  return static_cast<std::uint8_t>((static_cast<std::uint32_t>(i) * 0x9E3779B1u) >> 24);
}

// Reads exactly 16 hex digits of either case into 8 bytes, first digit pair first. A wrong length
// or any other character gives nothing.
std::optional<UdpPeerId> ParsePeerId(std::string_view hex) {
  if (hex.size() != 16) return std::nullopt;
  UdpPeerId id{};
  for (std::size_t i = 0; i < 16; ++i) {
    const char c = hex[i];
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Two digits meet in one byte, which must start at zero: for "4c" the first leaves 0x04, and
    // the second shifts that up and adds 12, giving 0x4C.
    id[i / 2] = static_cast<std::uint8_t>(id[i / 2] << 4 | v);
  }
  return id;
}

// Gives two lower-case digits per byte, so a SHA-1 digest prints as the 40 characters the interop
// test looks for.
std::string Hex(const std::uint8_t* bytes, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// Accepts decimal digits only, with no sign or space. The limit of 12 characters keeps the value
// at 999,999,999,999 or less, so the multiplication below cannot overflow 64 bits.
std::optional<std::uint64_t> ParseCount(std::string_view text) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::string Endpoint(std::uint32_t ip, std::uint32_t port) {
  return tools::rendezvous::FormatEndpoint({ip, static_cast<std::int32_t>(port)});
}

// What the command line asked for. `bytes` is the amount to read when `listen` is set and the
// amount to send otherwise; `peer_id` and `peer` are used only by the connector.
struct Options {
  tools::rendezvous::Endpoint self;
  tools::rendezvous::Endpoint rendezvous;
  UdpPeerId id{};
  int timeout_s = 60;
  bool listen = false;
  std::uint64_t bytes = 0;
  UdpPeerId peer_id{};
  tools::rendezvous::Endpoint peer;
};

int Usage(const char* why) {
  std::fprintf(stderr,
               "udp_transport_peer: %s\n"
               "usage: udp_transport_peer --ip A.B.C.D --port N --rendezvous IP:PORT --id HEX16 --timeout S\n"
               "         (--listen --expect BYTES | --connect HEX16@IP:PORT --send BYTES)\n",
               why);
  return kExitUsage;
}

// Runs one role from registration to exit code on the calling thread. A single deadline, set at
// construction, covers all phases together, so a slow registration leaves less time for the
// transfer.
class Peer {
 public:
  Peer(const Options& o, UdpServerConfig config) : o_(o), server_(std::move(config), port_, EngineUdpClock()) {
    deadline_ = Clock::now() + std::chrono::seconds(o.timeout_s);
  }
  ~Peer() { server_.Stop(); }

  int Run() {
    const std::uint32_t rendezvous = o_.rendezvous.ip;
    // The resolver ignores the host name it is given and returns the address already parsed from
    // the command line, so no name lookup takes place.
    if (!server_.Start([rendezvous](const std::string&) { return rendezvous; })) {
      std::printf("cannot start the server\n");
      return kExitConnectFailed;
    }
    while (!server_.Registered()) {
      if (Expired()) return TimedOut("registration");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The interop test waits for this line from the listener before it starts the connector, so
    // its wording matters.
    Say("registered " + Endpoint(server_.PublicIp(), server_.PublicPort()));
    return o_.listen ? Listen() : Connect();
  }

 private:
  bool Expired() const { return Clock::now() >= deadline_; }
  // Clamps the time left to 0..200 ms: 90 s left gives 200, 50 ms gives 50, a passed deadline
  // gives 0. The upper bound makes waiting loops look at the deadline and the connection state
  // again at least that often.
  std::int32_t RemainingMs() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    return static_cast<std::int32_t>(left < 0 ? 0 : (left > 200 ? 200 : left));
  }
  int TimedOut(const char* phase) {
    Say(std::string("timeout after ") + std::to_string(o_.timeout_s) + " s in " + phase);
    return kExitTimeout;
  }
  // Flushes after each line because standard output to a file or pipe is otherwise held in a
  // buffer, and a test waiting for the text would not see it until exit.
  static void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  // Waits for at most one RemainingMs slice and drops the result of Select. Callers repeat their
  // own operation afterwards and judge by that, so a wake-up with nothing ready costs only another
  // round.
  void WaitReadable(UdpSocketId s) {
    std::vector<UdpSocketId> read{s}, error{s};
    server_.Select(&read, nullptr, &error, RemainingMs());
  }
  void WaitWritable(UdpSocketId s) {
    std::vector<UdpSocketId> write{s}, error{s};
    server_.Select(nullptr, &write, &error, RemainingMs());
  }
  // Sends all of `bytes`; false at the time-out or when the connection went.
  bool SendAll(UdpSocketId s, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const std::int32_t n = server_.Send(s, bytes);
      if (n > 0) {
        // Send may take only part: if it takes 1000 of 65536 bytes, the span shrinks to the
        // remaining 64536 and the loop tries at once.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        continue;
      }
      // Only error 10035 means "wait and try again"; any other ends the attempt. Callers that need
      // to know whether time ran out must ask Expired themselves.
      if (QUInternalServer::LastError() != 10035 || Expired()) return false;
      WaitWritable(s);
    }
    return true;
  }

  int Listen() {
    const UdpSocketId l = server_.Socket();
    if (l == 0 || server_.Bind(l, o_.self.port) != 0 || server_.Listen(l, 5) != 0) {
      Say("cannot listen on service port " + std::to_string(o_.self.port));
      return kExitConnectFailed;
    }
    UdpAddress from;
    UdpSocketId c = 0;
    // A zero from Accept is simply retried until the deadline, whatever the reason for it.
    while ((c = server_.Accept(l, &from)) == 0) {
      if (Expired()) return TimedOut("accept");
      WaitReadable(l);
    }
    Say("accepted " + Hex(from.peer_id.data(), 8) + "@" + Endpoint(from.ip, from.port));
    SHA1Context sha;
    (void)SHA1Reset(&sha);
    std::vector<std::uint8_t> buffer(kChunk);
    std::uint64_t got = 0;
    // Offset in the whole stream of the first wrong byte. A mismatch does not stop the reading:
    // the digest is still completed and sent, and the exit code reports the fault at the end.
    std::optional<std::uint64_t> first_bad;
    while (got < o_.bytes) {
      // Never asks for more than is still expected: with 100000 bytes due and 65536 read, it asks
      // for 34464. Surplus bytes therefore stay unread for the check after the answer.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, o_.bytes - got));
      const std::int32_t n = server_.Recv(c, std::span(buffer.data(), want));
      if (n > 0) {
        (void)SHA1Input(&sha, buffer.data(), n);
        for (std::int32_t i = 0; i < n && !first_bad; ++i) {
          // Uses `got` as it was before this read, so it must be advanced only after the
          // comparison: at got = 65536, i = 3 is checked as stream byte 65539.
          if (buffer[static_cast<std::size_t>(i)] != PatternByte(got + static_cast<std::uint64_t>(i)))
            first_bad = got + i;
        }
        got += static_cast<std::uint64_t>(n);
        continue;
      }
      if (QUInternalServer::LastError() != 10035) {
        Say("connection ended after " + std::to_string(got) + " bytes");
        return kExitBadTransfer;
      }
      if (Expired()) {
        Say("received " + std::to_string(got) + " bytes");
        return TimedOut("receive");
      }
      WaitReadable(c);
    }
    std::uint8_t digest[kSha1HashSize];
    (void)SHA1Result(&sha, digest);
    Say("received " + std::to_string(got) + " bytes sha1 " + Hex(digest, sizeof digest) + " pattern " +
        (first_bad ? "bad at " + std::to_string(*first_bad) : std::string("ok")));
    if (!SendAll(c, std::span<const std::uint8_t>(digest, sizeof digest))) return TimedOut("answer");
    // The connector closes once it has the digest; until then our packets may still need resends.
    const auto linger = Clock::now() + std::chrono::seconds(20);
    // Ends at whichever comes first: the connection leaving kEstablished, the overall deadline or
    // the 20 s limit. None of these counts as a failure, since the bytes were already judged; only
    // extra data does.
    while (server_.StateOf(c) == UdpState::kEstablished && !Expired() && Clock::now() < linger) {
      std::uint8_t extra[64];
      if (server_.Recv(c, extra) > 0) {
        Say("more bytes than expected");
        return kExitBadTransfer;
      }
      WaitReadable(c);
    }
    server_.CloseSocket(c);
    return first_bad ? kExitBadTransfer : kExitOk;
  }

  int Connect() {
    const UdpSocketId s = server_.Socket();
    if (s == 0) return kExitConnectFailed;
    const UdpAddress to{o_.peer.ip, static_cast<std::uint32_t>(o_.peer.port), o_.peer_id};
    // A non-zero result with error 10035 means the attempt is under way; the loop below then
    // follows the socket's state.
    if (server_.Connect(s, to) != 0 && QUInternalServer::LastError() != 10035) {
      Say("connect refused at once");
      return kExitConnectFailed;
    }
    for (;;) {
      // The state is read before the deadline is checked, so a connection that is established just
      // as time runs out still counts.
      const UdpState state = server_.StateOf(s);
      if (state == UdpState::kEstablished) break;
      if (state == UdpState::kClosed) {
        Say("connection failed");
        return kExitConnectFailed;
      }
      if (Expired()) return TimedOut("connect");
      WaitWritable(s);
    }
    Say("connected");
    SHA1Context sha;
    (void)SHA1Reset(&sha);
    std::vector<std::uint8_t> chunk(kChunk);
    std::uint64_t sent = 0;
    while (sent < o_.bytes) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, o_.bytes - sent));
      // Computed from the position in the stream, not in the chunk, to match what the listener
      // expects however the data is split on the way.
      for (std::size_t i = 0; i < n; ++i) chunk[i] = PatternByte(sent + i);
      (void)SHA1Input(&sha, chunk.data(), static_cast<std::int64_t>(n));
      // `sent` grows only after a whole chunk is accepted, so the total printed here leaves out
      // any part of the current chunk that went through.
      if (!SendAll(s, std::span<const std::uint8_t>(chunk.data(), n))) {
        Say("sent " + std::to_string(sent) + " bytes");
        // SendAll returns false for both causes; asking the clock again separates exit code 3 from
        // 1.
        return Expired() ? TimedOut("send") : kExitBadTransfer;
      }
      sent += n;
    }
    std::uint8_t digest[kSha1HashSize];
    (void)SHA1Result(&sha, digest);
    Say("sent " + std::to_string(sent) + " bytes sha1 " + Hex(digest, sizeof digest));
    std::uint8_t answer[kSha1HashSize];
    std::size_t have = 0;
    while (have < sizeof answer) {
      // The 20-byte digest may come in pieces, say 12 and then 8, so each read continues at `have`
      // and asks only for the rest.
      const std::int32_t n = server_.Recv(s, std::span(answer + have, sizeof answer - have));
      if (n > 0) {
        have += static_cast<std::size_t>(n);
        continue;
      }
      if (QUInternalServer::LastError() != 10035) {
        Say("connection ended before the answer");
        return kExitBadTransfer;
      }
      if (Expired()) return TimedOut("answer");
      WaitReadable(s);
    }
    server_.CloseSocket(s);
    const bool same = std::memcmp(answer, digest, sizeof digest) == 0;
    // Prints the listener's digest rather than our own, which is already in the "sent" line, so a
    // mismatch shows both.
    Say(std::string(same ? "confirmed" : "mismatch") + " sha1 " + Hex(answer, sizeof answer));
    return same ? kExitOk : kExitBadTransfer;
  }

  // A reference, so the Options in main must outlive this object.
  const Options& o_;
  // Must stay declared before `server_`, which is constructed with it; members are built in
  // declaration order and destroyed in reverse.
  SocketDatagramPort port_;
  QUInternalServer server_;
  Clock::time_point deadline_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool have_ip = false, have_port = false, have_rendezvous = false, have_id = false, have_bytes = false,
       have_connect = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    // Steps past the value only if there is one. A missing value becomes an empty view, which
    // ParseCount and ParsePeerId reject, so the option's own message is shown.
    const auto take = [&] { return v != nullptr ? (++i, std::string_view(v)) : std::string_view(); };
    if (arg == "--ip") {
      const auto e = tools::rendezvous::ParseEndpoint(take());
      if (!e || e->port != 0) return Usage("--ip takes a dotted-quad IPv4 address");
      o.self.ip = e->ip;
      have_ip = true;
    } else if (arg == "--port") {
      const auto n = ParseCount(take());
      if (!n || *n == 0 || *n > 65535) return Usage("--port takes 1..65535");
      o.self.port = static_cast<std::int32_t>(*n);
      have_port = true;
    } else if (arg == "--rendezvous") {
      const auto e = tools::rendezvous::ParseEndpoint(take());
      if (!e || e->port == 0) return Usage("--rendezvous takes IP:PORT");
      o.rendezvous = *e;
      have_rendezvous = true;
    } else if (arg == "--id") {
      const auto id = ParsePeerId(take());
      if (!id) return Usage("--id takes 16 hex digits");
      o.id = *id;
      have_id = true;
    } else if (arg == "--timeout") {
      const auto n = ParseCount(take());
      // The upper limit also ensures that the value fits the int it is cast to.
      if (!n || *n == 0 || *n > 86400) return Usage("--timeout takes 1..86400 seconds");
      o.timeout_s = static_cast<int>(*n);
    } else if (arg == "--listen") {
      o.listen = true;
    } else if (arg == "--expect" || arg == "--send") {
      const auto n = ParseCount(take());
      if (!n || *n == 0) return Usage("--expect and --send take a byte count above 0");
      o.bytes = *n;
      have_bytes = true;
    } else if (arg == "--connect") {
      const std::string_view target = take();
      const std::size_t at = target.find('@');
      // Each step yields nothing if the one before did, so the single test of `e` below also
      // covers a missing '@' and a bad id, and `*id` is read only when it holds a value.
      const auto id = at == std::string_view::npos ? std::nullopt : ParsePeerId(target.substr(0, at));
      const auto e = id ? tools::rendezvous::ParseEndpoint(target.substr(at + 1)) : std::nullopt;
      if (!e || e->port == 0) return Usage("--connect takes HEX16@IP:PORT");
      o.peer_id = *id;
      o.peer = *e;
      have_connect = true;
    } else {
      return Usage("unknown argument");
    }
  }
  // --timeout is not required, as it defaults to 60 seconds.
  if (!have_ip || !have_port || !have_rendezvous || !have_id || !have_bytes) return Usage("missing arguments");
  // Equal flags mean that both roles or neither were given.
  if (o.listen == have_connect) return Usage("give one of --listen and --connect");

  TimeEnsure();
  UdpServerConfig config;
  // Room for the longest dotted quad, 15 characters, and its terminator.
  char host[16];
  config.rendezvous_host = FormatIPv4(host, o.rendezvous.ip);
  config.rendezvous_port = o.rendezvous.port;
  config.local_ip = o.self.ip;
  config.local_port = o.self.port;
  config.peer_id = o.id;
  if (ValidateUdpServerConfig(config) != 0) return Usage("bad configuration");
  int result;
  {
    // The inner block destroys the Peer, and so stops its server, before TimeEnsureStop is called.
    Peer peer(o, config);
    result = peer.Run();
  }
  TimeEnsureStop();
  return result;
}
