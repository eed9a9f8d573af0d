// SPDX-License-Identifier: MIT
#pragma once
// Conversion between Windows code pages (numbered as Windows numbers them) with iconv. The
// program's own texts are UTF-8: code page 0 (the "ANSI" page) and 65001 both mean UTF-8 here.
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The iconv name of a code page, or null when it is not known.
const char* CodePageName(int code_page);

// The bytes converted from one code page to the other; nullopt when either page is unknown or
// any byte sequence is invalid in the source page or has no form in the target page.
std::optional<std::string> ConvertCodePage(std::string_view bytes, int from_code_page, int to_code_page);

}  // namespace platform
