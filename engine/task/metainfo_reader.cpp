// SPDX-License-Identifier: MIT
#include "engine/task/metainfo_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <set>

#include "engine/base/bencode.hpp"
#include "engine/base/sha1.hpp"

namespace engine::task {

using engine::base::kBencodeDictionary;
using engine::base::kBencodeLeaf;
using engine::base::kBencodeList;
using engine::base::QElement;
using engine::base::QStr;
using engine::base::QStrList;

namespace {

// The walking calls of the element tree are not const (a container keeps a cursor); reading a
// value changes nothing the caller can see.
QElement* Find(const QElement* dictionary, const char* key) {
  // A null dictionary gives null, as a missing key does, so callers can pass on the result of an
  // earlier lookup unchecked.
  return dictionary != nullptr ? const_cast<QElement*>(dictionary)->FindValue(key, 0) : nullptr;
}

bool IsContainer(const QElement* e) {
  return e != nullptr && (e->GetType() == kBencodeList || e->GetType() == kBencodeDictionary);
}

// A byte-string value: a leaf that carries no integer (a key carrying its integer is an integer).
bool IsBytesLeaf(const QElement* e) { return e != nullptr && e->GetType() == kBencodeLeaf && !e->HasInteger(); }

// Leaves the value untouched on failure, so callers set their default before the call.
bool ReadInteger(const QElement* e, std::int64_t* value) {
  if (e == nullptr || e->GetType() != kBencodeLeaf || !e->HasInteger()) return false;
  *value = e->GetInteger();
  return true;
}

// The view owns nothing and is usable only while the element's bytes exist. A negative length
// counts as empty instead of turning into a huge unsigned size.
std::string_view RawBytes(const QElement* e) {
  return {e->GetBytes(), static_cast<std::size_t>(std::max<std::int64_t>(e->GetBytesLength(), 0))};
}

// A text value converted from the tree's code page; the raw bytes when the conversion gave
// nothing (a text that is not valid in its declared code page, or one that begins with NUL), so
// that a file never loses its name.
std::string LeafText(const QElement* e) {
  const QStr text = e->GetText();
  if (!text.IsEmpty()) return std::string(text.View());
  return std::string(RawBytes(e));
}

QStr TextOf(const QElement* e) {
  if (!IsBytesLeaf(e)) return QStr();
  return e->GetText();
}

// Folds only the ASCII letters, so the result does not depend on the locale.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns true when a "Name" leaf ended the walk.
bool WalkAnnounceList(QElement* element, QStrList* trackers, std::int32_t* count) {
  for (std::int64_t i = 0; i < element->GetCount(); ++i) {
    QElement* child = element->GetChild(i);
    if (child == nullptr) continue;
    if (IsContainer(child)) {
      // A true result passes up through each nesting level, so one "Name" leaf ends the whole walk
      // and not just the inner list.
      if (WalkAnnounceList(child, trackers, count)) return true;
      continue;
    }
    if (child->GetType() != kBencodeLeaf) continue;
    const QStr text = child->GetText();
    if (text.IsEmpty()) continue;
    // Both words are matched exactly, case included. "Tracker" is passed over and the walk goes
    // on, while "Name" stops it; the trackers added before that stay in the list.
    if (text.View() == "Tracker") continue;
    if (text.View() == "Name") return true;
    const QStr url = TrimAnnounceUrl(text.GetText(), text.Length());
    trackers->Add(url.GetText(), url.Length());
    // Counts the calls to Add, including one whose trimmed text came out empty.
    ++*count;
  }
  return false;
}

// Only digits, at most 18 of them (so the value fits 64 bits).
bool ParseDecimal(std::string_view text, std::int64_t* value) {
  // The longest accepted number, eighteen nines, is below the 64-bit limit of about 9.2e18, so the
  // loop needs no overflow check. The caller's value is written only after the whole text has
  // passed.
  if (text.empty() || text.size() > 18) return false;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

}  // namespace

const char* MetainfoErrorText(MetainfoError error) {
  // There is no default case, so a compiler can warn when a new error has no text. The return
  // after the switch serves values outside the enum.
  switch (error) {
    case MetainfoError::kNone:
      return "no error";
    case MetainfoError::kNotDictionary:
      return "the metainfo or its info dictionary is missing or not a dictionary";
    case MetainfoError::kBadDictionary:
      return "a dictionary has a malformed or duplicate key";
    case MetainfoError::kBadName:
      return "the torrent's name is not a usable text";
    case MetainfoError::kBadPieceLength:
      return "the piece length is missing, not positive or too large";
    case MetainfoError::kPieceLengthNotBlocks:
      return "the piece length is not a multiple of 16384 bytes";
    case MetainfoError::kBadPieceHashes:
      return "the piece hashes are missing or not a multiple of 20 bytes";
    case MetainfoError::kBadLength:
      return "a file length is missing, negative or too large";
    case MetainfoError::kBadFileList:
      return "the file list is missing, empty or not a list";
    case MetainfoError::kBadFileEntry:
      return "a file entry is malformed";
    case MetainfoError::kUnsafePath:
      return "a file path would leave the save folder";
    case MetainfoError::kDuplicatePath:
      return "two files have the same path";
    case MetainfoError::kEmptyTorrent:
      return "the torrent holds no data";
    case MetainfoError::kPieceCountMismatch:
      return "the number of piece hashes does not fit the total length";
    case MetainfoError::kBadDescriptor:
      return "the info-hash descriptor is malformed";
  }
  return "unknown metainfo error";
}

// The result 0 means an unknown name. ReadMetainfo then leaves the tree's code page as it is.
std::int32_t EncodingCodePage(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::int32_t>, 4> kTable{{
      {"GBK", 936},
      {"BIG5", 950},
      {"KOR", 949},
      {"Shift-JIS", 932},
  }};
  for (const auto& [text, code_page] : kTable) {
    if (EqualsNoCase(name, text)) return code_page;
  }
  return 0;
}

// Cuts everything before the first h or u of either case, then the bars at the end: "|hx||"
// becomes "hx". The scheme itself is not checked. A negative length means the text ends at its
// NUL.
QStr TrimAnnounceUrl(const char* text, std::int64_t length) {
  QStr out;
  if (text == nullptr) return out;
  const std::int64_t n = length < 0 ? static_cast<std::int64_t>(std::strlen(text)) : length;
  std::int64_t begin = 0;
  while (begin < n && text[begin] != 'h' && text[begin] != 'H' && text[begin] != 'u' && text[begin] != 'U') ++begin;
  if (begin >= n) return out;
  std::int64_t end = n;
  while (end > begin && text[end - 1] == '|') --end;
  // A single remaining character is treated as no address, and the result is empty.
  if (end - begin < 2) return out;
  out.AssignBytes(text + begin, end - begin);
  return out;
}

QStr InfoHashHexText(const std::uint8_t* hash) {
  static const char kHex[] = "0123456789abcdef";
  // Holds 40 digits and no closing NUL, so the length has to be passed along. The high half of a
  // byte comes first: 0xA5 gives "a5".
  char text[2 * kInfoHashSize];
  for (int i = 0; i < kInfoHashSize; ++i) {
    text[2 * i] = kHex[hash[i] >> 4];
    text[2 * i + 1] = kHex[hash[i] & 15];
  }
  return QStr::InitBytes(text, sizeof(text));
}

bool DecodeInfoHashHex(std::string_view hex, std::uint8_t* hash) {
  if (hex.size() != 2 * kInfoHashSize) return false;
  // Decoding goes to a local copy first, so a bad digit late in the text leaves the caller's hash
  // unchanged. For example, "a5" gives 10 * 16 + 5 = 165.
  std::uint8_t bytes[kInfoHashSize];
  for (int i = 0; i < kInfoHashSize; ++i) {
    const int high = HexValue(hex[2 * i]);
    const int low = HexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  std::memcpy(hash, bytes, sizeof(bytes));
  return true;
}

// Hashes the dictionary's encoded source bytes and does not encode the tree again, so unknown keys
// and the original key order count too. An element without source bytes has no info-hash.
bool ComputeInfoHash(const QElement* info, std::uint8_t* hash) {
  if (info == nullptr || info->GetSource() == nullptr || info->GetEncodedLength() < 1) return false;
  engine::base::SHA1Context context;
  return engine::base::SHA1Reset(&context) == engine::base::shaSuccess &&
         engine::base::SHA1Input(&context, info->GetSource(), info->GetEncodedLength()) == engine::base::shaSuccess &&
         engine::base::SHA1Result(&context, hash) == engine::base::shaSuccess;
}

std::int32_t ReadAnnounceList(QElement* element, QStrList* trackers) {
  std::int32_t count = 0;
  if (!IsContainer(element) || trackers == nullptr) return 0;
  WalkAnnounceList(element, trackers, &count);
  return count;
}

// Walks the children as alternating keys and values and refuses a repeated key, so a later lookup
// cannot depend on which of two equal keys it meets. Keys are compared as raw bytes, before any
// code page applies.
bool HasWellFormedKeys(const QElement* dictionary) {
  if (dictionary == nullptr || dictionary->GetType() != kBencodeDictionary) return false;
  std::set<std::string_view> keys;
  const std::int64_t count = dictionary->GetCount();
  for (std::int64_t i = 0; i < count;) {
    const QElement* key = dictionary->GetChild(i);
    if (key == nullptr || key->GetType() != kBencodeLeaf) return false;
    if (!keys.insert(RawBytes(key)).second) return false;
    // A key carrying its integer is a whole entry; any other key needs the child after it.
    if (key->HasInteger()) {
      // With a key, its value and then a key carrying its integer, the index goes 0, 2, 3 and ends
      // exactly at the count.
      i += 1;
    } else {
      if (i + 1 >= count) return false;
      i += 2;
    }
  }
  return true;
}

// The code page is deliberately not reset: ReadMetainfo clears the fields first and then still
// honours a code page that the caller has set.
void MetainfoFields::Clear() {
  announce.Clear();
  publisher.Clear();
  publisher_url.Clear();
  comment.Clear();
  creation_date = 0;
  std::memset(info_hash, 0, sizeof(info_hash));
  info_hash_text.Clear();
  trackers.DeleteAll();
  info = nullptr;
}

// The root's keys are checked before the first lookup, and the info dictionary is handled last.
// When that one fails, the error comes back with the announce, tracker and text fields already
// filled in, but with a null info pointer and a zero hash.
MetainfoError ReadMetainfo(QElement* root, MetainfoFields* out) {
  out->Clear();
  if (root == nullptr || root->GetType() != kBencodeDictionary) return MetainfoError::kNotDictionary;
  if (!HasWellFormedKeys(root)) return MetainfoError::kBadDictionary;

  // A code page set by the caller wins, then the integer "codepage", then the name in "encoding".
  // An integer out of range leaves 0 and does not fall back to "encoding".
  if (out->code_page == 0) {
    std::int64_t code_page = 0;
    if (ReadInteger(Find(root, "codepage"), &code_page)) {
      if (code_page > 0 && code_page <= std::numeric_limits<std::int32_t>::max()) {
        out->code_page = static_cast<std::int32_t>(code_page);
      }
    } else if (const QElement* encoding = Find(root, "encoding"); IsBytesLeaf(encoding)) {
      out->code_page = EncodingCodePage(RawBytes(encoding));
    }
  }
  // Has to come before the text fields are read, because their conversion uses the tree's code
  // page.
  if (out->code_page != 0) root->SetCodePage(out->code_page);

  // The announce URL is read raw: it is an address, never converted.
  if (const QElement* announce = Find(root, "announce"); IsBytesLeaf(announce)) {
    out->announce = TrimAnnounceUrl(announce->GetBytes(), announce->GetBytesLength());
    out->announce.Trim();
  }
  // The main announce address goes in ahead of those from the announce-list.
  out->trackers.Add(out->announce.GetText(), out->announce.Length());
  if (QElement* list = Find(root, "announce-list"); IsContainer(list)) ReadAnnounceList(list, &out->trackers);

  out->comment = TextOf(Find(root, "comment"));
  out->publisher = TextOf(Find(root, "publisher"));
  out->publisher_url = TextOf(Find(root, "publisher-url"));
  std::int64_t date = 0;
  if (ReadInteger(Find(root, "creation date"), &date)) out->creation_date = date;

  QElement* info = Find(root, "info");
  if (info == nullptr || info->GetType() != kBencodeDictionary || !ComputeInfoHash(info, out->info_hash)) {
    // Clears whatever a failed hash computation may have left behind.
    std::memset(out->info_hash, 0, sizeof(out->info_hash));
    return MetainfoError::kNotDictionary;
  }
  // Set only once the hash is known, so a non-null info pointer comes with a valid info_hash. It
  // points into the caller's tree and must not be used after that tree is gone.
  out->info = info;
  out->info_hash_text = InfoHashHexText(out->info_hash);
  // The root's own entry takes precedence; the one inside the info dictionary only fills a gap.
  if (out->publisher.IsEmpty()) out->publisher = TextOf(Find(info, "publisher"));
  if (out->publisher_url.IsEmpty()) out->publisher_url = TextOf(Find(info, "publisher-url"));
  return MetainfoError::kNone;
}

// Makes one path element that cannot split into several: "a/b?" becomes "a_b_" and "../x" becomes
// ".._x". Only an empty, "." or ".." element is refused, and since replacements are underscores,
// the result cannot turn into one of these.
bool CleanPathElement(std::string_view element, std::string* out) {
  if (element.empty() || element == "." || element == "..") return false;
  out->assign(element);
  for (char& c : *out) {
    // Where char is signed, bytes of 128 and above are negative and would pass for control
    // characters, so UTF-8 names would turn into underscores.
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || c == '/' || c == '\\' || c == '?') c = '_';
  }
  return true;
}

// Compares text only and does not ask the file system. The folder must be empty or end with a
// slash. Under "/save/", "/save/Top/a" passes, while "/save/Top//a" and "/save/Top/" fail on an
// empty part. With an empty folder an absolute path fails the same way.
bool IsPathUnder(std::string_view path, std::string_view folder) {
  std::string_view rest = path;
  if (!folder.empty()) {
    if (folder.back() != '/' || path.substr(0, folder.size()) != folder) return false;
    rest = path.substr(folder.size());
  }
  if (rest.empty() || rest.find('\0') != std::string_view::npos) return false;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

MetainfoError ReadInfoDictionary(const QElement* info, std::string_view save_folder, std::string_view target_path,
                                 InfoLayout* out) {
  *out = InfoLayout{};
  // The result is for use only when kNone comes back: several errors below return after part of
  // the layout is filled.
  if (info == nullptr || info->GetType() != kBencodeDictionary) return MetainfoError::kNotDictionary;
  if (!HasWellFormedKeys(info)) return MetainfoError::kBadDictionary;

  std::string name;
  if (const QElement* name_element = Find(info, "name"); name_element != nullptr) {
    if (!IsBytesLeaf(name_element)) return MetainfoError::kBadName;
    const std::string raw = LeafText(name_element);
    // A missing or empty name is no error: a single file then gets kRecommendedName, and a file
    // list goes straight into the save folder.
    if (!raw.empty() && !CleanPathElement(raw, &name)) return MetainfoError::kBadName;
  }

  std::int64_t piece_length = 0;
  // The upper bound also has to hold before the value is narrowed to 32 bits below.
  if (!ReadInteger(Find(info, "piece length"), &piece_length) || piece_length <= 0 || piece_length > kMaxPieceLength) {
    return MetainfoError::kBadPieceLength;
  }
  if (piece_length % kMetainfoBlockBytes != 0) return MetainfoError::kPieceLengthNotBlocks;

  const QElement* pieces = Find(info, "pieces");
  if (!IsBytesLeaf(pieces)) return MetainfoError::kBadPieceHashes;
  const std::int64_t hash_bytes = pieces->GetBytesLength();
  // At least one whole hash is required: 60 bytes make three pieces, 50 bytes are an error.
  if (hash_bytes < kInfoHashSize || hash_bytes % kInfoHashSize != 0 ||
      hash_bytes / kInfoHashSize > std::numeric_limits<std::int32_t>::max()) {
    return MetainfoError::kBadPieceHashes;
  }

  out->piece_length = static_cast<std::int32_t>(piece_length);
  // Points at the hashes inside the tree without copying them, so the tree must outlive the
  // layout's use of them.
  out->hashes = pieces->GetBytes();
  out->hash_bytes = hash_bytes;
  out->piece_count = hash_bytes / kInfoHashSize;

  const std::string folder(save_folder);
  std::int64_t total = 0;
  // The presence of "length" alone selects the single-file form; a "files" entry beside it is not
  // looked at.
  if (const QElement* length = Find(info, "length"); length != nullptr) {
    std::int64_t n = 0;
    // Zero is refused here, while a file inside a list may be empty.
    if (!ReadInteger(length, &n) || n <= 0) return MetainfoError::kBadLength;
    if (name.empty()) name = kRecommendedName;
    InfoFile file;
    // A target path given by the caller replaces both folder and name and is not tied to the save
    // folder. The torrent's name still goes into the file's name field.
    file.path = target_path.empty() ? folder + name : std::string(target_path);
    if (target_path.empty() && !IsPathUnder(file.path, folder)) return MetainfoError::kUnsafePath;
    file.name = name;
    file.length = n;
    out->files.push_back(std::move(file));
    total = n;
  } else {
    const QElement* files = Find(info, "files");
    if (files == nullptr || files->GetType() != kBencodeList || files->GetCount() == 0) {
      return MetainfoError::kBadFileList;
    }
    // Where the torrent's own folder lies. A save folder that already ends with that folder is
    // used as it is, so the files do not land in a second folder of the same name. The compare is
    // exact: on a case-sensitive file system a folder that differs in case is another folder.
    std::string prefix = folder;
    if (!name.empty()) {
      const std::string tail = name + "/";
      // A whole last folder: "/save/XTop/" does not end with the folder "Top".
      const bool ends_with_name = folder.size() > tail.size() && folder[folder.size() - tail.size() - 1] == '/' &&
                                  folder.compare(folder.size() - tail.size(), tail.size(), tail) == 0;
      // With the name "Top", the folder "/save/" gives the prefix "/save/Top/". The folder
      // "/save/Top/" is 10 characters long, the tail "Top/" is 4 and the character at index 5 is a
      // slash, so it stays as it is.
      if (!ends_with_name) prefix += tail;
    }
    // Holds the final file paths after cleaning, so "a?b" and "a_b" in one folder count as the
    // same path. Directories are not entered.
    std::set<std::string> seen;
    for (std::int64_t i = 0; i < files->GetCount(); ++i) {
      const QElement* entry = files->GetChild(i);
      if (entry == nullptr || entry->GetType() != kBencodeDictionary || entry->GetCount() == 0) {
        return MetainfoError::kBadFileEntry;
      }
      if (!HasWellFormedKeys(entry)) return MetainfoError::kBadDictionary;
      std::int64_t n = 0;
      if (!ReadInteger(Find(entry, "length"), &n) || n < 0) return MetainfoError::kBadLength;
      const QElement* path = Find(entry, "path");
      if (path == nullptr || path->GetType() != kBencodeList || path->GetCount() == 0) {
        return MetainfoError::kBadFileEntry;
      }
      std::string joined;
      bool directory = false;
      const std::int64_t parts = path->GetCount();
      for (std::int64_t j = 0; j < parts; ++j) {
        const QElement* part = path->GetChild(j);
        if (!IsBytesLeaf(part)) return MetainfoError::kBadFileEntry;
        const std::string text = LeafText(part);
        if (text.empty()) {
          // An empty last element names a directory; an empty one in the middle has no meaning.
          if (j + 1 != parts) return MetainfoError::kUnsafePath;
          directory = true;
          break;
        }
        std::string clean;
        if (!CleanPathElement(text, &clean)) return MetainfoError::kUnsafePath;
        if (!joined.empty()) joined += '/';
        joined += clean;
      }
      if (directory) {
        // A directory entry only makes its folder; one that claims bytes is malformed.
        if (n != 0) return MetainfoError::kBadFileEntry;
        // The path "a" plus an empty element gives the folder "a" under the prefix. A lone empty
        // element means the torrent's own folder, stored without its closing slash, and adds
        // nothing when that is the save folder itself.
        if (!joined.empty()) {
          const std::string dir = prefix + joined;
          if (!IsPathUnder(dir, folder)) return MetainfoError::kUnsafePath;
          out->directories.push_back(dir);
        } else if (prefix != folder) {
          out->directories.push_back(prefix.substr(0, prefix.size() - 1));
        }
        continue;
      }
      // Tests the room left before adding, because the sum itself could overflow, which is
      // undefined for signed numbers.
      if (n > std::numeric_limits<std::int64_t>::max() - total) return MetainfoError::kBadLength;
      InfoFile file;
      file.path = prefix + joined;
      // Includes the torrent's name even when the save folder already ends with it, so this field
      // does not depend on where the files are saved.
      file.name = name.empty() ? joined : name + "/" + joined;
      file.length = n;
      // The file's start in the joined data of the torrent: lengths 100, 0 and 50 give the offsets
      // 0, 100 and 100, and a total of 150.
      file.offset = total;
      if (!IsPathUnder(file.path, folder)) return MetainfoError::kUnsafePath;
      if (!seen.insert(file.path).second) return MetainfoError::kDuplicatePath;
      total += n;
      out->files.push_back(std::move(file));
    }
    // Reached with no files when the list held nothing but directories.
    if (out->files.empty()) return MetainfoError::kBadFileList;
  }
  out->name = name;
  // Must precede the piece count: for a total of 0 the division below truncates to 0 and gives 1,
  // so an empty torrent with one hash would pass.
  if (total <= 0) return MetainfoError::kEmptyTorrent;
  // Rounds up without a sum that could overflow: 40000 bytes in pieces of 16384 give 39999 / 16384
  // + 1 = 3, and 32768 bytes give exactly 2.
  if ((total - 1) / piece_length + 1 != out->piece_count) return MetainfoError::kPieceCountMismatch;
  out->total_length = total;
  return MetainfoError::kNone;
}

// Only a quick test for the end marker somewhere after the start; ParseInfoHashDescriptor does the
// full check.
bool IsInfoHashDescriptor(std::string_view text) {
  const std::size_t end = text.find("$End$");
  return end != std::string_view::npos && end > 0;
}

// The five markers may come in any order, but each must be there, and the first occurrence counts.
// "$Size$" carries the total length and "$Length$" the piece length.
bool ParseInfoHashDescriptor(std::string_view text, InfoHashDescriptor* out) {
  static constexpr std::array<std::string_view, 5> kMarkers{"$Hash$", "$Size$", "$Length$", "$Tracker$", "$End$"};
  std::array<std::size_t, kMarkers.size()> at{};
  for (std::size_t m = 0; m < kMarkers.size(); ++m) {
    at[m] = text.find(kMarkers[m]);
    if (at[m] == std::string_view::npos) return false;
  }
  // Each value runs from its marker to the nearest marker after it.
  auto value = [&](std::size_t m) {
    const std::size_t begin = at[m] + kMarkers[m].size();
    std::size_t end = text.size();
    for (std::size_t k = 0; k < kMarkers.size(); ++k) {
      if (at[k] >= begin && at[k] < end) end = at[k];
    }
    return begin <= end ? text.substr(begin, end - begin) : std::string_view();
  };
  // Filled locally and moved out at the end, so a failed parse leaves the caller's descriptor as
  // it was.
  InfoHashDescriptor d;
  const std::string_view hash = value(0);
  // Characters after the first 40 digits of the hash value are ignored.
  if (hash.size() < 2 * kInfoHashSize || !DecodeInfoHashHex(hash.substr(0, 2 * kInfoHashSize), d.hash)) return false;
  std::int64_t piece_length = 0;
  if (!ParseDecimal(value(1), &d.total_length) || !ParseDecimal(value(2), &piece_length)) return false;
  if (piece_length <= 0 || piece_length > std::numeric_limits<std::int32_t>::max()) return false;
  d.piece_length = static_cast<std::int32_t>(piece_length);
  // Rounds up, so 40000 bytes in pieces of 16384 make 3 pieces and a size of 0 makes none. The sum
  // cannot overflow: the size has at most 18 digits and the piece length fits 32 bits.
  d.piece_count = (d.total_length + piece_length - 1) / piece_length;
  if (d.piece_count > std::numeric_limits<std::int32_t>::max()) return false;
  d.tracker.assign(value(3));
  // The search starts at 1, so a tracker text that begins with the dollar signs has no scheme to
  // join there. Only the first match is replaced.
  if (const std::size_t scheme = d.tracker.find("$$$", 1); scheme != std::string::npos) {
    d.tracker.replace(scheme, 3, "://");
  }
  *out = std::move(d);
  return true;
}

}  // namespace engine::task
