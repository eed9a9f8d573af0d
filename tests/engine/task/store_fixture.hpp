// SPDX-License-Identifier: MIT
#pragma once
// A piece store built straight from a payload (no torrent file), with an owner that records the
// store's events, and a manual clock for the cache's timers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/sha1.hpp"
#include "engine/task/pieces.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/power_cut_file_system.hpp"
#include "tests/support/temp_dir.hpp"

namespace engine::task::testing {

// Builds piece stores from generated bytes and their real SHA-1 hashes, feeds them blocks, and
// records what they report. StoreTest::Make connects a store to a RecordingOwner, applies the
// layout, adds the files and then calls BuildPieces; StoreTest::Feed then sends blocks through
// ReceiveBlock. The fixture keeps each store it makes and disposes of them in its destructor's
// body, while the owners, the clock and any in-memory disk still exist. Time moves only through
// the manual clock, so timer tests advance it explicitly.
class RecordingOwner final : public PiecesOwner {
 public:
  // The resume bytes are copied into a string of the owner's, so tests can read them after the
  // call. A resume event of length 0 leaves the previous dictionary in place. The hook runs last
  // and sees the record already updated.
  void OnPiecesEvent(const TPiecesEvent& event) override {
    events.push_back(event);
    if (event.type == kPiecesEventResume && event.length_or_kind > 0) {
      resume.assign(event.bytes, static_cast<std::size_t>(event.length_or_kind));
    }
    if (hook) hook(event);
  }
  bool IsStopping() override { return stopping; }
  std::string_view GetTargetFilePath() override { return target; }
  void SetTaskState(std::int32_t) override {}
  void SetTaskStatusCode(std::int32_t) override {}
  // From here on IsStopping answers true, until a test clears the flag.
  void RequestTaskStop() override { stopping = true; }
  void OnPieceCheckFailed(std::int32_t index, engine::peers::TPeerId*, bool) override {
    failed_checks.push_back(index);
    if (on_check_failed) on_check_failed(index);
  }

  std::int32_t Count(std::int32_t type) const {
    return static_cast<std::int32_t>(
        std::count_if(events.begin(), events.end(), [type](const TPiecesEvent& e) { return e.type == type; }));
  }

  std::vector<TPiecesEvent> events;
  std::string resume;                       // the last resume dictionary sent with bytes
  std::vector<std::int32_t> failed_checks;  // pieces whose check off the task's thread failed
  bool stopping = false;
  std::string target;
  std::function<void(const TPiecesEvent&)> hook;
  std::function<void(std::int32_t)> on_check_failed;
};

// The generator's sequence is fixed by the standard, so a size and seed name the same bytes on
// every platform.
inline std::string Payload(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xFF);
  return out;
}

// Returns the raw digest, not hex. The length is passed explicitly because a digest may contain
// zero bytes.
inline std::string Sha1(const char* bytes, std::size_t n) {
  engine::base::SHA1Context context;
  std::uint8_t digest[engine::base::kSha1HashSize];
  EXPECT_EQ(engine::base::SHA1Reset(&context), engine::base::shaSuccess);
  EXPECT_EQ(engine::base::SHA1Input(&context, bytes, static_cast<std::int64_t>(n)), engine::base::shaSuccess);
  EXPECT_EQ(engine::base::SHA1Result(&context, digest), engine::base::shaSuccess);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// One digest per piece, joined without separators; the last piece may be short. 70000 bytes in
// pieces of 32768 give three digests, 60 bytes, the last over 4464 bytes. piece_length must be
// above 0 or the loop would not advance.
inline std::string PieceHashes(const std::string& payload, std::int32_t piece_length) {
  std::string out;
  for (std::size_t at = 0; at < payload.size(); at += static_cast<std::size_t>(piece_length)) {
    out +=
        Sha1(payload.data() + at, std::min<std::size_t>(static_cast<std::size_t>(piece_length), payload.size() - at));
  }
  return out;
}

// The piece count comes from the payload but the file lengths from here, so the lengths should add
// up to the payload's size.
struct StoreLayout {
  std::vector<std::pair<std::string, std::int64_t>> files;  // names under the save folder
  std::int32_t piece_length = 32768;
  std::int32_t cache_units = kCacheUnitsDefault;
  bool checking = true;
  bool assume_complete = false;
  bool check_off_thread = false;
};

// Releases a store and its metainfo (the cycle between them broken first).
inline void DisposeStore(TPieces* store) {
  if (store == nullptr) return;
  store->DropTorrent();
  store->Release();
}

class StoreTest : public test_support::SandboxedTest {
 protected:
  // The clock source is installed by the member initialiser before its thread starts; clock_ is
  // declared first because scoped_clock_ takes its address.
  StoreTest() : scoped_clock_(&clock_) { clock_.StartClockThread(); }
  ~StoreTest() override {
    for (TPieces* store : stores_) DisposeStore(store);
  }

  std::string Folder() const { return sandbox_.path() + "/save/"; }

  // The store, built (BuildPieces' result in *built); owned by the fixture.
  TPieces* Make(const StoreLayout& layout, const std::string& payload, bool* built = nullptr,
                RecordingOwner* owner = nullptr, TPieces* previous = nullptr, const std::string& folder = "") {
    auto* store = new TPieces(owner != nullptr ? owner : &owner_, nullptr);
    // Kept before anything can fail, so the destructor disposes of a store whose build did not
    // succeed too.
    stores_.push_back(store);
    store->SetSaveFolder(folder.empty() ? Folder() : folder);
    store->SetCacheUnits(layout.cache_units);
    store->SetAssumeComplete(layout.assume_complete);
    store->SetCheckOffThread(layout.check_off_thread);
    store->SetName("payload");
    store->SetPieceLength(layout.piece_length);
    const std::string hashes = PieceHashes(payload, layout.piece_length);
    if (layout.checking) {
      store->SetChecking(true);
      EXPECT_TRUE(store->SetPieceHashes(hashes.data(), static_cast<std::int64_t>(hashes.size())));
    } else {
      // Without checking the store gets no hashes, only their number: 60 bytes of digests at 20
      // each make 3 pieces.
      store->SetPieceCount(static_cast<std::int64_t>(hashes.size() / 20));
    }
    for (const auto& [name, length] : layout.files) {
      // An empty name or an absolute path is passed on unchanged; other names are appended
      // directly, so a custom folder must end in a slash as Folder() does.
      const std::string path = name.empty() || name[0] == '/' ? name : (folder.empty() ? Folder() : folder) + name;
      store->AddFileEntry(path, name, length);
    }
    // A failed build is reported through `built` rather than as a test failure, so tests can
    // expect it. The store is returned either way.
    const bool ok = store->BuildPieces(previous);
    if (built != nullptr) *built = ok;
    return store;
  }

  // Feeds the given global blocks of `payload` through ReceiveBlock; the last result.
  static std::int32_t Feed(TPieces* store, const std::string& payload, const std::vector<std::int64_t>& blocks) {
    std::int32_t result = 0;
    for (const std::int64_t block : blocks) {
      const std::int64_t at = block * kBlockSize;
      // Only the last block can be shorter than kBlockSize. Blocks must start inside the payload,
      // or this length would not be positive.
      const auto n =
          static_cast<std::int32_t>(std::min<std::int64_t>(kBlockSize, static_cast<std::int64_t>(payload.size()) - at));
      bool stored = false;
      result = store->ReceiveBlock(block, n, payload.data() + at, nullptr, &stored);
      EXPECT_GE(result, 0) << "block " << block;
    }
    return result;
  }
  static std::vector<std::int64_t> AllBlocks(const std::string& payload) {
    std::vector<std::int64_t> blocks;
    for (std::int64_t b = 0; b * kBlockSize < static_cast<std::int64_t>(payload.size()); ++b) blocks.push_back(b);
    return blocks;
  }
  // The end is cut at `total`, so the last piece lists only blocks that exist. The piece length
  // must be a multiple of the block size for the piece to start on a block.
  static std::vector<std::int64_t> PieceBlocks(std::int64_t piece, std::int32_t piece_length, std::int64_t total) {
    std::vector<std::int64_t> blocks;
    const std::int64_t start = piece * piece_length;
    for (std::int64_t at = start; at < std::min<std::int64_t>(start + piece_length, total); at += kBlockSize) {
      blocks.push_back(at / kBlockSize);
    }
    return blocks;
  }

  void AdvanceSeconds(std::int64_t seconds) {
    // The target is taken before the clock moves, and the wait lets the clock thread catch up. The
    // milliseconds must fit 32 bits, which limits one call to 4294967 seconds.
    const std::int64_t target = engine::base::EngineNowSeconds() + seconds;
    clock_.AdvanceMs(static_cast<std::uint32_t>(seconds * 1000));
    ASSERT_TRUE(test_support::WaitFor([&] { return engine::base::EngineNowSeconds() >= target; }));
  }

  // An in-memory disk of `capacity` bytes as the current file backend until the test ends.
  test_support::PowerCutFileSystem& UseDisk(
      std::uint64_t capacity = test_support::PowerCutFileSystem::kDefaultCapacity) {
    disk_ = std::make_unique<test_support::PowerCutFileSystem>(capacity);
    scoped_disk_.emplace(*disk_);
    return *disk_;
  }

  // An owner of its own (for stores on other threads), alive as long as the fixture's stores.
  RecordingOwner* NewOwner() {
    // Held by pointer, so owners already handed out stay where they are when the vector grows.
    extra_owners_.push_back(std::make_unique<RecordingOwner>());
    return extra_owners_.back().get();
  }

  test_support::ManualClockSource clock_;
  test_support::ScopedClockSource scoped_clock_;
  // Destroyed after the stores (the destructor's body releases them).
  std::unique_ptr<test_support::PowerCutFileSystem> disk_;
  // Declared after disk_, so the backend is put back before the disk it refers to is destroyed.
  std::optional<test_support::ScopedFileBackend> scoped_disk_;
  RecordingOwner owner_;
  RecordingOwner other_owner_;
  std::vector<std::unique_ptr<RecordingOwner>> extra_owners_;
  std::vector<TPieces*> stores_;
};

}  // namespace engine::task::testing
