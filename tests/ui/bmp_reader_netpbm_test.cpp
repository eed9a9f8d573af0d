// SPDX-License-Identifier: MIT
// The reader against BMP files that a user's tool writes: Netpbm's ppmtobmp, at 24 and 8 bits.
#include <gtest/gtest.h>

#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"
#include "ui/bmp_reader.hpp"

namespace {

class BmpReaderNetpbm : public test_support::SandboxedTest {};

TEST_F(BmpReaderNetpbm, reads_what_ppmtobmp_writes) {
  const std::string ppmtobmp = test_support::RequireProgram("ppmtobmp", "netpbm");
  ASSERT_FALSE(ppmtobmp.empty());
  // 5 x 3, an odd width so that 24-bit rows are padded; colours from the position.
  const int w = 5, h = 3;
  std::string ppm = "P6\n5 3\n255\n";
  auto colour = [](int x, int y) { return 0x102030u + 0x200000u * x + 0x000400u * y + 0x11u * (x ^ y); };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint32_t c = colour(x, y);
      ppm += {static_cast<char>(c >> 16), static_cast<char>(c >> 8), static_cast<char>(c)};
    }
  test_support::WriteFile(sandbox_ / "in.ppm", ppm);
  for (const char* bpp : {"-bpp=24", "-bpp=8"}) {
    SCOPED_TRACE(bpp);
    // -quiet keeps standard error empty: the output is the file alone.
    auto run = test_support::RunChecked({ppmtobmp, "-quiet", "-windows", bpp, sandbox_ / "in.ppm"});
    const std::vector<std::uint8_t> bytes(run.output.begin(), run.output.end());
    const ui::BmpResult result = ui::DecodeBmp(bytes);
    ASSERT_EQ(result.error, ui::BmpError::kNone) << ui::BmpErrorText(result.error);
    ASSERT_EQ(result.image.width, w);
    ASSERT_EQ(result.image.height, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        EXPECT_EQ(result.image.pixels[static_cast<std::size_t>(y * w + x)], 0xFF000000u | colour(x, y))
            << x << "," << y;
  }
}

}  // namespace
