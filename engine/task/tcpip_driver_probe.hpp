// SPDX-License-Identifier: MIT
#pragma once
// `TcpipDriverProbe`: finds the half-open connection limit inside a TCP/IP driver image, from which
// the engine derives how many outgoing connections may be half-open at once.
//
// This system has no such driver file: the first task registration passes a null path, the probe
// finds no file, and the engine takes the limit of a failed probe (32). Given a path, the probe
// reads the file's version from its version resource and searches the image, so the whole path
// can be tried on files made for the purpose.
//
// A short-lived object of one thread. Failures are negative results, never reported or logged.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace engine::task {

struct DriverVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
  std::uint32_t revision = 0;
};

// The file version of the fixed file-information record of a version resource: the first record
// at a 4-byte aligned offset that starts with the signature 0xFEEF04BD and has its 52 bytes inside
// `image`. Major and minor are the high and low words of the most significant version word, build
// and revision those of the least significant one.
std::optional<DriverVersion> ParseFileVersion(std::span<const std::uint8_t> image);

// Whether a driver of this version carries the limit: 5.1 from build 2600 revision 2180, 5.2 from
// build 3790 revision 1, every later version.
bool IsLimitedDriverVersion(const DriverVersion& version);

// Steps 5 to 7 of `TcpipDriverProbe::FindLimit` over a whole image: the 32-bit little-endian value
// found (its offset in `offset`), or -5 (no pattern, or the first one at offset 0) or -6 (the
// bytes around the value are not the expected ones). Reads nothing outside `image`.
std::int32_t FindLimitInImage(std::span<const std::uint8_t> image, std::uint32_t* offset);

// The engine's half-open limit from a result of `TcpipDriverProbe::FindLimit`: v = result - 2,
// then min(32, v) when v > 0, else 32.
std::int32_t HalfOpenLimitFromProbe(std::int32_t find_limit_result);

class TcpipDriverProbe {
 public:
  static constexpr std::int32_t kNotLimitedVersion = -1;
  static constexpr std::int32_t kCannotOpen = -2;
  static constexpr std::int32_t kBadSize = -3;
  static constexpr std::int32_t kCannotRead = -4;
  static constexpr std::int32_t kNoPattern = -5;
  static constexpr std::int32_t kBadGuardBytes = -6;

  // Image sizes the search accepts.
  static constexpr std::int64_t kMinImageSize = 0x8000;
  static constexpr std::int64_t kMaxImageSize = 0x200000;

  // Takes the driver path (null: none on this system) and, when the file exists, its version.
  void ReadVersion(const char* path);
  bool IsLimitedVersion() const { return IsLimitedDriverVersion(version_); }
  // The limit found in the driver file, or kNotLimitedVersion .. kBadGuardBytes.
  std::int32_t FindLimit();

  const DriverVersion& Version() const { return version_; }
  // The offset in the image at which the limit was found; 0 until found.
  std::uint32_t Result() const { return result_; }
  const std::string& DriverPath() const { return driver_path_; }

 private:
  std::uint32_t result_ = 0;
  DriverVersion version_;
  std::string driver_path_;
};

}  // namespace engine::task
