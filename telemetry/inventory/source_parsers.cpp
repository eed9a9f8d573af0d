// SPDX-License-Identifier: MIT
#include "telemetry/inventory/source_parsers.hpp"

#include <cctype>
#include <charconv>

namespace telemetry::inventory {

namespace {

// Calls `line` for each line of `text` (without its "\n").
template <typename F>
void ForEachLine(std::string_view text, F&& line) {
  // "a\n\nb\n" gives "a", "" and "b": empty lines are reported, but a final "\n" adds none. A "\r"
  // stays on the line for the callback to handle.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    line(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The cast matters because isxdigit is undefined for negative char values. Empty text is not hex.
bool IsHex(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return !s.empty();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Returns a view into the caller's bytes, so the result must not outlive them.
std::string_view TrimBlanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<CpuInfoBlock> ParseCpuInfo(std::string_view text) {
  std::vector<CpuInfoBlock> blocks;
  bool open = false;  // a blank line ends a block
  ForEachLine(text, [&](std::string_view line) {
    if (TrimBlanks(line).empty()) {
      // Only closes the block. The next keyed line opens a new one, so repeated or trailing blank
      // lines create no empty blocks.
      open = false;
      return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string key(TrimBlanks(line.substr(0, colon)));
    if (key.empty()) return;
    // `open` is true only once a block exists, which makes blocks.back() valid below. Two
    // "processor" lines in a row give two blocks, while a "processor" line that follows other keys
    // joins their block.
    if (!open || key == "processor") {
      // A new block begins at "processor" or at the first line after a blank one; a repeated
      // "processor" line without a blank line still starts a block of its own.
      if (!open || blocks.back().count("processor") != 0) blocks.emplace_back();
      open = true;
    }
    // The split is at the first colon, so a value may contain more of them. emplace keeps the
    // first value of a repeated key.
    blocks.back().emplace(key, std::string(TrimBlanks(line.substr(colon + 1))));
  });
  return blocks;
}

std::optional<std::uint64_t> ParseMemTotalBytes(std::string_view meminfo) {
  std::optional<std::uint64_t> total;
  ForEachLine(meminfo, [&](std::string_view line) {
    // The first usable line wins. A malformed one leaves `total` empty, so a later line can still
    // supply it.
    if (total || line.substr(0, 9) != "MemTotal:") return;
    std::string_view rest = TrimBlanks(line.substr(9));
    std::uint64_t kb = 0;
    // from_chars skips no leading blanks, hence the trim above, and it reports a number too large
    // for 64 bits through `ec`.
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kb);
    if (ec != std::errc() || end == rest.data()) return;
    // Keeps the multiplication by 1024 from wrapping around.
    if (kb > UINT64_MAX / 1024) return;
    // "16384 kB" gives 16777216, a bare number counts as bytes, and another unit leaves the result
    // empty.
    std::string_view unit = TrimBlanks(rest.substr(static_cast<std::size_t>(end - rest.data())));
    if (unit == "kB" || unit == "KB")
      total = kb * 1024;
    else if (unit.empty())
      total = kb;
  });
  return total;
}

std::vector<InstalledPackage> ParseDpkgStatus(std::string_view text) {
  std::vector<InstalledPackage> packages;
  InstalledPackage current;
  bool installed = false;
  // Ends one paragraph. Both variables are reset so that a paragraph without a Status or Version
  // line cannot inherit the previous one's.
  const auto flush = [&] {
    if (installed && !current.name.empty()) packages.push_back(current);
    current = {};
    installed = false;
  };
  ForEachLine(text, [&](std::string_view line) {
    // Done before the empty test, so that blank lines in a CRLF file still separate paragraphs.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      flush();
      return;
    }
    if (line.front() == ' ' || line.front() == '\t') return;  // a continuation line
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view field = line.substr(0, colon);
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (field == "Package")
      current.name = value;
    else if (field == "Version")
      current.version = value;
    else if (field == "Status")
      installed = value == "install ok installed";
  });
  // The last paragraph may lack a blank line after it. If it had one, `current` is already reset
  // and this adds nothing.
  flush();
  return packages;
}

// "0x10DE" gives "10de"; "10d" and "0x10de0" have the wrong number of digits and give an empty
// string.
std::string NormalizePciId(std::string_view text) {
  text = TrimBlanks(text);
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.size() != 4 || !IsHex(text)) return {};
  return Lower(text);
}

PciNames LookUpPciNames(std::string_view pci_ids, std::string_view vendor_id, std::string_view device_id) {
  PciNames names;
  const std::string vendor = Lower(vendor_id);
  const std::string device = Lower(device_id);
  bool in_vendor = false;
  // ForEachLine cannot be stopped early, so the remaining lines are still visited and skipped by
  // this flag.
  bool done = false;
  ForEachLine(pci_ids, [&](std::string_view line) {
    if (done || line.empty() || line.front() == '#') return;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.front() != '\t') {
      // The next unindented line after the vendor's closes its section, so a device id is never
      // matched under another vendor. The vendor name is returned even when the device is not
      // found.
      if (in_vendor) {
        done = true;  // the vendor's device lines have ended
        return;
      }
      // "C xx ..." starts the class list at the end of the file: no vendor lines follow.
      if (line.size() >= 2 && line[0] == 'C' && line[1] == ' ') {
        done = true;
        return;
      }
      // The length test comes first, so reading line[4] stays in bounds.
      if (line.size() > 6 && Lower(line.substr(0, 4)) == vendor && (line[4] == ' ' || line[4] == '\t')) {
        names.vendor = TrimBlanks(line.substr(5));
        in_vendor = true;
      }
      return;
    }
    if (!in_vendor || line.size() < 2 || line[1] == '\t') return;  // sub-system lines
    std::string_view rest = line.substr(1);
    if (rest.size() > 6 && Lower(rest.substr(0, 4)) == device && (rest[4] == ' ' || rest[4] == '\t')) {
      names.device = TrimBlanks(rest.substr(5));
      done = true;
    }
  });
  return names;
}

std::map<unsigned, std::string> ParseAsoundCards(std::string_view text) {
  // " 0 [PCH            ]: HDA-Intel - HDA Intel PCH"
  // "                      HDA Intel PCH at 0xf7f10000 irq 32"
  std::map<unsigned, std::string> cards;
  ForEachLine(text, [&](std::string_view line) {
    std::string_view rest = TrimBlanks(line);
    unsigned index = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), index);
    if (ec != std::errc() || end == rest.data()) return;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    // A card's second line normally fails the number test above; one that happens to start with a
    // digit is stopped here by the missing "[".
    if (TrimBlanks(rest).substr(0, 1) != "[") return;
    // The blanks are part of the search, so the dash in "HDA-Intel" is passed over and the sample
    // gives "HDA Intel PCH".
    const std::size_t dash = rest.find(" - ");
    if (dash == std::string_view::npos) return;
    cards[index] = std::string(TrimBlanks(rest.substr(dash + 3)));
  });
  return cards;
}

std::optional<std::string> RootFileSystemType(std::string_view mountinfo) {
  // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue"
  std::optional<std::string> type;
  ForEachLine(mountinfo, [&](std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size() && fields.size() < 64) {
      while (pos < line.size() && line[pos] == ' ') ++pos;
      if (pos >= line.size()) break;
      std::size_t end = line.find(' ', pos);
      if (end == std::string_view::npos) end = line.size();
      fields.push_back(line.substr(pos, end - pos));
      pos = end;
    }
    // Field 4 is the mount point; the sample above has "/mnt2" there and is skipped.
    if (fields.size() < 7 || fields[4] != "/") return;
    // The number of optional fields before the "-" varies, so it is searched for from field 6 on.
    // The type is the field after it, "ext3" in the sample.
    for (std::size_t i = 6; i + 1 < fields.size(); ++i) {
      if (fields[i] == "-") {
        type = std::string(fields[i + 1]);
        return;
      }
    }
  });
  return type;
}

}  // namespace telemetry::inventory
