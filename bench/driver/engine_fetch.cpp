// SPDX-License-Identifier: MIT
// engine_fetch: BitTorrent tasks (one, or several at once in one engine as the program runs its
// parts) through the flat engine API, for the interop tests and the loopback comparison benches.
//
//   engine_fetch --torrent FILE --save DIR [--source URL]... [--web-source "URL[ HOST]"]...
//                [--listen IP[:PORT]] [--camouflage 0|1] [--download-limit KIB] [--upload-limit KIB]
//                [--seed-seconds N] [--timeout SECONDS] [--lan-interface NAME] [--verify 0|1]
//                [--rendezvous HOST:PORT]
//
// Output (standard output, one line each, flushed at once):
//   "ready done=<bytes>"   once, as soon as every task's store is prepared (its resume data taken or its
//     files checked, so that its size is known): the bytes they count as stored then
//   "status progress=<0..10000> done=<bytes> bt=<bytes> http=<bytes> speed=<B/s> code=<n> wasted=<bytes> web=<word>"
//     every second, and once more when the download completed; wasted counts the payload received
//     that the task did not need (copies of blocks it held already, blocks nobody asked for); web=
//     names why the last failing web source was held off or removed ("none", "no-answer", "http-5xx",
//     "too-many-redirects", ...)
//   "complete verified" | "complete corrupt" | "complete unverified" (--verify 0)
//   "timeout" | "failed code=<n>" | "stopped"
// Exit status: 0 complete (and verified unless --verify 0), 1 corrupt, 2 timeout, 3 the engine
// refused the task or the task failed, 4 stopped by SIGTERM/SIGINT before completion, 64 bad
// arguments or an unreadable torrent. Details of an error go to standard error.
//
// Several --torrent options run one task each in the same engine; a --source or --web-source then
// belongs to the torrent named last before it (one before the first --torrent, to the first).
// The status line then sums the tasks, and "complete ..." comes once all of them are complete.
//
// Options: --source is one line of the task's source list (e.g. "btnode://127.0.0.2:51413",
// "http://127.0.0.1:8080/file.bin"); --web-source is one entry of the application's web-source list,
// handed over once the task runs: a URL and, after one blank, the host name to send and look up in
// its place;
// --listen pins the engine to that address (without a port, the engine's default port);
// --lan-interface names the interface of the LAN exchange, which the engine takes from the listen
// address, so it needs --listen with an address on it; the speed limits are KiB/s, 0 for none;
// --seed-seconds is how long to keep serving after completion; --timeout bounds the download;
// --verify 0 skips the check of the files (the bench checks them itself, outside the measure);
// --rendezvous sets the UDP transport's rendezvous server (none by default: the transport stays off).
//
// The task's side-info file is DIR/<info-hash in hex>.tvinfo; when it exists the task is recovered
// from it, so a run that was killed continues where it stopped. Files already complete in DIR are
// found by the engine's own check at start, so the program can seed them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/base/bencode.hpp"
#include "engine/base/net_address.hpp"
#include "engine/base/sha1.hpp"
#include "engine/peers/web_failure.hpp"
#include "engine/task/base_work.hpp"
#include "engine/task/engine_api.hpp"
#include "engine/task/metainfo_reader.hpp"
#include "platform/file.hpp"

namespace {

namespace fs = std::filesystem;
using engine::task::EngineTaskHandle;

enum ExitCode : int {
  kExitComplete = 0,
  kExitCorrupt = 1,
  kExitTimeout = 2,
  kExitFailed = 3,
  kExitStopped = 4,
  kExitUsage = 64,
};

constexpr const char* kUsage =
    "usage: engine_fetch --torrent FILE --save DIR [--source URL]... [--web-source \"URL[ HOST]\"]...\n"
    "                    [--listen IP[:PORT]] [--camouflage 0|1] [--download-limit KIB] [--upload-limit KIB]\n"
    "                    [--seed-seconds N] [--timeout SECONDS] [--lan-interface NAME] [--verify 0|1]\n"
    "                    [--rendezvous HOST:PORT]\n";

// The engine takes speed limits of 1..32766 KiB/s; 0 is no limit.
constexpr std::int64_t kMaxSpeedLimitKiB = 32766;

struct TaskOptions {
  std::string torrent;
  std::vector<std::string> sources;
  std::vector<std::string> web_urls;   // the application's web-source list
  std::vector<std::string> web_hosts;  // parallel to it; "null" for none
};

struct Options {
  std::vector<TaskOptions> tasks;
  std::string save;
  std::uint32_t listen_ip = 0;   // network order; 0: the engine chooses
  std::int32_t listen_port = 0;  // 0: the engine's default
  bool camouflage = true;
  std::int32_t download_limit = 0;
  std::int32_t upload_limit = 0;
  std::int64_t seed_seconds = 0;
  std::int64_t timeout_seconds = 600;
  std::string lan_interface;
  bool verify = true;
  std::string rendezvous_host;  // empty: no UDP transport
  std::int32_t rendezvous_port = 0;
};

// A decimal number in [low, high], nothing else in the text.
std::optional<std::int64_t> ParseNumber(std::string_view text, std::int64_t low, std::int64_t high) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < low || value > high) return std::nullopt;
  return value;
}

// Four decimal octets; 0.0.0.0 and 255.255.255.255 name no address to listen on.
std::optional<std::uint32_t> ParseDottedQuad(std::string_view text) {
  std::uint8_t octets[4];
  for (int i = 0; i < 4; ++i) {
    const std::size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos || dot > 3) return std::nullopt;
    const std::optional<std::int64_t> octet = ParseNumber(text.substr(0, dot), 0, 255);
    if (!octet) return std::nullopt;
    octets[i] = static_cast<std::uint8_t>(*octet);
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  const std::uint32_t ip = engine::base::MakeIPv4(octets[0], octets[1], octets[2], octets[3]);
  if (!engine::base::IsValidIPv4(ip)) return std::nullopt;
  return ip;
}

// Fills `out` from argv; on failure returns the message for standard error.
std::optional<std::string> ParseOptions(int argc, char** argv, Options* out) {
  bool torrent_named = false;
  // The task that a --source or --web-source belongs to.
  auto task = [&]() -> TaskOptions& {
    if (out->tasks.empty()) out->tasks.emplace_back();
    return out->tasks.back();
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--help" || name == "-h") return std::string();
    static constexpr std::string_view kNames[] = {
        "--torrent",       "--save",           "--source",       "--web-source",   "--listen",
        "--camouflage",    "--download-limit", "--upload-limit", "--seed-seconds", "--timeout",
        "--lan-interface", "--verify",         "--rendezvous"};
    if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames)) {
      return "unknown option " + std::string(name);
    }
    if (i + 1 >= argc) return "option " + std::string(name) + " needs a value";
    const std::string_view value = argv[++i];
    auto bad = [&](const char* what) { return "option " + std::string(name) + ": " + what; };
    if (name == "--torrent") {
      // The torrent's path becomes the first line of the source list.
      if (value.find_first_of("\r\n") != std::string_view::npos) return bad("a path with a line break");
      if (torrent_named) out->tasks.emplace_back();
      torrent_named = true;
      task().torrent = value;
    } else if (name == "--save") {
      out->save = value;
    } else if (name == "--source") {
      // The engine splits its source list at CR and LF: one argument is one source.
      if (value.empty() || value.find_first_of("\r\n") != std::string_view::npos) return bad("not one source line");
      task().sources.emplace_back(value);
    } else if (name == "--web-source") {
      // The engine splits both lists at CR and LF, and the n-th host name belongs to the n-th URL:
      // a line break or a second blank would shift every later pair.
      if (value.find_first_of("\r\n") != std::string_view::npos) return bad("not one URL");
      const std::size_t blank = value.find(' ');
      const std::string_view url = value.substr(0, blank);
      const std::string_view host = blank == std::string_view::npos ? "null" : value.substr(blank + 1);
      if (url.empty() || host.empty() || host.find(' ') != std::string_view::npos) {
        return bad("not a URL and at most one host name");
      }
      task().web_urls.emplace_back(url);
      task().web_hosts.emplace_back(host);
    } else if (name == "--listen") {
      const std::size_t colon = value.find(':');
      const std::optional<std::uint32_t> ip = ParseDottedQuad(value.substr(0, colon));
      if (!ip) return bad("not an IPv4 address to listen on");
      out->listen_ip = *ip;
      if (colon != std::string_view::npos) {
        const std::optional<std::int64_t> port = ParseNumber(value.substr(colon + 1), 1, 65535);
        if (!port) return bad("the port is not 1..65535");
        out->listen_port = static_cast<std::int32_t>(*port);
      }
    } else if (name == "--camouflage" || name == "--verify") {
      const std::optional<std::int64_t> flag = ParseNumber(value, 0, 1);
      if (!flag) return bad("not 0 or 1");
      (name == "--camouflage" ? out->camouflage : out->verify) = *flag != 0;
    } else if (name == "--download-limit" || name == "--upload-limit") {
      const std::optional<std::int64_t> kib = ParseNumber(value, 0, kMaxSpeedLimitKiB);
      if (!kib) return bad("not a speed of 0..32766 KiB/s");
      (name == "--download-limit" ? out->download_limit : out->upload_limit) = static_cast<std::int32_t>(*kib);
    } else if (name == "--seed-seconds") {
      const std::optional<std::int64_t> seconds = ParseNumber(value, 0, 1LL << 40);
      if (!seconds) return bad("not a number of seconds");
      out->seed_seconds = *seconds;
    } else if (name == "--timeout") {
      const std::optional<std::int64_t> seconds = ParseNumber(value, 1, 1LL << 40);
      if (!seconds) return bad("not a positive number of seconds");
      out->timeout_seconds = *seconds;
    } else if (name == "--rendezvous") {
      const std::size_t colon = value.rfind(':');
      const std::optional<std::int64_t> port =
          colon == std::string_view::npos ? std::nullopt : ParseNumber(value.substr(colon + 1), 1, 65535);
      if (colon == 0 || !port) return bad("not HOST:PORT with a port of 1..65535");
      out->rendezvous_host = value.substr(0, colon);
      out->rendezvous_port = static_cast<std::int32_t>(*port);
    } else {  // --lan-interface
      if (value.empty() || value == "." || value == ".." || value.find('/') != std::string_view::npos) {
        return bad("not an interface name");
      }
      out->lan_interface = value;
    }
  }
  if (!torrent_named) return std::string("--torrent is required");
  if (out->save.empty()) return std::string("--save is required");
  if (!out->lan_interface.empty()) {
    // The engine has no interface setting of its own: its LAN datagrams leave from the interface
    // of its listen address, so that address is what picks the interface.
    if (out->listen_ip == 0) return std::string("--lan-interface needs --listen with an address on that interface");
    std::error_code error;
    if (!fs::exists(fs::path("/sys/class/net") / out->lan_interface, error)) {
      return "--lan-interface: no interface " + out->lan_interface;
    }
  }
  return std::nullopt;
}

// ---- the torrent and the check of the files on disk

struct TorrentFacts {
  std::string bytes;  // the file; the element tree and `layout.hashes` point into `tree`
  std::unique_ptr<engine::base::QElement> tree;
  engine::task::MetainfoFields fields;
  engine::task::InfoLayout layout;
};

std::optional<std::string> ReadTorrent(const std::string& path, const std::string& save_folder, TorrentFacts* out) {
  platform::File file;
  if (file.Open(path, platform::FileAccess::kRead, platform::Disposition::kOpenExisting)) {
    return "cannot open the torrent " + path;
  }
  const platform::FileResult size = file.Size();
  if (!size || size.value <= 2 || size.value > engine::task::kMaxTorrentFileBytes) {
    return "the torrent " + path + " is empty or too large";
  }
  out->bytes.resize(static_cast<std::size_t>(size.value));
  const platform::FileResult read = file.ReadAt(out->bytes.data(), out->bytes.size(), 0);
  if (!read || read.value != size.value) return "cannot read the torrent " + path;
  out->tree = engine::base::BencodeParse(out->bytes.data(), static_cast<std::int64_t>(out->bytes.size()));
  if (out->tree == nullptr) return "the torrent " + path + " is not valid bencode";
  engine::task::MetainfoError error = engine::task::ReadMetainfo(out->tree.get(), &out->fields);
  if (error == engine::task::MetainfoError::kNone) {
    error = engine::task::ReadInfoDictionary(out->fields.info, save_folder, "", &out->layout);
  }
  if (error != engine::task::MetainfoError::kNone) {
    return "the torrent " + path + " is refused: " + engine::task::MetainfoErrorText(error);
  }
  return std::nullopt;
}

// Hashes the files of the layout from disk, piece after piece across file boundaries, and compares
// each piece with its SHA-1. Returns the first piece that does not match (or cannot be read) with
// the reason, nullopt when every piece matches. One buffer serves the whole pass.
struct BadPiece {
  std::int64_t index;
  std::string reason;
};

std::optional<BadPiece> CheckPiecesOnDisk(const engine::task::InfoLayout& layout) {
  const std::int64_t piece_length = layout.piece_length;
  auto piece_size = [&](std::int64_t index) {
    return std::min<std::int64_t>(piece_length, layout.total_length - index * piece_length);
  };
  std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
  engine::base::SHA1Context context;
  (void)engine::base::SHA1Reset(&context);
  std::int64_t piece = 0;
  std::int64_t in_piece = 0;
  for (const engine::task::InfoFile& f : layout.files) {
    if (f.length == 0) continue;
    platform::File file;
    if (file.Open(f.path, platform::FileAccess::kRead, platform::Disposition::kOpenExisting)) {
      return BadPiece{piece, "cannot open " + f.path};
    }
    std::int64_t position = 0;
    while (position < f.length) {
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), f.length - position));
      const platform::FileResult read = file.ReadAt(buffer.data(), want, position);
      if (!read || read.value <= 0) return BadPiece{piece, "cannot read " + f.path + " (short or failing)"};
      const std::uint8_t* at = buffer.data();
      std::int64_t left = read.value;
      position += read.value;
      while (left > 0) {
        const std::int64_t take = std::min(left, piece_size(piece) - in_piece);
        (void)engine::base::SHA1Input(&context, at, take);
        at += take;
        left -= take;
        in_piece += take;
        if (in_piece < piece_size(piece)) continue;
        std::uint8_t digest[engine::base::kSha1HashSize];
        (void)engine::base::SHA1Result(&context, digest);
        if (std::memcmp(digest, layout.hashes + piece * engine::base::kSha1HashSize, sizeof digest) != 0) {
          return BadPiece{piece, "SHA-1 differs (in " + f.path + ")"};
        }
        ++piece;
        in_piece = 0;
        (void)engine::base::SHA1Reset(&context);
      }
    }
  }
  if (piece != layout.piece_count) return BadPiece{piece, "the files end before the last piece"};
  return std::nullopt;
}

// ---- the run

std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void OnStopSignal(int) { stop_requested.store(true); }

void PrintLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool IsFatalStatus(std::int32_t code) {
  return code == engine::task::kStatusBadMetainfo || code == engine::task::kStatusDiskFull ||
         code == engine::task::kStatusFileError;
}

// Sleeps up to `ms` and returns early once a stop was asked for.
void Nap(int ms) {
  for (int waited = 0; waited < ms && !stop_requested.load(); waited += 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms - waited, 50)));
  }
}

void CopyField(char (&field)[engine::task::kEngineTextSize], const std::string& text) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, text.data(), std::min(text.size(), sizeof field - 1));
}

// Creates and starts the task; 0 with the handle, or the engine's result.
std::int32_t StartTask(const Options& options, const TaskOptions& task, const std::string& torrent_path,
                       const std::string& save_folder, const std::string& side_info, EngineTaskHandle* handle) {
  // A BitTorrent task: the metainfo source first, then the peers.
  std::string lines = "file://" + torrent_path;
  for (const std::string& source : task.sources) lines += "\n" + source;
  auto params = std::make_unique<engine::task::EngineTaskParams>();
  std::memset(params.get(), 0, sizeof *params);
  params->sourceList = lines.c_str();
  CopyField(params->targetPath, save_folder);
  CopyField(params->sideInfoPath, side_info);
  params->flags = engine::task::kTaskBitTorrent;
  if (save_folder.size() >= engine::task::kEngineTextSize || side_info.size() >= engine::task::kEngineTextSize) {
    return engine::task::kEngineInvalidArgument;
  }
  std::error_code error;
  const bool recover = fs::is_regular_file(side_info, error);
  const std::int32_t rc = recover ? engine::task::EngineRecoverAndContinueTask(params.get(), 0)
                                  : engine::task::EngineCreateAndStartTask(params.get());
  if (rc != engine::task::kEngineOk) return rc;
  *handle = params->handle;
  // Kind 1 is the download limit, kind 0 the upload limit.
  (void)engine::task::EngineSetTaskSpeedLimit(*handle, 1, options.download_limit);
  (void)engine::task::EngineSetTaskSpeedLimit(*handle, 0, options.upload_limit);
  if (!task.web_urls.empty()) {
    std::string urls;
    std::string hosts;
    for (std::size_t i = 0; i < task.web_urls.size(); ++i) {
      urls += task.web_urls[i] + "\n";
      hosts += task.web_hosts[i] + "\n";
    }
    (void)engine::task::EngineAddWebSources(*handle, urls.c_str(), hosts.c_str());
  }
  return engine::task::kEngineOk;
}

int Run(const Options& options) {
  std::error_code error;
  fs::create_directories(options.save, error);
  const fs::path save_path = fs::absolute(options.save, error);
  if (error || !fs::is_directory(save_path, error)) {
    std::fprintf(stderr, "engine_fetch: cannot make the save folder %s\n", options.save.c_str());
    return kExitUsage;
  }
  std::string save_folder = save_path.lexically_normal().string();
  if (save_folder.back() != '/') save_folder += '/';

  struct Task {
    std::string torrent_path;
    TorrentFacts torrent;
    std::string side_info;
    EngineTaskHandle handle = 0;
  };
  std::vector<Task> tasks(options.tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    Task& t = tasks[i];
    t.torrent_path = fs::absolute(options.tasks[i].torrent, error).lexically_normal().string();
    if (const std::optional<std::string> refused = ReadTorrent(t.torrent_path, save_folder, &t.torrent)) {
      std::fprintf(stderr, "engine_fetch: %s\n", refused->c_str());
      return kExitUsage;
    }
    t.side_info = save_folder + std::string(t.torrent.fields.info_hash_text.View()) + ".tvinfo";
  }

  std::signal(SIGTERM, OnStopSignal);
  std::signal(SIGINT, OnStopSignal);
  // A peer that hangs up mid-write must not end the program.
  std::signal(SIGPIPE, SIG_IGN);

  engine::task::EngineInit("");
  if (options.listen_ip != 0) engine::base::SetEngineListenAddress(options.listen_ip);
  engine::task::EngineSetListenPort(options.listen_port);
  engine::task::EngineSetP2PEnabled(1);
  engine::task::EngineSetHttpCamouflage(options.camouflage ? 1 : 0);
  if (!options.rendezvous_host.empty() &&
      engine::task::EngineSetRendezvousServer(options.rendezvous_host.c_str(), options.rendezvous_port) !=
          engine::task::kEngineOk) {
    std::fprintf(stderr, "engine_fetch: the engine refused the rendezvous server %s\n",
                 options.rendezvous_host.c_str());
    engine::task::EngineShutdown();
    return kExitUsage;
  }

  auto finish = [&](int code, const char* line) {
    if (line != nullptr) PrintLine(line);
    for (const Task& t : tasks) {
      if (t.handle != 0) (void)engine::task::EngineStopTask(t.handle, 0);
    }
    engine::task::EngineShutdown();
    return code;
  };
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    Task& t = tasks[i];
    const std::int32_t rc = StartTask(options, options.tasks[i], t.torrent_path, save_folder, t.side_info, &t.handle);
    if (rc != engine::task::kEngineOk) {
      std::fprintf(stderr, "engine_fetch: the engine refused the task of %s (result %d)\n", t.torrent_path.c_str(), rc);
      return finish(kExitFailed, ("failed code=" + std::to_string(rc)).c_str());
    }
  }

  // One line for all tasks: their bytes summed, the progress of the sum, the first code and the
  // first web-source failure not 0.
  auto print_status = [&]() -> std::int32_t {
    long long done = 0, bt = 0, http = 0, speed = 0, total = 0, progress = 0, wasted = 0;
    std::int32_t code = 0;
    std::int32_t web_failure = 0;
    for (const Task& t : tasks) {
      engine::task::EngineTaskStatus status;
      if (engine::task::EngineGetTaskStatus(t.handle, &status) != engine::task::kEngineOk) return 0;
      done += status.doneBytes;
      bt += status.btBytes;
      http += status.httpBytes;
      wasted += status.wastedBytes;
      speed += status.currentSpeed;
      total += t.torrent.layout.total_length;
      progress = status.progress;
      if (code == 0) code = status.statusCode;
      if (web_failure == 0) web_failure = status.webFailure;
    }
    if (tasks.size() > 1) progress = total > 0 ? done * 10000 / total : 0;
    PrintLine("status progress=" + std::to_string(progress) + " done=" + std::to_string(done) +
              " bt=" + std::to_string(bt) + " http=" + std::to_string(http) + " speed=" + std::to_string(speed) +
              " code=" + std::to_string(code) + " wasted=" + std::to_string(wasted) + " web=" +
              std::string(engine::peers::WebFailureName(static_cast<engine::peers::WebFailure>(web_failure))));
    return code;
  };
  auto all_complete = [&]() {
    for (const Task& t : tasks) {
      std::int32_t complete = 0;
      (void)engine::task::EngineIsTaskComplete(t.handle, &complete);
      if (complete == 0) return false;
    }
    return true;
  };

  // A task publishes its size once its store is prepared; what it counts then is what it kept
  // of an earlier run (the crash-restart checks compare it with what was stored before a kill).
  // The line goes out once, when every task is ready, with their bytes summed.
  bool ready = false;
  auto note_ready = [&]() {
    if (ready) return;
    long long done = 0;
    for (const Task& t : tasks) {
      engine::task::EngineTaskStatus status;
      if (engine::task::EngineGetTaskStatus(t.handle, &status) != engine::task::kEngineOk) return;
      std::int32_t complete = 0;
      (void)engine::task::EngineIsTaskComplete(t.handle, &complete);
      if (status.totalKiB <= 0 && complete == 0) return;
      done += status.doneBytes;
    }
    ready = true;
    PrintLine("ready done=" + std::to_string(done));
  };

  // Completion is looked for fifty times a second, so that the time to complete is measured
  // closely; the status line goes out once a second.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  auto next_status = std::chrono::steady_clock::now();
  for (;;) {
    note_ready();
    if (all_complete()) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_status) {
      next_status = now + std::chrono::seconds(1);
      const std::int32_t code = print_status();
      if (IsFatalStatus(code)) return finish(kExitFailed, ("failed code=" + std::to_string(code)).c_str());
    }
    if (stop_requested.load()) return finish(kExitStopped, "stopped");
    if (now >= deadline) return finish(kExitTimeout, "timeout");
    Nap(20);
  }
  print_status();

  if (options.verify) {
    for (const Task& t : tasks) {
      if (const std::optional<BadPiece> bad = CheckPiecesOnDisk(t.torrent.layout)) {
        std::fprintf(stderr, "engine_fetch: %s: piece %lld: %s\n", t.torrent_path.c_str(),
                     static_cast<long long>(bad->index), bad->reason.c_str());
        return finish(kExitCorrupt, "complete corrupt");
      }
    }
    PrintLine("complete verified");
  } else {
    PrintLine("complete unverified");
  }

  const auto seed_end = std::chrono::steady_clock::now() + std::chrono::seconds(options.seed_seconds);
  while (!stop_requested.load() && std::chrono::steady_clock::now() < seed_end) {
    Nap(1000);
    print_status();
  }
  return finish(kExitComplete, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const std::optional<std::string> error = ParseOptions(argc, argv, &options)) {
    if (error->empty()) {
      std::fputs(kUsage, stdout);
      return kExitComplete;
    }
    std::fprintf(stderr, "engine_fetch: %s\n%s", error->c_str(), kUsage);
    return kExitUsage;
  }
  return Run(options);
}
