// SPDX-License-Identifier: MIT
#include "platform/profile_file.hpp"

#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/file.hpp"
#include "platform/file_system.hpp"

namespace platform {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool HasLineBreakOrNul(const std::string& s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// The value as a reader sees it: trimmed, one pair of enclosing quotes removed.
std::string_view Unquote(std::string_view value) {
  value = Trim(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

// What a writer stores so that `Unquote` gives the value back unchanged.
std::string Quoted(const std::string& value) {
  if (value.empty()) return value;
  const bool blank_ends = IsBlank(value.front()) || IsBlank(value.back());
  const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
  return blank_ends || quoted ? "\"" + value + "\"" : value;
}

struct Line {
  std::string_view text;  // without its line end
  // "\n" or "\r\n"; for a last line without either, "\r" when the file ends in one, else "".
  std::string_view eol;

  bool Terminated() const { return !eol.empty() && eol.back() == '\n'; }
};

std::vector<Line> SplitLines(std::string_view all) {
  std::vector<Line> lines;
  while (!all.empty()) {
    const std::size_t nl = all.find('\n');
    if (nl == std::string_view::npos) {
      // A carriage return that ends the file ends its last line, so that completing the line
      // later (a write after it) does not change the value it holds.
      const std::size_t end = all.back() == '\r' ? all.size() - 1 : all.size();
      lines.push_back({all.substr(0, end), all.substr(end)});
      break;
    }
    std::size_t end = nl;
    if (end > 0 && all[end - 1] == '\r') --end;
    lines.push_back({all.substr(0, end), all.substr(end, nl + 1 - end)});
    all.remove_prefix(nl + 1);
  }
  return lines;
}

// Where a key stands in a file, and where a new one would go.
struct Lookup {
  std::optional<std::size_t> key_line;              // the first matching key
  std::string_view value;                           // its value as read
  std::optional<std::size_t> last_line_of_section;  // last key line (or the header) of the first matching section
};

Lookup Find(const std::vector<Line>& lines, std::string_view section, std::string_view key) {
  Lookup found;
  bool in_section = false;
  bool in_first_match = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = Trim(lines[i].text);
    if (i == 0 && line.substr(0, 3) == "\xEF\xBB\xBF") line = Trim(line.substr(3));
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      const std::string_view name = Trim(line.substr(1, close == std::string_view::npos ? line.npos : close - 1));
      in_section = EqualsNoCase(name, section);
      in_first_match = in_section && !found.last_line_of_section;
      if (in_first_match) found.last_line_of_section = i;
      continue;
    }
    const std::size_t eq = line.find('=');
    if (!in_section || eq == std::string_view::npos) continue;
    if (in_first_match) found.last_line_of_section = i;
    if (!found.key_line && EqualsNoCase(Trim(line.substr(0, eq)), key)) {
      found.key_line = i;
      found.value = Unquote(line.substr(eq + 1));
    }
  }
  return found;
}

enum class ReadOutcome { kRead, kMissing, kRefused };

ReadOutcome ReadWhole(const std::string& path, std::string& out) {
  out.clear();
  if (path.empty() || path.find('\0') != std::string::npos) return ReadOutcome::kRefused;
  // Only a regular file: opening a FIFO that stands at the name would wait for a writer forever.
  const PathKind kind = GetPathKind(path);
  if (kind == PathKind::kMissing) return ReadOutcome::kMissing;
  if (kind != PathKind::kFile) return ReadOutcome::kRefused;
  File file;
  const std::error_code error = file.Open(path, FileAccess::kRead, Disposition::kOpenExisting);
  if (error == std::errc::no_such_file_or_directory) return ReadOutcome::kMissing;
  if (error) return ReadOutcome::kRefused;
  const FileResult size = file.Size();
  if (!size || size.value > kProfileFileCap) return ReadOutcome::kRefused;
  char buffer[16384];
  for (;;) {
    const FileResult got = file.Read(buffer, sizeof buffer);
    if (!got) return ReadOutcome::kRefused;
    if (got.value == 0) break;
    out.append(buffer, static_cast<std::size_t>(got.value));
    // The file may have grown since its size was taken.
    if (static_cast<std::int64_t>(out.size()) > kProfileFileCap) return ReadOutcome::kRefused;
  }
  return ReadOutcome::kRead;
}

// The lookup texts a reader accepts; anything else can match no line.
bool UsableName(const std::string& s) { return !s.empty() && !HasLineBreakOrNul(s); }

std::mutex& WriteLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::string GetProfileString(const std::string& path, const std::string& section, const std::string& key,
                             const std::string& fallback) {
  if (!UsableName(section) || !UsableName(key)) return fallback;
  std::string text;
  if (ReadWhole(path, text) != ReadOutcome::kRead) return fallback;
  const std::vector<Line> lines = SplitLines(text);
  const Lookup found = Find(lines, section, key);
  return found.key_line ? std::string(found.value) : fallback;
}

std::int32_t GetProfileInt(const std::string& path, const std::string& section, const std::string& key,
                           std::int32_t fallback) {
  const std::string value = GetProfileString(path, section, key);
  if (value.empty()) return fallback;
  std::size_t i = 0;
  while (i < value.size() && IsBlank(value[i])) ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '-' || value[i] == '+')) negative = value[i++] == '-';
  // Accumulated with a cap so that any number of digits stays in range.
  constexpr std::int64_t kCap = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  std::int64_t number = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    number = number * 10 + (value[i] - '0');
    if (number > kCap) number = kCap;
  }
  if (negative) return static_cast<std::int32_t>(-number);
  return static_cast<std::int32_t>(number >= kCap ? kCap - 1 : number);
}

bool WriteProfileString(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& value) {
  if (!UsableName(section) || !UsableName(key) || HasLineBreakOrNul(value)) return false;
  // Names that would read back as something else.
  if (Trim(section) != section || section.find(']') != std::string::npos) return false;
  if (Trim(key) != key || key.find('=') != std::string::npos || key.front() == ';' || key.front() == '[') return false;

  std::lock_guard<std::mutex> guard(WriteLock());
  std::string text;
  if (ReadWhole(path, text) == ReadOutcome::kRefused) return false;
  const std::vector<Line> lines = SplitLines(text);
  const Lookup found = Find(lines, section, key);
  if (found.key_line && found.value == value) return true;

  // New lines follow the file's own line ends.
  const std::string_view eol = !lines.empty() && lines.front().eol == "\r\n" ? "\r\n" : "\n";
  const std::string entry = key + "=" + Quoted(value);
  std::string out;
  out.reserve(text.size() + entry.size() + section.size() + 8);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (found.key_line && *found.key_line == i) {
      out.append(entry).append(lines[i].eol);
      continue;
    }
    out.append(lines[i].text).append(lines[i].eol);
    if (!found.key_line && found.last_line_of_section && *found.last_line_of_section == i) {
      // After a last line without an end, the new line ends the file the same way.
      if (lines[i].Terminated()) {
        out.append(entry).append(eol);
      } else {
        out.append(lines[i].eol.empty() ? eol : "\n").append(entry);
      }
    }
  }
  if (!found.key_line && !found.last_line_of_section) {
    if (!lines.empty()) {
      if (!lines.back().Terminated()) out.append(lines.back().eol.empty() ? eol : "\n");
      out.append(eol);
    }
    out.append("[").append(section).append("]").append(eol).append(entry).append(eol);
  }
  return !WriteFileAtomically(path, out.data(), static_cast<std::int64_t>(out.size()));
}

}  // namespace platform
