// SPDX-License-Identifier: MIT
#include "engine/task/tcpip_driver_probe.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "engine/base/data_file.hpp"
#include "platform/file.hpp"
#include "platform/file_system.hpp"

namespace engine::task {
namespace {

constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
// Only the first four 32-bit words are read, but the whole record has to fit before a signature is
// accepted.
constexpr std::size_t kFixedFileInfoSize = 52;
// A version resource sits in the first part of an image; a file that does not show one there is
// treated as having none.
constexpr std::size_t kVersionScanLimit = 8 * 1024 * 1024;

// The UTF-16LE text "\Device\RasAcd" with its terminating zero, six 0xCC, four 0x90.
constexpr std::array<std::uint8_t, 40> kPattern = {
    '\\', 0, 'D', 0, 'e', 0, 'v', 0, 'i', 0, 'c',  0,    'e',  0,    '\\', 0,    'R',  0,    'a',  0,
    's',  0, 'A', 0, 'c', 0, 'd', 0, 0,   0, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0x90, 0x90, 0x90, 0x90};

// Past the image's end the probe's read buffer holds this many zero bytes.
constexpr std::size_t kReadSlack = 1024;

// Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more does not land
// in the sign bit of an int. Loading byte by byte works at any alignment and on any host byte
// order: 84 08 00 00 gives 0x884, which is 2180.
std::uint32_t LoadLittleEndian32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::optional<DriverVersion> ParseFileVersion(std::span<const std::uint8_t> image) {
  // This test must come before the loop: the sizes are unsigned, so the subtraction in the loop
  // bound would wrap for a shorter image. With exactly 52 bytes the loop runs once, at offset 0.
  if (image.size() < kFixedFileInfoSize) return std::nullopt;
  for (std::size_t at = 0; at <= image.size() - kFixedFileInfoSize; at += 4) {
    const std::uint8_t* record = image.data() + at;
    if (LoadLittleEndian32(record) != kFixedFileInfoSignature) continue;
    // Signature, structure version, then the most and least significant file version words.
    const std::uint32_t most = LoadLittleEndian32(record + 8);
    const std::uint32_t least = LoadLittleEndian32(record + 12);
    // For example, most = 0x00050001 and least = 0x0A280884 give 5.1.2600.2180.
    return DriverVersion{most >> 16, most & 0xFFFF, least >> 16, least & 0xFFFF};
  }
  return std::nullopt;
}

// An all-zero version, which ReadVersion leaves when it finds none, has major 0 and so counts as
// not limited.
bool IsLimitedDriverVersion(const DriverVersion& version) {
  if (version.major < 5) return false;
  if (version.major > 5) return true;
  switch (version.minor) {
    case 0:
      return false;
    case 1:
      // 5.1.2600.2180 passes and 5.1.2600.2179 does not.
      return version.build >= 2600 && version.revision >= 2180;
    case 2:
      return version.build >= 3790 && version.revision > 0;
    default:
      return true;
  }
}

std::int32_t FindLimitInImage(std::span<const std::uint8_t> image, std::uint32_t* offset) {
  const std::size_t size = image.size();
  const std::uint8_t* bytes = image.data();
  // The search ends at size - 1025, so every byte it and the checks below touch lies inside.
  std::size_t found = 0;
  if (size > kReadSlack) {
    // The bound is written as an addition, so it cannot wrap below zero. For 32768 bytes the last
    // start is 31743, and the furthest byte read for a match is 132 past its start.
    for (std::size_t i = 0; i + kReadSlack + 1 <= size; ++i) {
      // The two single-byte tests reject nearly all positions cheaply before the 40-byte compare.
      // The first match ends the search, even if its guard bytes then turn out wrong.
      if (bytes[i] == '\\' && bytes[i + 1] == 0 && std::memcmp(bytes + i, kPattern.data(), kPattern.size()) == 0) {
        found = i;
        break;
      }
    }
  }
  if (found == 0) return TcpipDriverProbe::kNoPattern;
  // The value starts 128 bytes after the start of the pattern. A pattern at 0x1000 puts it at
  // 0x1080 to 0x1083, with the guard bytes at 0x107F and 0x1084.
  const std::size_t j = found + 128;
  if (bytes[j - 1] != 0 || bytes[j + 4] != 0xB8) return TcpipDriverProbe::kBadGuardBytes;
  // Written only on success, and then at least 129 since found is at least 1. FindLimit relies on
  // this to read a nonzero offset as "found".
  if (offset != nullptr) *offset = static_cast<std::uint32_t>(j);
  return static_cast<std::int32_t>(LoadLittleEndian32(bytes + j));
}

std::int32_t HalfOpenLimitFromProbe(std::int32_t find_limit_result) {
  // Widened first, because subtracting 2 from the lowest 32-bit values would overflow. A result of
  // 10 gives 8, 100 gives 98 and is cut to 32, and 2 or an error such as -5 gives 32.
  const std::int64_t v = static_cast<std::int64_t>(find_limit_result) - 2;
  return v > 0 ? static_cast<std::int32_t>(std::min<std::int64_t>(32, v)) : 32;
}

void TcpipDriverProbe::ReadVersion(const char* path) {
  // Cleared before any early return, so a failed call does not leave the version of an earlier
  // path behind.
  version_ = DriverVersion{};
  driver_path_ = path != nullptr ? path : "";
  if (driver_path_.empty() || platform::GetPathKind(driver_path_) == platform::PathKind::kMissing) return;
  platform::File file;
  // Open converts to true on an error, while a FileResult converts to true on success; the tests
  // here therefore point opposite ways.
  if (file.Open(driver_path_, platform::FileAccess::kRead, platform::Disposition::kOpenExisting)) return;
  const platform::FileResult size = file.Size();
  if (!size) return;
  std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::int64_t>(size.value, kVersionScanLimit)));
  const platform::FileResult read = file.ReadAt(head.data(), head.size(), 0);
  if (!read) return;
  // Cut to the bytes really read, so the parser does not scan the zero filler after a short read.
  head.resize(static_cast<std::size_t>(read.value));
  if (const std::optional<DriverVersion> version = ParseFileVersion(head)) version_ = *version;
}

// ReadVersion has to run first: both the version tested here and the path opened below come from
// it.
std::int32_t TcpipDriverProbe::FindLimit() {
  if (!IsLimitedVersion()) return kNotLimitedVersion;
  platform::File file;
  if (engine::base::CreateDataFile(driver_path_.c_str(), platform::FileAccess::kRead,
                                   platform::Disposition::kOpenExisting, platform::FileFlags::kNone, file)) {
    return kCannotOpen;
  }
  const platform::FileResult size = file.Size();
  // Checked before the buffer is allocated, which bounds its size. Both limits are themselves
  // accepted.
  if (!size || size.value < kMinImageSize || size.value > kMaxImageSize) return kBadSize;
  const std::size_t image_size = static_cast<std::size_t>(size.value);
  std::vector<std::uint8_t> buffer(image_size + kReadSlack, 0);
  if (!file.Seek(0)) return kCannotRead;
  const platform::FileResult read = file.Read(buffer.data(), image_size);
  if (!read || static_cast<std::size_t>(read.value) != image_size) return kCannotRead;
  file.Close();
  std::uint32_t offset = 0;
  const std::int32_t limit = FindLimitInImage(std::span<const std::uint8_t>(buffer.data(), image_size), &offset);
  // A failed search leaves the offset from an earlier success in place.
  if (offset != 0) result_ = offset;
  return limit;
}

}  // namespace engine::task
