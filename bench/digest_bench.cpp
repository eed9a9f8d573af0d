// SPDX-License-Identifier: MIT
// The engine's digests against OpenSSL's libcrypto (SHA-1, MD5) and zlib (Adler-32) on the same buffers.
// After the usual report it prints `RATIO <name> <ours/peer throughput>`, from the best repetition of each.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/adler32.hpp"
#include "engine/base/md5.hpp"
#include "engine/base/sha1.hpp"

namespace {

namespace eb = engine::base;

// Times the engine's digests and their library peers on identical buffers and divides the best
// throughputs. The tables kPairs and kSizes drive both the registration and the final printout, so
// an entry added there is run and reported without further changes. Each benchmark takes its data
// from Buffer and reports its byte count through Finish; the library turns that into the rate
// which RatioReporter collects. After the run main looks the rates up by name, so RunName has to
// build the same keys as ReportRuns.
const std::vector<std::uint8_t>& Buffer(std::size_t size) {
  // A std::map leaves its elements in place when others are added, so references returned earlier
  // stay valid. Nothing locks it, so calls must not overlap across threads.
  static std::map<std::size_t, std::vector<std::uint8_t>> buffers;
  auto& b = buffers[size];
  if (b.size() != size) {
    b.resize(size);
    // A fixed seed gives the same bytes in every run. It must not be 0, because the shifts and
    // XORs below would then yield only zeros.
    std::uint32_t x = 2463534242u;
    for (auto& byte : b) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      byte = static_cast<std::uint8_t>(x);
    }
  }
  return b;
}

void Finish(benchmark::State& state, std::size_t size) {
  // The product is taken in 64 bits: 1024 iterations over 4 MiB are already 4294967296 bytes, one
  // more than 32 bits can hold.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

void Sha1Ours(benchmark::State& state) {
  const auto& b = Buffer(static_cast<std::size_t>(state.range(0)));
  std::uint8_t digest[eb::kSha1HashSize];
  for (auto _ : state) {
    // The context is set up inside the loop, so its reset counts as part of each digest, as Init
    // does on the OpenSSL side.
    eb::SHA1Context context;
    if (eb::SHA1Reset(&context) != eb::shaSuccess ||
        eb::SHA1Input(&context, b.data(), static_cast<std::int64_t>(b.size())) != eb::shaSuccess ||
        eb::SHA1Result(&context, digest) != eb::shaSuccess) {
      state.SkipWithError("SHA-1 failed");
      // SkipWithError does not leave a range-for loop by itself, hence the break.
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  Finish(state, b.size());
}

void Md5Ours(benchmark::State& state) {
  const auto& b = Buffer(static_cast<std::size_t>(state.range(0)));
  std::uint8_t digest[eb::kMd5HashSize];
  for (auto _ : state) {
    eb::MD5Digest(digest, b.data(), static_cast<std::int64_t>(b.size()));
    benchmark::DoNotOptimize(digest);
  }
  Finish(state, b.size());
}

// One deleter with two overloads serves both OpenSSL handle types.
struct EvpDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};

void Evp(benchmark::State& state, const char* algorithm) {
  const auto& b = Buffer(static_cast<std::size_t>(state.range(0)));
  // Fetched once, as a program that hashes many buffers would; the per-call cost is then Init/Update/Final.
  const std::unique_ptr<EVP_MD, EvpDeleter> md(EVP_MD_fetch(nullptr, algorithm, nullptr));
  // One context serves all iterations, since EVP_DigestInit_ex starts it afresh; its allocation
  // stays outside the measured time.
  const std::unique_ptr<EVP_MD_CTX, EvpDeleter> ctx(EVP_MD_CTX_new());
  // The fetch gives null when no loaded provider offers the algorithm. The benchmark then counts
  // as failed and its pair gets no RATIO line.
  if (!md || !ctx) {
    state.SkipWithError("OpenSSL digest unavailable");
    return;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    if (EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1 || EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
      state.SkipWithError("OpenSSL digest failed");
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  Finish(state, b.size());
}

void Sha1OpenSsl(benchmark::State& state) { Evp(state, "SHA1"); }
void Md5OpenSsl(benchmark::State& state) { Evp(state, "MD5"); }

void Adler32Ours(benchmark::State& state) {
  const auto& b = Buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // Adler-32 starts from 1, not 0; both sides must pass the same start value to do the same
    // work.
    benchmark::DoNotOptimize(eb::Adler32(1, b.data(), static_cast<std::int64_t>(b.size())));
  }
  Finish(state, b.size());
}

void Adler32Zlib(benchmark::State& state) {
  const auto& b = Buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(adler32(1, b.data(), static_cast<uInt>(b.size())));
  }
  Finish(state, b.size());
}

constexpr std::int64_t k16K = 16 << 10;
constexpr std::int64_t k4M = 4 << 20;

struct Pair {
  const char* ratio;  // name of the RATIO line
  const char* ours;
  const char* peer;
  void (*run_ours)(benchmark::State&);
  void (*run_peer)(benchmark::State&);
};

const Pair kPairs[] = {
    {"sha1", "sha1_ours", "sha1_openssl", Sha1Ours, Sha1OpenSsl},
    {"md5", "md5_ours", "md5_openssl", Md5Ours, Md5OpenSsl},
    {"adler32", "adler32_ours", "adler32_zlib", Adler32Ours, Adler32Zlib},
};

struct Size {
  const char* suffix;
  std::int64_t bytes;
};

const Size kSizes[] = {{"16k", k16K}, {"4m", k4M}};

// Keeps the console report and remembers the best throughput of each benchmark over its repetitions.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  // Plain tabular output, without the colours of the reporter's default options.
  RatioReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With repetitions the library also reports aggregates such as mean and standard deviation;
      // only real, successful runs may compete for the best.
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      // Keyed without the repetition suffix that benchmark_name() carries.
      double& best = best_[run.run_name.function_name + '/' + run.run_name.args];
      // A new key starts at 0.0, so the first run sets it. Rates of 900, 950 and 940 leave 950.
      best = std::max(best, static_cast<double>(it->second));
    }
  }

  double Best(const std::string& name) const {
    const auto it = best_.find(name);
    // 0.0 stands for a benchmark without a successful run, which main checks before dividing.
    return it == best_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> best_;
};

// The name Google Benchmark gives a run of `name` with one argument.
std::string RunName(const char* name, std::int64_t arg) {
  // For example "sha1_ours" with 16 << 10 gives "sha1_ours/16384".
  std::string s(name);
  s += '/';
  s += std::to_string(arg);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // Each of ours runs right before its peer, so a change in the machine's load tends to affect both alike.
  for (const Size& size : kSizes) {
    for (const Pair& pair : kPairs) {
      benchmark::RegisterBenchmark(pair.ours, pair.run_ours)->Arg(size.bytes)->Repetitions(3);
      benchmark::RegisterBenchmark(pair.peer, pair.run_peer)->Arg(size.bytes)->Repetitions(3);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  for (const Size& size : kSizes) {
    for (const Pair& pair : kPairs) {
      const double ours = reporter.Best(RunName(pair.ours, size.bytes));
      const double peer = reporter.Best(RunName(pair.peer, size.bytes));
      // Both rates are needed, so a pair of which a command-line filter left out one side prints
      // nothing. With ours at 1.5 GB/s and the peer at 2.0 the value is 0.750; above 1 the engine
      // is faster.
      if (ours > 0 && peer > 0) std::printf("RATIO %s_%s %.3f\n", pair.ratio, size.suffix, ours / peer);
    }
  }
  return 0;
}
