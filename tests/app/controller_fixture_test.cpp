// SPDX-License-Identifier: MIT
// The shared controller rig builds and a controller comes up and goes down on it.
#include "tests/app/controller_fixture.hpp"

namespace app_test {
namespace {

TEST(ControllerRig, a_controller_is_made_and_destroyed_on_recording_parts) {
  ControllerRig rig;
  app::CDownloadController& c = rig.Make();
  EXPECT_EQ(c.GetJobState(), app::kStateReady);
  char buffer[8];
  const std::int32_t cap = 8;
  EXPECT_EQ(app::CopyGetterText("abc", nullptr, &cap), 3);
  EXPECT_EQ(app::CopyGetterText("abcdefgh", buffer, &cap), 0);
  EXPECT_EQ(app::CopyGetterText("abcdefg", buffer, &cap), 7);
  EXPECT_STREQ(buffer, "abcdefg");
}

}  // namespace
}  // namespace app_test
