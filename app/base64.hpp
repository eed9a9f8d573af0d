// SPDX-License-Identifier: MIT
#pragma once
// The Base64 decoder of the job table's texts (RFC 4648 alphabet), with the edges the stored
// tables rely on: a text whose length is not a multiple of four decodes to nothing, a group with
// '=' as its third character yields one byte and one with '=' only as its fourth yields two, and
// either ends the decoding. The result holds at most 4095 bytes and ends before the first zero
// byte decoded, as a NUL-terminated text would.
//
// Any character outside the alphabet, and '=' as a group's first or second character, refuses the
// whole text: the result is empty. No state; safe from any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace app {

// The decoding buffer, its terminating NUL included.
inline constexpr std::size_t kBase64DecodeBuffer = 4096;

std::string Base64DecodeString(std::string_view text);

}  // namespace app
