// SPDX-License-Identifier: MIT
#pragma once
// Profile (INI) files read and written the way the Windows profile functions do it: section and
// key names ignore ASCII case, the first match wins, blanks around names and values are dropped,
// a value in matching double quotes loses them. A write keeps every other line of the file, and
// the file is replaced atomically (temporary file, fsync, rename); a write of the value a key
// already has does not touch the file.
//
// The format, line by line (LF or CRLF; a UTF-8 byte-order mark at the start is skipped):
//   [Section]       a section header: the name runs to the first ']'
//   key=value       a key of the section above; lines before the first header belong to none
//   ; comment       ignored, as are blank lines and lines without '='
// A written value that would not read back as it is (blanks at either end, or a value that is
// itself in double quotes) is stored in double quotes.
//
// Limits: a file larger than `kProfileFileCap` is refused (a read answers as for a missing file,
// a write fails). Texts holding CR, LF or NUL are refused, as are section names with ']' and key
// names with '=' or starting with ';' or '['.
//
// Every file operation goes through the current file backend (file_backend.hpp). Thread-safe:
// writes of this process are serialised, so two threads that change different keys of one file
// both keep their change.
#include <cstdint>
#include <string>

namespace platform {

inline constexpr std::int64_t kProfileFileCap = 1 << 20;

// GetPrivateProfileStringA: the value, or `fallback` when the file, section or key is missing.
std::string GetProfileString(const std::string& path, const std::string& section, const std::string& key,
                             const std::string& fallback = {});
// GetPrivateProfileIntA: the leading decimal number of the value (blanks and a sign allowed),
// `fallback` when the key is missing or its value is empty, 0 when the value does not start with
// a number. Numbers beyond the 32-bit range are clamped to it.
std::int32_t GetProfileInt(const std::string& path, const std::string& section, const std::string& key,
                           std::int32_t fallback);
// WritePrivateProfileStringA with a value: creates the file, section or key as needed (a new key
// goes after the last key of its section, a new section at the end of the file). False when the
// file cannot be written (or the texts are refused, see above).
bool WriteProfileString(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& value);

}  // namespace platform
