// SPDX-License-Identifier: MIT
#pragma once
// Random bytes from the kernel (the stand-in for UuidCreate's randomness).
#include <cstddef>

namespace platform {

// Fills the buffer; false only when the kernel gives no randomness.
[[nodiscard]] bool FillRandom(void* buffer, std::size_t n);

}  // namespace platform
