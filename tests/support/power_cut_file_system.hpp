// SPDX-License-Identifier: MIT
#pragma once
// `PowerCutFileSystem`: an in-memory `platform::FileBackend` that models a crash-consistent disk,
// so that tests can cut the power at any point and see what a restart would find.
//
// What survives a cut:
//   - file content: each file has durable bytes and current bytes. Writes, truncation and
//     growth change the current bytes; `DataSync` or `Sync` of a handle makes them durable.
//   - names: creating, renaming and removing files and making folders change the current
//     namespace; a sync of the folder that holds a name (`SyncDirectory`) makes that folder's
//     entries durable. A rename is durable once the target's folder is synced (the old name then
//     goes with it). A durable name under a folder whose own name is not durable is lost.
// `PowerCut` drops everything else: every file goes back to its durable bytes, the namespace to
// its durable form, and open handles die (later calls on them fail with EIO; unknown handles
// with EBADF).
//
// Times: a file's last write and a folder's last change of entries are stamped by the disk's own
// clock, which stands still until `SetTime` moves it (so in a test that never sets it every time
// is 0); a cut keeps times.
//
// Paths: '/'-separated; a relative path is taken from the root ("." is "/"), "." and ".." parts
// are resolved by name. Folders cannot be renamed (ENOTSUP). Files have mode 0644, folders 0755.
// The volume is ext4-typed, holds sparse files and has a capacity in bytes (default 1 GiB; the
// bytes live in memory): writes and growth past it fail with ENOSPC, a write that fits in part
// is cut short, and `free_bytes` tells what is left. The current bytes of every file that has a
// name or an open handle count.
//
// Threading: every call takes one mutex. The call hook runs outside it, on the calling thread.
// Lifetime: the object must outlive every `platform::File` opened on it; it must not be the
// current backend when it is destroyed (`ScopedFileBackend` takes care of both in a test scope).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/file_backend.hpp"

namespace test_support {

class PowerCutFileSystem final : public platform::FileBackend {
 public:
  static constexpr std::uint64_t kDefaultCapacity = std::uint64_t{1} << 30;

  explicit PowerCutFileSystem(std::uint64_t capacity = kDefaultCapacity);
  ~PowerCutFileSystem() override;

  // The lights go out and come back: only durable state remains.
  void PowerCut();
  // While frozen, every call but Close fails with EIO and changes nothing: the program that was
  // running when the power went is dead, though its code still runs in the test.
  void SetFrozen(bool frozen) { frozen_.store(frozen); }

  // Seeds a durable file (making its missing folders durably too), replacing one that stands.
  void WriteDurable(const std::string& path, const std::string& bytes);
  // The file's bytes as the program sees them now / as a power cut now would leave them;
  // nullopt when there is no such file.
  std::optional<std::string> ReadCurrent(const std::string& path) const;
  std::optional<std::string> ReadDurable(const std::string& path) const;
  // The names in a folder now (files and folders, sorted).
  std::vector<std::string> ListCurrent(const std::string& folder) const;
  // The clock's time, nanoseconds since 1970, for the files changed from now on.
  void SetTime(std::int64_t ns);

  // Called with the name of each backend call ("Open", "WriteAt", "Sync", "Rename",
  // "SyncDirectory", ...: the `platform::FileBackend` member) before it runs; a test cuts the
  // power from here to cut at an exact point. Empty: none.
  void SetCallHook(std::function<void(const char* call)> hook);

  // platform::FileBackend
  std::error_code Open(const std::string& path, platform::FileAccess access, platform::Disposition disposition,
                       platform::FileFlags flags, platform::OpenedFile& opened) override;
  void Close(int handle) override;
  platform::FileResult ReadAt(int handle, void* buffer, std::size_t n, std::int64_t offset) override;
  platform::FileResult WriteAt(int handle, const void* buffer, std::size_t n, std::int64_t offset) override;
  platform::FileResult Size(int handle) override;
  std::error_code Truncate(int handle, std::int64_t size) override;
  std::error_code Allocate(int handle, std::int64_t offset, std::int64_t length) override;
  std::error_code DataSync(int handle) override;
  std::error_code Sync(int handle) override;
  std::error_code SyncDirectory(const std::string& path) override;
  std::error_code Rename(const std::string& from, const std::string& to) override;
  std::error_code Unlink(const std::string& path) override;
  std::error_code MakeDirectory(const std::string& path) override;
  std::error_code Stat(const std::string& path, platform::PathInfo& info) override;
  std::error_code ListDirectory(const std::string& path, std::vector<std::string>& names) override;
  std::error_code QueryVolume(const std::string& path, platform::VolumeInfo& info) override;

 private:
  struct Node {
    std::string current;
    std::string durable;
    std::int64_t modified_ns = 0;
  };
  using NodePtr = std::shared_ptr<Node>;
  struct Handle {
    NodePtr node;  // null once the power was cut
    bool writable = false;
  };

  // Runs the call hook; true when the disk is frozen (the call then fails and changes nothing).
  bool Hook(const char* call) const;
  static std::error_code Dead();
  // Under the lock.
  std::error_code FindHandle(int handle, bool write, Node*& node);
  std::uint64_t UsedBytes() const;
  std::error_code Resize(Node& node, std::uint64_t size);
  std::error_code CheckParent(const std::string& path) const;
  bool DurablyReachable(const std::string& path) const;
  std::vector<std::string> Entries(const std::string& normalized_folder) const;
  void Touch(const std::string& normalized_folder) { folder_times_[normalized_folder] = now_ns_; }

  mutable std::mutex mutex_;
  std::atomic<bool> frozen_{false};
  std::function<void(const char*)> hook_;
  const std::uint64_t capacity_;
  std::int64_t now_ns_ = 0;
  std::map<std::string, NodePtr> files_;  // current namespace
  std::map<std::string, NodePtr> durable_files_;
  std::set<std::string> folders_{"/"};
  std::set<std::string> durable_folders_{"/"};
  std::map<std::string, std::int64_t> folder_times_;  // missing: 0
  std::map<int, Handle> handles_;
  int next_handle_ = 3;
};

// Makes a backend current for a scope and puts the previous one back at its end.
class ScopedFileBackend {
 public:
  explicit ScopedFileBackend(platform::FileBackend& backend);
  ~ScopedFileBackend();
  ScopedFileBackend(const ScopedFileBackend&) = delete;
  ScopedFileBackend& operator=(const ScopedFileBackend&) = delete;

 private:
  platform::FileBackend* previous_;
};

}  // namespace test_support
