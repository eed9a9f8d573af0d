// SPDX-License-Identifier: MIT
#include "engine/peers/ip_filter.hpp"

#include <cstring>
#include <limits>

#include "platform/file.hpp"

namespace engine::peers {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Characters 1 to 32: the control characters and the space.
bool IsLeadingBlank(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 1 && u <= 32;
}

// An optional sign and at least one digit; what follows is ignored. Saturates so that a huge level
// is simply "not below the threshold" instead of wrapping to a small one.
bool ParseLevel(std::string_view text, std::int32_t& level) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || !IsDigit(text[i])) return false;
  std::int64_t value = 0;
  constexpr std::int64_t kCap = std::numeric_limits<std::int32_t>::max();
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > kCap) value = kCap;
  }
  level = static_cast<std::int32_t>(negative ? -value : value);
  return true;
}

}  // namespace

void MergeRange(IpRangeMap& ranges, std::uint32_t first, std::uint32_t last) {
  // The first stored range ending at or after `first`; ranges are disjoint, so those that share
  // an address with [first, last] follow it in a row.
  auto it = ranges.lower_bound(first);
  while (it != ranges.end() && it->second <= last) {
    if (it->second <= first && last <= it->first) return;  // already covered
    if (it->second < first) first = it->second;
    if (it->first > last) last = it->first;
    it = ranges.erase(it);
  }
  ranges.emplace_hint(it, last, first);
}

void CIPFilter::Clear() {
  ranges_.clear();
  threshold_ = kIpFilterDefaultThreshold;
}

void CIPFilter::Assign(const CIPFilter& other) {
  threshold_ = other.threshold_;
  ranges_ = other.ranges_;
}

bool CIPFilter::ParseDottedQuad(std::string_view text, std::uint32_t& address) {
  std::uint32_t result = 0;
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    std::uint32_t value = 0;
    std::size_t digits = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      if (++digits > 3) return false;
      value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
    }
    if (digits == 0 || value > 255) return false;
    result = (result << 8) | value;
  }
  if (i != text.size()) return false;
  address = result;
  return true;
}

bool CIPFilter::ParseRangeLine(std::string_view line, std::uint32_t& first, std::uint32_t& last, std::int32_t& level) {
  std::size_t start = 0;
  while (start < line.size() && IsLeadingBlank(line[start])) ++start;
  line.remove_prefix(start);
  if (line.empty() || !IsDigit(line[0])) return false;
  const std::size_t dash = line.find('-');
  const std::size_t blank = line.find(' ');
  if (dash == std::string_view::npos || blank == std::string_view::npos || dash > blank) return false;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::int32_t l = 0;
  if (!ParseDottedQuad(line.substr(0, dash), a)) return false;
  if (!ParseDottedQuad(line.substr(dash + 1, blank - dash - 1), b)) return false;
  if (!ParseLevel(line.substr(blank + 1), l)) return false;
  first = a;
  last = b;
  level = l;
  return true;
}

int CIPFilter::LoadFile(const std::string& path, IpFilterLoadReport* report, std::uint64_t max_file_bytes) {
  IpFilterLoadReport local;
  IpFilterLoadReport& out = report != nullptr ? *report : local;
  out = IpFilterLoadReport{};

  platform::File file;
  if (auto ec = file.Open(path, platform::FileAccess::kRead, platform::Disposition::kOpenExisting,
                          platform::FileFlags::kSequentialScan)) {
    out.error = ec;
    return -1;
  }
  const platform::FileResult size = file.Size();
  if (!size) {
    out.error = size.error;
    return -1;
  }
  if (static_cast<std::uint64_t>(size.value) > max_file_bytes) {
    out.error = std::make_error_code(std::errc::file_too_large);
    return -1;
  }

  // Built aside and swapped in at the end, so a failed read leaves the filter as it was.
  IpRangeMap ranges = ranges_;
  const std::size_t before = ranges.size();

  auto handle_line = [&](std::string_view line) {
    ++out.lines;
    if (line.empty() || line[0] == '#') return;
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::int32_t level = 0;
    if (!ParseRangeLine(line, first, last, level)) {
      ++out.lines_refused;
      return;
    }
    if (level >= threshold_ || last < first) {
      ++out.ranges_ignored;
      return;
    }
    MergeRange(ranges, first, last);
    ++out.ranges_kept;
  };

  // Lines are assembled in a buffer of at most kIpFilterMaxLineLength characters; the rest of a
  // longer line is dropped up to its '\n', so no input makes this grow.
  char chunk[64 * 1024];
  std::string pending;
  pending.reserve(kIpFilterMaxLineLength);
  bool too_long = false;
  std::uint64_t total = 0;
  for (;;) {
    const platform::FileResult got = file.Read(chunk, sizeof chunk);
    if (!got) {
      out.error = got.error;
      return -1;
    }
    if (got.value == 0) break;
    total += static_cast<std::uint64_t>(got.value);
    // The file may have grown since its size was taken.
    if (total > max_file_bytes) {
      out.error = std::make_error_code(std::errc::file_too_large);
      return -1;
    }
    std::string_view data(chunk, static_cast<std::size_t>(got.value));
    while (!data.empty()) {
      const std::size_t nl = data.find('\n');
      const std::string_view piece = data.substr(0, nl);
      if (!too_long) {
        if (pending.size() + piece.size() > kIpFilterMaxLineLength) {
          too_long = true;
          pending.clear();
        } else {
          pending.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      if (too_long) {
        ++out.lines;
        ++out.long_lines;
      } else {
        handle_line(pending);
      }
      pending.clear();
      too_long = false;
      data.remove_prefix(nl + 1);
    }
  }
  // A last line without '\n'.
  if (too_long) {
    ++out.lines;
    ++out.long_lines;
  } else if (!pending.empty()) {
    handle_line(pending);
  }

  const int change = static_cast<int>(ranges.size()) - static_cast<int>(before);
  ranges_.swap(ranges);
  return change;
}

bool CIPFilter::IsBlocked(std::uint32_t address) const {
  if (ranges_.empty()) return false;
  // Network order: the first octet is the first byte in memory, whatever the machine's order.
  unsigned char bytes[4];
  std::memcpy(bytes, &address, sizeof bytes);
  const std::uint32_t host = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                             (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  const auto it = ranges_.lower_bound(host);
  return it != ranges_.end() && host >= it->second;
}

}  // namespace engine::peers
