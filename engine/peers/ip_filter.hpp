// SPDX-License-Identifier: MIT
#pragma once
// A block list of IPv4 address ranges read from a text file.
//
// File format, one entry per line (lines end with '\n'):
//
//   # comment                      skipped, as are empty lines
//   10.0.0.0-10.0.0.255 50         [blanks] first '-' last ' ' level [anything]
//
// A range is kept only when its level is below the threshold (127). Addresses are four decimal
// numbers 0-255; a line with any other address is refused (skipped) rather than read modulo 256.
// Lines longer than `kIpFilterMaxLineLength` characters are skipped and reading goes on.
//
// Stored ranges never overlap: a new range absorbs every stored range it shares an address with,
// so a lookup is one ordered-map search.
//
// Threading: none inside. The engine's global filter is guarded by its owner's lock; a task's copy
// belongs to the task's thread.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

namespace engine::peers {

inline constexpr std::size_t kIpFilterMaxLineLength = 509;
// Far above any real list (a few hundred thousand ranges take some tens of MB); a larger file is
// refused before anything is read.
inline constexpr std::uint64_t kIpFilterMaxFileBytes = 256ull << 20;
inline constexpr std::int32_t kIpFilterDefaultThreshold = 127;

// Last address -> first address, host byte order.
using IpRangeMap = std::map<std::uint32_t, std::uint32_t>;

// Adds [first, last] (first <= last, host order) to `ranges`, whose ranges do not overlap, keeping
// them so: a range already covering it leaves `ranges` unchanged; every range sharing an address
// with it is removed and joined into the stored one.
void MergeRange(IpRangeMap& ranges, std::uint32_t first, std::uint32_t last);

// What a `CIPFilter::LoadFile` call met.
struct IpFilterLoadReport {
  std::error_code error;           // open/read failure, or file_too_large; empty on success
  std::size_t lines = 0;           // lines read
  std::size_t ranges_kept = 0;     // range lines merged into the filter
  std::size_t lines_refused = 0;   // non-empty, non-comment lines that did not parse
  std::size_t ranges_ignored = 0;  // parsed, but level not below threshold or last < first
  std::size_t long_lines = 0;      // over kIpFilterMaxLineLength, skipped
};

class CIPFilter {
 public:
  CIPFilter() = default;
  virtual ~CIPFilter() = default;
  CIPFilter(const CIPFilter&) = default;
  CIPFilter& operator=(const CIPFilter&) = default;

  void Clear();
  void Assign(const CIPFilter& other);

  // Reads `path` and merges its ranges into the filter. -1 when the file cannot be opened or read
  // or is larger than `max_file_bytes` (the filter is then unchanged); otherwise the change in the
  // number of stored ranges. `report`, when given, receives the details.
  [[nodiscard]] int LoadFile(const std::string& path, IpFilterLoadReport* report = nullptr,
                             std::uint64_t max_file_bytes = kIpFilterMaxFileBytes);

  // One line without its '\n'. False when it is not a range line in the format above; the range's
  // order and level are not checked here.
  [[nodiscard]] static bool ParseRangeLine(std::string_view line, std::uint32_t& first, std::uint32_t& last,
                                           std::int32_t& level);
  // "a.b.c.d", each part 1-3 decimal digits worth at most 255, nothing before or after. The
  // host-order address, or false.
  [[nodiscard]] static bool ParseDottedQuad(std::string_view text, std::uint32_t& address);

  // `address` in network byte order (as in a socket address).
  bool IsBlocked(std::uint32_t address) const;

  std::int32_t Threshold() const { return threshold_; }
  const IpRangeMap& Ranges() const { return ranges_; }

 private:
  std::int32_t threshold_ = kIpFilterDefaultThreshold;
  IpRangeMap ranges_;
};

}  // namespace engine::peers
