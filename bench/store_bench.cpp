// SPDX-License-Identifier: MIT
// The piece store's receive path end to end: blocks through ReceiveBlock, SHA-1, the write-back
// cache and fallocate-grown files, up to a save point's fdatasync. Once with one store of
// STORE_BENCH_ONE_MIB (default 1024) and once with seven stores of STORE_BENCH_EACH_MIB (default
// 256) on seven threads at once. The bound is measured in the same run on the same bytes: the
// time of `sha1sum` plus the time of `dd conv=fdatasync` (seven of each at once for the seven
// stores). Prints `RATIO <name> <bound time / store time>` and the peak RSS against the budget of
// one write-back cache per store plus 32 MiB.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/engine_clock.hpp"
#include "engine/base/sha1.hpp"
#include "engine/task/pieces.hpp"
#include "platform/file.hpp"
#include "platform/file_system.hpp"
#include "platform/process.hpp"
#include "platform/resource_usage.hpp"

namespace {

using engine::task::TPieces;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t kPieceLength = 1 << 20;
constexpr std::int32_t kCacheUnits = 32;  // 8 MiB per store
constexpr std::int64_t kMiB = 1 << 20;

class BenchOwner final : public engine::task::PiecesOwner {
 public:
  void OnPiecesEvent(const engine::task::TPiecesEvent&) override {}
  bool IsStopping() override { return false; }
  std::string_view GetTargetFilePath() override { return {}; }
  void SetTaskState(std::int32_t) override {}
  void SetTaskStatusCode(std::int32_t) override {}
  void RequestTaskStop() override {}
};

std::int64_t MiBFromEnvironment(const char* name, std::int64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  const long long value = std::strtoll(text, nullptr, 10);
  return value > 0 ? value : fallback;
}

// The bytes of piece `index` of payload `seed` (xorshift: cheap next to SHA-1 and the disk).
void FillPiece(std::uint64_t seed, std::int64_t index, char* out, std::size_t n) {
  std::uint64_t x = (seed + 1) * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(index + 1) * 0xBF58476D1CE4E5B9ull;
  for (std::size_t at = 0; at + 8 <= n; at += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (int k = 0; k < 8; ++k) out[at + static_cast<std::size_t>(k)] = static_cast<char>(x >> (8 * k));
  }
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Payload {
  std::uint64_t seed;
  std::int64_t bytes;
  std::string hashes;
};

Payload MakePayload(std::uint64_t seed, std::int64_t bytes, const std::string& input_path) {
  Payload p{seed, bytes, {}};
  std::vector<char> piece(kPieceLength);
  platform::File file;
  if (file.Open(input_path, platform::FileAccess::kReadWrite, platform::Disposition::kCreateAlways)) {
    std::fprintf(stderr, "cannot create %s\n", input_path.c_str());
    std::exit(1);
  }
  for (std::int64_t i = 0; i * kPieceLength < bytes; ++i) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(kPieceLength, bytes - i * kPieceLength));
    FillPiece(seed, i, piece.data(), n);
    engine::base::SHA1Context context;
    std::uint8_t digest[engine::base::kSha1HashSize];
    (void)engine::base::SHA1Reset(&context);
    (void)engine::base::SHA1Input(&context, piece.data(), static_cast<std::int64_t>(n));
    (void)engine::base::SHA1Result(&context, digest);
    p.hashes.append(reinterpret_cast<const char*>(digest), sizeof digest);
    if (!file.WriteAt(piece.data(), n, i * kPieceLength)) std::exit(1);
  }
  return p;
}

// Runs every argv at once; the wall time until all ended.
double RunAll(const std::vector<std::vector<std::string>>& commands) {
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (const auto& argv : commands) {
    threads.emplace_back([argv] {
      const platform::ProcessResult r = platform::RunProcess(argv, 3600000);
      if (!r.started || r.exit_code != 0) {
        std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r.output.c_str());
        std::exit(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return Seconds(Clock::now() - start);
}

double MeasureBound(const std::vector<std::string>& inputs) {
  std::vector<std::vector<std::string>> sums;
  std::vector<std::vector<std::string>> copies;
  for (const std::string& input : inputs) {
    sums.push_back({"sha1sum", input});
    copies.push_back({"dd", "if=" + input, "of=" + input + ".dd", "bs=1M", "conv=fdatasync", "status=none"});
  }
  const double sum = RunAll(sums);
  const double copy = RunAll(copies);
  for (const std::string& input : inputs) (void)platform::RemoveFile(input + ".dd");
  return sum + copy;
}

// Feeds one payload into a new store through its save point and close; the seconds spent in
// the store (the generation of the bytes is not counted).
double FeedStore(const Payload& payload, const std::string& folder) {
  BenchOwner owner;
  auto* store = new TPieces(&owner, nullptr);
  store->SetSaveFolder(folder);
  store->SetCacheUnits(kCacheUnits);
  store->SetChecking(true);
  store->SetName("payload");
  store->SetPieceLength(kPieceLength);
  (void)store->SetPieceHashes(payload.hashes.data(), static_cast<std::int64_t>(payload.hashes.size()));
  store->AddFileEntry(folder + "/payload.bin", "payload.bin", payload.bytes);
  if (!store->BuildPieces(nullptr)) {
    std::fprintf(stderr, "store could not be built in %s\n", folder.c_str());
    std::exit(1);
  }
  std::vector<char> piece(kPieceLength);
  Clock::duration spent{};
  for (std::int64_t i = 0; i < store->GetPieceCount(); ++i) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(kPieceLength, payload.bytes - i * kPieceLength));
    FillPiece(payload.seed, i, piece.data(), n);
    const Clock::time_point start = Clock::now();
    for (std::size_t at = 0; at < n; at += engine::task::kBlockSize) {
      const auto length = static_cast<std::int32_t>(std::min<std::size_t>(engine::task::kBlockSize, n - at));
      bool stored = false;
      const std::int64_t block = (i * kPieceLength + static_cast<std::int64_t>(at)) / engine::task::kBlockSize;
      if (store->ReceiveBlock(block, length, piece.data() + at, nullptr, &stored) != length) std::exit(1);
    }
    spent += Clock::now() - start;
  }
  const Clock::time_point start = Clock::now();
  const bool saved = store->SaveResumePoint();
  (void)store->CloseFiles(true, true);
  spent += Clock::now() - start;
  if (!saved || !store->IsComplete()) {
    std::fprintf(stderr, "store did not complete in %s\n", folder.c_str());
    std::exit(1);
  }
  store->DropTorrent();
  store->Release();
  return Seconds(spent);
}

}  // namespace

int main() {
  engine::base::TimeEnsure();
  const std::int64_t one_bytes = MiBFromEnvironment("STORE_BENCH_ONE_MIB", 1024) * kMiB;
  const std::int64_t each_bytes = MiBFromEnvironment("STORE_BENCH_EACH_MIB", 256) * kMiB;
  const std::string root = platform::MakeTempDirectory("store_bench");
  if (root.empty()) return 1;

  // Seven stores first, so that the peak RSS read after them is theirs.
  std::vector<Payload> payloads;
  std::vector<std::string> inputs;
  for (int k = 0; k < 7; ++k) {
    inputs.push_back(root + "/input" + std::to_string(k));
    payloads.push_back(MakePayload(100 + static_cast<std::uint64_t>(k), each_bytes, inputs.back()));
  }
  const double seven_bound = MeasureBound(inputs);
  for (const std::string& input : inputs) (void)platform::RemoveFile(input);
  std::vector<double> spent(7, 0.0);
  std::vector<std::thread> threads;
  for (int k = 0; k < 7; ++k) {
    const std::string folder = root + "/store" + std::to_string(k);
    (void)platform::MakeDirectory(folder);
    threads.emplace_back([&, k, folder] {
      spent[static_cast<std::size_t>(k)] = FeedStore(payloads[static_cast<std::size_t>(k)], folder);
    });
  }
  for (std::thread& t : threads) t.join();
  const double seven_store = *std::max_element(spent.begin(), spent.end());
  const std::int64_t seven_rss = platform::PeakResidentBytes();
  for (int k = 0; k < 7; ++k) (void)platform::RemoveTree(root + "/store" + std::to_string(k));

  const std::string one_input = root + "/input";
  const Payload one = MakePayload(7, one_bytes, one_input);
  const double one_bound = MeasureBound({one_input});
  (void)platform::RemoveFile(one_input);
  (void)platform::MakeDirectory(root + "/store");
  const double one_store = FeedStore(one, root + "/store");
  (void)platform::RemoveTree(root);

  const double mib_one = static_cast<double>(one_bytes) / kMiB;
  const double mib_seven = 7.0 * static_cast<double>(each_bytes) / kMiB;
  const std::int64_t budget = 7 * engine::task::CacheSizeOfUnits(kCacheUnits) + 32 * kMiB;
  std::printf("one store:    %.0f MiB in %.2f s (%.0f MiB/s); bound sha1sum+dd %.2f s\n", mib_one, one_store,
              mib_one / one_store, one_bound);
  std::printf("seven stores: %.0f MiB in %.2f s (%.0f MiB/s); bound sha1sum+dd %.2f s\n", mib_seven, seven_store,
              mib_seven / seven_store, seven_bound);
  std::printf("peak RSS after seven stores: %.1f MiB (budget %.1f MiB)\n", static_cast<double>(seven_rss) / kMiB,
              static_cast<double>(budget) / kMiB);
  std::printf("RATIO store_one_vs_sha1sum_dd %.3f\n", one_bound / one_store);
  std::printf("RATIO store_seven_vs_sha1sum_dd %.3f\n", seven_bound / seven_store);
  std::printf("RATIO store_seven_rss_budget %.3f\n", static_cast<double>(budget) / static_cast<double>(seven_rss));
  engine::base::TimeEnsureStop();
  return 0;
}
