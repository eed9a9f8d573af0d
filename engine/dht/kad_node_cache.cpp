// SPDX-License-Identifier: MIT
#include "engine/dht/kad_node_cache.hpp"

#include <memory>
#include <vector>

#include "engine/base/bencode.hpp"
#include "engine/base/path_helpers.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file.hpp"
#include "platform/file_backend.hpp"
#include "platform/file_system.hpp"

namespace engine::dht {
namespace {

// Turns the node's own id and contact table into a small bencoded file and back, reporting
// failures as std::error_code values of a category of its own. Saving takes an image from
// BuildNodeCacheImage and passes it to WriteNodeCacheFile; loading goes through ReadNodeCacheFile,
// which bounds the size and then hands the bytes to ParseNodeCacheImage. Both reading functions
// fill the caller's content only as their last step, so any earlier return leaves it alone. The
// functions share no state apart from the one category object.
class NodeCacheCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "node cache"; }
  std::string message(int value) const override {
    switch (static_cast<NodeCacheError>(value)) {
      case NodeCacheError::kNone:
        return "no error";
      case NodeCacheError::kMissing:
        return "node cache file cannot be opened";
      case NodeCacheError::kEmpty:
        return "node cache file is empty";
      case NodeCacheError::kTooLarge:
        return "node cache file is larger than 3 MiB";
      case NodeCacheError::kUnreadable:
        return "node cache file cannot be read whole";
      case NodeCacheError::kNotDictionary:
        return "node cache file is not a bencoded dictionary";
      case NodeCacheError::kBadId:
        return "node cache file has no 20-byte id";
      case NodeCacheError::kNoFolder:
        return "node cache folder cannot be made";
    }
    return "unknown node cache error";
  }
};

}  // namespace

// Error codes compare their categories by address, so all of them must refer to this single static
// object.
const std::error_category& NodeCacheCategory() {
  static const NodeCacheCategoryImpl category;
  return category;
}

// Together with the is_error_code_enum specialization, this lets the functions below return a bare
// NodeCacheError. kNone becomes value 0, which tests as no error.
std::error_code make_error_code(NodeCacheError e) { return {static_cast<int>(e), NodeCacheCategory()}; }

std::string BuildNodeCacheImage(const KadId& own_id, std::string_view compact_nodes) {
  // Integer division drops a trailing partial contact: 60 bytes give 60 / 26 * 26 = 52, so two
  // contacts are written and the length prefix reads 52.
  const std::size_t whole = compact_nodes.size() / kCompactNodeBytes * kCompactNodeBytes;
  const std::string length = std::to_string(whole);
  std::string image;
  image.reserve(whole + 2048);
  // Bencode wants dictionary keys in sorted order, so "id" has to be written before "table".
  image += "d2:id20:";
  const auto id = own_id.Bytes();
  image.append(reinterpret_cast<const char*>(id.data()), id.size());
  image += "5:table";
  image += length;
  image += ':';
  image.append(compact_nodes.data(), whole);
  image += 'e';
  return image;
}

std::error_code ParseNodeCacheImage(const void* bytes, std::int64_t length, NodeCacheContent& out) {
  if (bytes == nullptr || length < 1) return NodeCacheError::kEmpty;
  std::unique_ptr<engine::base::QElement> root = engine::base::BencodeParse(bytes, length);
  if (root == nullptr || root->GetType() != engine::base::kBencodeDictionary) return NodeCacheError::kNotDictionary;
  const engine::base::QElement* id = root->FindValue("id", 2);
  // A leaf can hold an integer as well as a string, so HasInteger is ruled out before the byte
  // length is trusted to describe an id.
  if (id == nullptr || id->GetType() != engine::base::kBencodeLeaf || id->HasInteger() ||
      id->GetBytesLength() != static_cast<std::int64_t>(kKadIdBytes)) {
    return NodeCacheError::kBadId;
  }
  // Filled locally and moved to the caller at the end, after the checks that can fail.
  NodeCacheContent content;
  content.own_id = KadId::FromBytes(id->GetBytes());
  // A table that is not a plain string holds no contacts; the id alone still counts.
  const engine::base::QElement* table = root->FindValue("table", 5);
  if (table != nullptr && table->GetType() == engine::base::kBencodeLeaf && !table->HasInteger()) {
    // Rounds down to whole contacts: a 79-byte table gives n = 3 and keeps 78 bytes.
    const auto n = static_cast<std::size_t>(table->GetBytesLength()) / kCompactNodeBytes;
    content.table.assign(table->GetBytes(), n * kCompactNodeBytes);
  }
  out = std::move(content);
  return {};
}

std::error_code ReadNodeCacheFile(const std::string& path, NodeCacheContent& out) {
  platform::File file;
  // Open yields an error value, so a true result here means failure.
  if (file.Open(path, platform::FileAccess::kRead, platform::Disposition::kOpenExisting,
                platform::FileFlags::kSequentialScan)) {
    return NodeCacheError::kMissing;
  }
  const platform::FileResult size = file.Size();
  if (!size) return NodeCacheError::kUnreadable;
  if (size.value < 1) return NodeCacheError::kEmpty;
  // Checked before the buffer is allocated, so the file's size cannot demand more than
  // kNodeCacheMaxBytes of memory.
  if (size.value > kNodeCacheMaxBytes) return NodeCacheError::kTooLarge;
  std::string bytes(static_cast<std::size_t>(size.value), '\0');
  const platform::FileResult read = file.ReadAt(bytes.data(), bytes.size(), 0);
  if (!read || read.value != size.value) return NodeCacheError::kUnreadable;
  return ParseNodeCacheImage(bytes.data(), static_cast<std::int64_t>(bytes.size()), out);
}

std::error_code WriteNodeCacheFile(const std::string& path, std::string_view image) {
  // Folders made here must reach the disk too, or a power cut after the first save loses the file
  // with them: the folder that receives a new folder is synced.
  std::vector<std::string> made;
  // Starting at position 1 skips a leading slash. For "/a/b/f" the folders tested are "/a" and
  // "/a/b"; the file name itself is never tested. The list must be taken before
  // CreateDirectoryPath runs, since afterwards nothing would show as missing.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (platform::GetPathKind(folder) == platform::PathKind::kMissing) made.push_back(folder);
  }
  if (!engine::base::CreateDirectoryPath(path, false)) return NodeCacheError::kNoFolder;
  for (const std::string& folder : made) {
    // Syncs the parent, which holds the new folder's entry: "/a/b" syncs "/a", and "/a", whose
    // only slash is at 0, syncs "/". The list runs from the outermost folder inwards.
    const std::size_t slash = folder.rfind('/');
    if (std::error_code error =
            platform::CurrentFileBackend().SyncDirectory(slash == 0 ? "/" : folder.substr(0, slash)))
      return error;
  }
  return platform::WriteFileAtomically(path, image.data(), static_cast<std::int64_t>(image.size()));
}

std::string NodeCachePath(std::string_view data_home) {
  std::string path(data_home);
  // "/home/u" and "/home/u/" give the same path; an empty data_home gives one starting at the
  // root.
  if (path.empty() || path.back() != '/') path += '/';
  path += "ORLE/Tolvane/";
  path += kNodeCacheFileName;
  return path;
}

}  // namespace engine::dht
