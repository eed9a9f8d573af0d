// SPDX-License-Identifier: MIT
#include "tests/support/power_cut_file_system.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace test_support {
namespace {

using platform::FileResult;

// Keeps an in-memory disk in two states: what callers see now (`files_`, `folders_`, a node's
// `current`) and what a power cut would leave (`durable_files_`, `durable_folders_`, a node's
// `durable`). Writes and renames change only the first. DataSync and Sync carry a file's bytes to
// the second, SyncDirectory carries the names in one folder, and a new file needs both to survive.
// PowerCut then rebuilds the first state from the second. Backend calls run the test's hook before
// they lock the disk for their work, and all but Close fail with EIO while it is frozen.
std::error_code ErrnoCode(int error) { return std::error_code(error, std::system_category()); }

// "/"-rooted, without empty, "." or ".." parts; "" for an empty path (which names nothing).
std::string Normalize(const std::string& path) {
  if (path.empty()) return {};
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= path.size();) {
    // For "/a/./b//../c" the parts become a, then a b, then a again at "..", then a c, which gives
    // "/a/c".
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part == "..") {
      // Going up from the root stays at the root.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string normalized;
  for (const std::string& part : parts) normalized += "/" + part;
  return normalized.empty() ? "/" : normalized;
}

// "/a/b" gives "/a", and "/a" gives "/". The root is its own parent, so a loop that climbs must
// stop at "/" itself.
std::string ParentOf(const std::string& normalized) {
  const std::size_t slash = normalized.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : normalized.substr(0, slash);
}

// Whether `path` is a direct entry of `folder` (the root is nobody's entry).
bool IsEntryOf(const std::string& path, const std::string& folder) { return path != "/" && ParentOf(path) == folder; }

}  // namespace

PowerCutFileSystem::PowerCutFileSystem(std::uint64_t capacity) : capacity_(capacity) {}

PowerCutFileSystem::~PowerCutFileSystem() {
  // A test that forgot to switch back must not leave a dangling backend behind.
  if (&platform::CurrentFileBackend() == this) platform::SetFileBackend(nullptr);
  // Their `File` objects would call into a destroyed disk when they close.
  if (!handles_.empty()) ADD_FAILURE() << handles_.size() << " file(s) still open on the power-cut disk";
}

void PowerCutFileSystem::PowerCut() {
  std::lock_guard lock(mutex_);
  // The numbers stay in the table without a node: calls on them get EIO from FindHandle, and Close
  // still works.
  for (auto& [number, handle] : handles_) handle.node = nullptr;
  // Sorted order puts a folder before everything under it.
  std::set<std::string> kept;
  for (const std::string& folder : durable_folders_) {
    // A synced folder is lost all the same when its parent was not: with "/a/b" durable but "/a"
    // not, "/a/b" goes, and the files in it go below.
    if (folder == "/" || kept.count(ParentOf(folder)) != 0) kept.insert(folder);
  }
  durable_folders_ = kept;
  std::erase_if(durable_files_, [&](const auto& entry) { return kept.count(ParentOf(entry.first)) == 0; });
  folders_ = durable_folders_;
  files_ = durable_files_;
  // Bytes written since a file's last sync vanish here, even where its name survived. Modification
  // times are not rolled back.
  for (auto& [path, node] : files_) node->current = node->durable;
}

// Seeds a file as if it had been synced long ago. The folders above it are made durable as well,
// because PowerCut and DurablyReachable demand the whole chain up to the root. The capacity is not
// checked.
void PowerCutFileSystem::WriteDurable(const std::string& path, const std::string& bytes) {
  const std::string p = Normalize(path);
  std::lock_guard lock(mutex_);
  if (p.empty() || folders_.count(p) != 0) {
    ADD_FAILURE() << "cannot seed a file at " << path;
    return;
  }
  for (std::string folder = ParentOf(p); folder != "/"; folder = ParentOf(folder)) {
    folders_.insert(folder);
    durable_folders_.insert(folder);
  }
  // A fresh node, so handles open on a file replaced here keep the old bytes.
  auto node = std::make_shared<Node>();
  node->current = bytes;
  node->durable = bytes;
  node->modified_ns = now_ns_;
  Touch(ParentOf(p));
  files_[p] = node;
  durable_files_[p] = node;
}

std::optional<std::string> PowerCutFileSystem::ReadCurrent(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = files_.find(Normalize(path));
  if (it == files_.end()) return std::nullopt;
  return it->second->current;
}

std::optional<std::string> PowerCutFileSystem::ReadDurable(const std::string& path) const {
  const std::string p = Normalize(path);
  std::lock_guard lock(mutex_);
  const auto it = durable_files_.find(p);
  // The name alone is not enough: a durable entry in a folder that a cut would lose is reported as
  // absent.
  if (it == durable_files_.end() || !DurablyReachable(p)) return std::nullopt;
  return it->second->durable;
}

std::vector<std::string> PowerCutFileSystem::ListCurrent(const std::string& folder) const {
  const std::string f = Normalize(folder);
  std::lock_guard lock(mutex_);
  return Entries(f);
}

void PowerCutFileSystem::SetTime(std::int64_t ns) {
  std::lock_guard lock(mutex_);
  now_ns_ = ns;
}

void PowerCutFileSystem::SetCallHook(std::function<void(const char* call)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::error_code PowerCutFileSystem::Dead() { return std::error_code(EIO, std::system_category()); }

bool PowerCutFileSystem::Hook(const char* call) const {
  std::function<void(const char*)> hook;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock but called outside it, so a hook may use this disk, even call PowerCut
    // or SetCallHook, without deadlock. A backend call made from the hook runs the hook again.
    hook = hook_;
  }
  if (hook) hook(call);
  // Read after the hook, so a hook that freezes the disk stops the very call it was told about.
  return frozen_.load();
}

// Call with `mutex_` held and use `node` only while it is: Close or PowerCut may drop the last
// reference. An unknown number gives EBADF and one from before a power cut EIO; `node` is set only
// on success.
std::error_code PowerCutFileSystem::FindHandle(int handle, bool write, Node*& node) {
  const auto it = handles_.find(handle);
  if (it == handles_.end()) return ErrnoCode(EBADF);
  if (it->second.node == nullptr) return ErrnoCode(EIO);
  if (write && !it->second.writable) return ErrnoCode(EBADF);
  node = it->second.node.get();
  return {};
}

std::uint64_t PowerCutFileSystem::UsedBytes() const {
  std::set<const Node*> counted;
  std::uint64_t used = 0;
  auto count = [&](const NodePtr& node) {
    // A node is counted once however many handles it has. Handles are included because an unlinked
    // file keeps its space until it is closed. Durable copies take none.
    if (node != nullptr && counted.insert(node.get()).second) used += node->current.size();
  };
  for (const auto& [path, node] : files_) count(node);
  for (const auto& [number, handle] : handles_) count(handle.node);
  return used;
}

// Growth is all or nothing, unlike WriteAt, which stores what fits. On ENOSPC the file stays as it
// was.
std::error_code PowerCutFileSystem::Resize(Node& node, std::uint64_t size) {
  const std::uint64_t now = node.current.size();
  if (size > now) {
    const std::uint64_t used = UsedBytes();
    // Usage can exceed the capacity, since WriteDurable does not check it, and the bare unsigned
    // difference would then wrap to a huge number.
    const std::uint64_t free = used < capacity_ ? capacity_ - used : 0;
    if (size - now > free) return ErrnoCode(ENOSPC);
  }
  node.current.resize(static_cast<std::size_t>(size), '\0');
  return {};
}

std::error_code PowerCutFileSystem::CheckParent(const std::string& path) const {
  const std::string parent = ParentOf(path);
  if (folders_.count(parent) != 0) return {};
  // A parent that is a file gives ENOTDIR, one that does not exist ENOENT.
  return ErrnoCode(files_.count(parent) != 0 ? ENOTDIR : ENOENT);
}

std::vector<std::string> PowerCutFileSystem::Entries(const std::string& normalized_folder) const {
  std::vector<std::string> names;
  // Cuts the folder and its slash off each path: for "/a" it is 3, so "/a/b" gives "b". The root
  // already ends in its slash, hence 1.
  const std::size_t skip = normalized_folder == "/" ? 1 : normalized_folder.size() + 1;
  for (const auto& [path, node] : files_) {
    if (IsEntryOf(path, normalized_folder)) names.push_back(path.substr(skip));
  }
  for (const std::string& path : folders_) {
    if (IsEntryOf(path, normalized_folder)) names.push_back(path.substr(skip));
  }
  // Files and folders were gathered one after the other; sorting gives one order for both.
  std::sort(names.begin(), names.end());
  return names;
}

// Checks only the folders above `path`, up to and including the root; whether the name itself is
// durable is for the caller to look up.
bool PowerCutFileSystem::DurablyReachable(const std::string& path) const {
  for (std::string folder = ParentOf(path);; folder = ParentOf(folder)) {
    if (durable_folders_.count(folder) == 0) return false;
    if (folder == "/") return true;
  }
}

std::error_code PowerCutFileSystem::Open(const std::string& path, platform::FileAccess access,
                                         platform::Disposition disposition, platform::FileFlags flags,
                                         platform::OpenedFile& opened) {
  (void)flags;
  if (Hook("Open")) return Dead();
  const std::string p = Normalize(path);
  std::lock_guard lock(mutex_);
  if (p.empty()) return ErrnoCode(ENOENT);
  if (folders_.count(p) != 0) return ErrnoCode(EISDIR);
  if (const std::error_code error = CheckParent(p)) return error;
  auto it = files_.find(p);
  const bool exists = it != files_.end();
  if (!exists && disposition == platform::Disposition::kOpenExisting) return ErrnoCode(ENOENT);
  if (exists && disposition == platform::Disposition::kCreateNew) return ErrnoCode(EEXIST);
  if (!exists) {
    // The name enters only the present state, so a power cut loses the file until its folder is
    // synced, even if its bytes were.
    it = files_.emplace(p, std::make_shared<Node>()).first;
    it->second->modified_ns = now_ns_;
    Touch(ParentOf(p));
  }
  if (exists && disposition == platform::Disposition::kCreateAlways) {
    // Emptied in place, on the same node: other open handles see the file shrink, while the
    // durable bytes stay until the next sync.
    it->second->current.clear();
    it->second->modified_ns = now_ns_;
  }
  // Numbers count up and are not handed out again, so a handle kept past its Close cannot reach
  // another file.
  opened.handle = next_handle_++;
  opened.stream = false;
  // The handle shares the node, which keeps the bytes alive after Unlink or a replacing Rename.
  handles_[opened.handle] = Handle{it->second, access == platform::FileAccess::kReadWrite};
  return {};
}

// Works on a frozen disk too, as the destructor fails the test for each handle left over. An
// unknown number is ignored.
void PowerCutFileSystem::Close(int handle) {
  (void)Hook("Close");
  std::lock_guard lock(mutex_);
  handles_.erase(handle);
}

FileResult PowerCutFileSystem::ReadAt(int handle, void* buffer, std::size_t n, std::int64_t offset) {
  if (Hook("ReadAt")) return {0, Dead()};
  std::lock_guard lock(mutex_);
  Node* node = nullptr;
  if (const std::error_code error = FindHandle(handle, false, node)) return FileResult{0, error};
  if (offset < 0) return FileResult{0, ErrnoCode(EINVAL)};
  const std::uint64_t size = node->current.size();
  // Reading at or past the end yields zero bytes, not an error.
  if (static_cast<std::uint64_t>(offset) >= size) return FileResult{0, {}};
  // A read across the end is cut short: 5 bytes asked at offset 8 of a 10-byte file give 2.
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(n, size - offset));
  std::memcpy(buffer, node->current.data() + offset, count);
  return FileResult{static_cast<std::int64_t>(count), {}};
}

FileResult PowerCutFileSystem::WriteAt(int handle, const void* buffer, std::size_t n, std::int64_t offset) {
  if (Hook("WriteAt")) return {0, Dead()};
  std::lock_guard lock(mutex_);
  Node* node = nullptr;
  if (const std::error_code error = FindHandle(handle, true, node)) return FileResult{0, error};
  if (offset < 0) return FileResult{0, ErrnoCode(EINVAL)};
  // Compared with the room left below the maximum, since adding first could overflow.
  if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - offset)) {
    return FileResult{0, ErrnoCode(EFBIG)};
  }
  const std::uint64_t at = static_cast<std::uint64_t>(offset);
  const std::uint64_t size = node->current.size();
  std::uint64_t count = n;
  if (at + count > size) {
    // As a full disk does: take what fits, refuse when nothing does.
    const std::uint64_t used = UsedBytes();
    // The furthest end this file can reach. With size 10, 90 bytes used and capacity 100 it is 20:
    // a write of 15 at 12 is cut to 8, and one at 20 gets ENOSPC. A gap before `at` takes space
    // too.
    const std::uint64_t limit = size + (used < capacity_ ? capacity_ - used : 0);
    if (at >= limit) return FileResult{0, ErrnoCode(ENOSPC)};
    count = std::min(count, limit - at);
    node->current.resize(static_cast<std::size_t>(std::max(size, at + count)), '\0');
  }
  std::memcpy(node->current.data() + at, buffer, static_cast<std::size_t>(count));
  if (count > 0) node->modified_ns = now_ns_;
  return FileResult{static_cast<std::int64_t>(count), {}};
}

FileResult PowerCutFileSystem::Size(int handle) {
  if (Hook("Size")) return {0, Dead()};
  std::lock_guard lock(mutex_);
  Node* node = nullptr;
  if (const std::error_code error = FindHandle(handle, false, node)) return FileResult{0, error};
  return FileResult{static_cast<std::int64_t>(node->current.size()), {}};
}

std::error_code PowerCutFileSystem::Truncate(int handle, std::int64_t size) {
  if (Hook("Truncate")) return Dead();
  std::lock_guard lock(mutex_);
  Node* node = nullptr;
  if (const std::error_code error = FindHandle(handle, true, node)) return error;
  if (size < 0) return ErrnoCode(EINVAL);
  // Growing can run out of space; size and time then both stay unchanged.
  const std::error_code error = Resize(*node, static_cast<std::uint64_t>(size));
  if (!error) node->modified_ns = now_ns_;
  return error;
}

std::error_code PowerCutFileSystem::Allocate(int handle, std::int64_t offset, std::int64_t length) {
  if (Hook("Allocate")) return Dead();
  std::lock_guard lock(mutex_);
  Node* node = nullptr;
  if (const std::error_code error = FindHandle(handle, true, node)) return error;
  if (offset < 0 || length <= 0) return ErrnoCode(EINVAL);
  // Tested before the sum on the next line, which would overflow a signed type.
  if (offset > std::numeric_limits<std::int64_t>::max() - length) return ErrnoCode(EFBIG);
  const std::uint64_t end = static_cast<std::uint64_t>(offset + length);
  // A range already inside the file needs nothing, so this call never shrinks a file or changes
  // its time.
  if (end <= node->current.size()) return {};
  const std::error_code error = Resize(*node, end);
  if (!error) node->modified_ns = now_ns_;
  return error;
}

// The whole content is copied, so `durable` is a snapshot of one moment, never a mix of old and
// new writes. A read-only handle will do. The file's name is not covered.
std::error_code PowerCutFileSystem::DataSync(int handle) {
  if (Hook("DataSync")) return Dead();
  std::lock_guard lock(mutex_);
  Node* node = nullptr;
  if (const std::error_code error = FindHandle(handle, false, node)) return error;
  node->durable = node->current;
  return {};
}

// Has the same effect as DataSync, because modification times have no durable form here.
std::error_code PowerCutFileSystem::Sync(int handle) {
  if (Hook("Sync")) return Dead();
  std::lock_guard lock(mutex_);
  Node* node = nullptr;
  if (const std::error_code error = FindHandle(handle, false, node)) return error;
  node->durable = node->current;
  return {};
}

// Covers only the direct entries of the folder: not the bytes of its files, not deeper names, and
// not the folder's own name, which needs a sync of its parent.
std::error_code PowerCutFileSystem::SyncDirectory(const std::string& path) {
  if (Hook("SyncDirectory")) return Dead();
  const std::string folder = Normalize(path);
  std::lock_guard lock(mutex_);
  if (files_.count(folder) != 0) return ErrnoCode(ENOTDIR);
  if (folder.empty() || folders_.count(folder) == 0) return ErrnoCode(ENOENT);
  // Entries gone or replaced since the last sync lose their durable form.
  std::erase_if(durable_files_, [&](const auto& entry) {
    if (!IsEntryOf(entry.first, folder)) return false;
    const auto now = files_.find(entry.first);
    // Nodes are compared as well as names: after a rename over "x" the name is still there but
    // leads to another file.
    return now == files_.end() || now->second != entry.second;
  });
  for (const auto& current : files_) {
    if (!IsEntryOf(current.first, folder)) continue;
    // A file renamed here loses its old durable name with this sync.
    std::erase_if(durable_files_,
                  [&](const auto& entry) { return entry.second == current.second && entry.first != current.first; });
    // After "/a/x.tmp" is renamed to "/a/x", a sync of "/a" leaves "x" durable with the new node
    // and "x.tmp" gone. Both maps share the node, so a later DataSync through a handle reaches the
    // durable file directly.
    durable_files_[current.first] = current.second;
  }
  std::erase_if(durable_folders_, [&](const std::string& f) { return IsEntryOf(f, folder) && folders_.count(f) == 0; });
  for (const std::string& f : folders_) {
    if (IsEntryOf(f, folder)) durable_folders_.insert(f);
  }
  return {};
}

// Moves the name in the present state only. Until the folder is synced, a power cut brings back
// the old name and whatever durable file the target had.
std::error_code PowerCutFileSystem::Rename(const std::string& from, const std::string& to) {
  if (Hook("Rename")) return Dead();
  const std::string source = Normalize(from);
  const std::string target = Normalize(to);
  std::lock_guard lock(mutex_);
  // Paths are stored in full, so moving a folder would mean rewriting the key of everything below
  // it; it is refused instead.
  if (folders_.count(source) != 0) return ErrnoCode(ENOTSUP);
  const auto it = files_.find(source);
  if (it == files_.end()) return ErrnoCode(ENOENT);
  if (const std::error_code error = CheckParent(target)) return error;
  if (folders_.count(target) != 0) return ErrnoCode(EISDIR);
  if (source == target) return {};
  // Taken before the erase, which invalidates `it` and could destroy the node.
  NodePtr node = it->second;
  files_.erase(it);
  files_[target] = std::move(node);
  Touch(ParentOf(source));
  Touch(ParentOf(target));
  return {};
}

std::error_code PowerCutFileSystem::Unlink(const std::string& path) {
  if (Hook("Unlink")) return Dead();
  const std::string p = Normalize(path);
  std::lock_guard lock(mutex_);
  if (folders_.count(p) != 0) return ErrnoCode(EISDIR);
  // Only the present name goes: the durable one lasts until the folder is synced, and open handles
  // keep using the node.
  if (files_.erase(p) == 0) return ErrnoCode(ENOENT);
  Touch(ParentOf(p));
  return {};
}

std::error_code PowerCutFileSystem::MakeDirectory(const std::string& path) {
  if (Hook("MakeDirectory")) return Dead();
  const std::string p = Normalize(path);
  std::lock_guard lock(mutex_);
  if (p.empty()) return ErrnoCode(ENOENT);
  if (folders_.count(p) != 0 || files_.count(p) != 0) return ErrnoCode(EEXIST);
  // Missing parents are not created. The new folder itself survives a power cut only once its
  // parent has been synced.
  if (const std::error_code error = CheckParent(p)) return error;
  folders_.insert(p);
  Touch(p);
  Touch(ParentOf(p));
  return {};
}

std::error_code PowerCutFileSystem::Stat(const std::string& path, platform::PathInfo& info) {
  if (Hook("Stat")) return Dead();
  // Cleared after the hook: a frozen disk leaves the caller's `info` untouched, while a missing
  // path leaves it reset.
  info = platform::PathInfo{};
  const std::string p = Normalize(path);
  std::lock_guard lock(mutex_);
  if (folders_.count(p) != 0) {
    info.kind = platform::PathKind::kDirectory;
    info.mode = 0755;
    const auto time = folder_times_.find(p);
    // A folder with no recorded time keeps the default of PathInfo.
    if (time != folder_times_.end()) info.modified_ns = time->second;
    return {};
  }
  const auto it = files_.find(p);
  if (it == files_.end()) return ErrnoCode(ENOENT);
  info.kind = platform::PathKind::kFile;
  info.mode = 0644;
  info.size = static_cast<std::int64_t>(it->second->current.size());
  info.modified_ns = it->second->modified_ns;
  return {};
}

std::error_code PowerCutFileSystem::ListDirectory(const std::string& path, std::vector<std::string>& names) {
  // Cleared even before the hook, so the list is empty after any failure.
  names.clear();
  if (Hook("ListDirectory")) return Dead();
  const std::string p = Normalize(path);
  std::lock_guard lock(mutex_);
  if (files_.count(p) != 0) return ErrnoCode(ENOTDIR);
  if (p.empty() || folders_.count(p) == 0) return ErrnoCode(ENOENT);
  names = Entries(p);
  return {};
}

std::error_code PowerCutFileSystem::QueryVolume(const std::string& path, platform::VolumeInfo& info) {
  if (Hook("QueryVolume")) return Dead();
  info = platform::VolumeInfo{};
  const std::string p = Normalize(path);
  std::lock_guard lock(mutex_);
  // The path must exist now, but the figures are for the whole disk and do not depend on which
  // path was asked.
  if (folders_.count(p) == 0 && files_.count(p) == 0) return ErrnoCode(ENOENT);
  info.type = 0xEF53;  // ext4
  info.supports_sparse_files = true;
  const std::uint64_t used = UsedBytes();
  info.free_bytes = used < capacity_ ? capacity_ - used : 0;
  return {};
}

// Remembers the backend in use so that scopes can nest, provided they end in reverse order.
// `backend` must outlive this object.
ScopedFileBackend::ScopedFileBackend(platform::FileBackend& backend) : previous_(&platform::CurrentFileBackend()) {
  platform::SetFileBackend(&backend);
}

ScopedFileBackend::~ScopedFileBackend() { platform::SetFileBackend(previous_); }

}  // namespace test_support
