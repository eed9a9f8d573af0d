// SPDX-License-Identifier: MIT
#include "app/window/main_dialog_rules.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

namespace app::window {
namespace {

using enum ButtonOp;

// One row of the state table. The vectors are compared element by element, so the order of the
// changes counts as well as their content.
struct ButtonCase {
  std::int32_t state;
  bool low;
  std::vector<ButtonChange> changes;
};

TEST(MainDialogRules, button_changes_follow_the_state_table) {
  // Modify and view share one rectangle, so one is hidden as the other is shown. Rows wrapped in
  // with_view expect this pair after their own changes.
  const std::vector<ButtonChange> view = {{kIdModify, kHide}, {kIdView, kShow}};
  // Takes the list by value, so each row extends its own copy and `view` stays unchanged for the
  // next.
  auto with_view = [&](std::vector<ButtonChange> v) {
    v.insert(v.end(), view.begin(), view.end());
    return v;
  };
  // The flag `low` decides between enable and disable in the paired rows: state 0 for start, state
  // 5 for continue. In state 3 pause is enabled even with it set. States 8 and 12 enable install,
  // while 10 and 11 show it disabled; an empty list means the buttons stay as they are.
  const ButtonCase cases[] = {
      {0, false, {{kIdStart, kEnable}}},
      {0, true, {{kIdStart, kDisable}}},
      {1, false, {}},
      {3, true, {{kIdPause, kShow}, {kIdStart, kHide}, {kIdPause, kEnable}, {kIdModify, kDisable}}},
      {4, false, with_view({{kIdContinue, kHide}, {kIdPause, kShow}, {kIdPause, kEnable}})},
      {6, true, with_view({{kIdContinue, kHide}, {kIdPause, kShow}, {kIdPause, kDisable}})},
      {5, false, with_view({{kIdPause, kHide}, {kIdContinue, kShow}, {kIdContinue, kEnable}})},
      {5, true, with_view({{kIdPause, kHide}, {kIdContinue, kShow}, {kIdContinue, kDisable}})},
      {7, false,
       with_view({{kIdPause, kDisable}, {kIdContinue, kDisable}, {kIdInstall, kDisable}, {kIdStart, kDisable}})},
      {8, true,
       with_view(
           {{kIdStart, kHide}, {kIdPause, kHide}, {kIdContinue, kHide}, {kIdInstall, kShow}, {kIdInstall, kEnable}})},
      {12, false,
       with_view(
           {{kIdStart, kHide}, {kIdPause, kHide}, {kIdContinue, kHide}, {kIdInstall, kShow}, {kIdInstall, kEnable}})},
      {10, false,
       with_view(
           {{kIdStart, kHide}, {kIdPause, kHide}, {kIdContinue, kHide}, {kIdInstall, kShow}, {kIdInstall, kDisable}})},
      {11, true,
       with_view(
           {{kIdStart, kHide}, {kIdPause, kHide}, {kIdContinue, kHide}, {kIdInstall, kShow}, {kIdInstall, kDisable}})},
      {15, false, {{kIdPause, kDisable}, {kIdModify, kDisable}}},
      {16, true, {{kIdPause, kDisable}, {kIdModify, kDisable}}},
      {13, false, {}},
      {17, false, {}},
  };
  for (const ButtonCase& c : cases) EXPECT_EQ(ButtonChangesForState(c.state, c.low), c.changes) << "state " << c.state;
}

TEST(MainDialogRules, hit_tests_mark_the_drag_band_and_the_list_toggle) {
  struct Case {
    int x, y;
    bool drag, toggle;
  };
  // Points lie on and just past the edges. The drag band includes x = 410 and y = 37 but not 411
  // or 38; the toggle includes x from 186 to 217 and starts at y = 278.
  const Case cases[] = {
      {0, 0, true, false},      {410, 37, true, false},   {411, 10, false, false}, {10, 38, false, false},
      {200, 290, false, true},  {185, 290, false, false}, {186, 278, false, true}, {217, 307, false, true},
      {218, 290, false, false}, {200, 277, false, false}, {-1, 5, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InDragBand(c.x, c.y), c.drag) << c.x << "," << c.y;
    EXPECT_EQ(InPartListToggle(c.x, c.y), c.toggle) << c.x << "," << c.y;
  }
}

TEST(MainDialogRules, area_texts_by_state) {
  struct Case {
    std::int32_t state;
    std::int32_t download, verify, repair;
    std::uint32_t counter;
    const char* speed;
    const char* label;
    const char* percent;
  };
  // State 5 shows the download value 12.34% although verify is 9000, so the state picks the
  // source. In state 11 a repair value of 0 means preparing; once it is above 0, the counter picks
  // between the repairing text and the speed: 1, 3 and 12 give the text, 4 the speed.
  const Case cases[] = {
      {1, 0, 0, 0, 0, "0 B/s", "当前进度:", "0.00%"},
      {4, 5000, 0, 0, 0, "1.0 KB/s", "当前进度:", "50.00%"},
      {5, 1234, 9000, 0, 0, "1.0 KB/s", "当前进度:", "12.34%"},
      {10, 10000, 2500, 0, 0, "文件验证中...", "验证进度:", "25.00%"},
      {12, 10000, 10000, 0, 0, "1.0 KB/s", "验证进度:", "100.00%"},
      {11, 10000, 3000, 0, 1, "修复准备...", "修复进度:", "准备中"},
      {11, 10000, 3000, 7, 1, "修复中...", "修复进度:", "0.07%"},
      {11, 10000, 3000, 7, 3, "修复中...", "修复进度:", "0.07%"},
      {11, 10000, 3000, 7, 4, "2.0 KB/s", "修复进度:", "0.07%"},
      {11, 10000, 3000, 7, 12, "修复中...", "修复进度:", "0.07%"},
  };
  for (const Case& c : cases) {
    // The ordinary speed differs from the "2.0 KB/s" passed for repair, so a mix-up of the two
    // arguments would show.
    const std::string speed = c.state == 1 ? "0 B/s" : "1.0 KB/s";
    EXPECT_EQ(SpeedAreaText(c.state, speed, c.repair, c.counter, "2.0 KB/s"), c.speed) << c.state;
    EXPECT_EQ(ProgressLabelText(c.state), c.label) << c.state;
    EXPECT_EQ(PercentAreaText(c.state, c.download, c.verify, c.repair), c.percent) << c.state;
  }
}

TEST(MainDialogRules, completion_text_only_in_finished_states) {
  // The flag matters in state 12, where it separates a repaired job from one that only verified.
  EXPECT_EQ(CompletionAreaText(12, true), "√ 修复成功");
  EXPECT_EQ(CompletionAreaText(12, false), "√ 验证通过");
  EXPECT_EQ(CompletionAreaText(8, true), "下载完成");
  EXPECT_EQ(CompletionAreaText(13, false), "下载完成");
  // Both functions must agree on which states are finished, so each state is put to both.
  for (std::int32_t state : {0, 1, 3, 4, 5, 6, 7, 10, 11, 15, 16}) {
    EXPECT_FALSE(CompletionAreaText(state, false)) << state;
    EXPECT_FALSE(ShowsCompletionText(state)) << state;
  }
  for (std::int32_t state : {8, 12, 13}) EXPECT_TRUE(ShowsCompletionText(state)) << state;
}

TEST(MainDialogRules, percent_format_keeps_the_decimal_point_under_any_locale) {
  const std::pair<std::int32_t, const char*> cases[] = {
      {0, "0.00%"},     {1, "0.01%"},       {99, "0.99%"},        {100, "1.00%"},
      {5000, "50.00%"}, {10000, "100.00%"}, {123456, "1234.56%"},
  };
  // A null locale only queries the current one. The returned string may be overwritten by the next
  // setlocale call, hence the copy in `saved`.
  const char* before = std::setlocale(LC_ALL, nullptr);
  const std::string saved = before ? before : "C";
  // The German locale may not be installed; the rows are then checked under the current locale,
  // and the failure message tells which case applied.
  const bool german = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  for (const auto& [v, text] : cases) EXPECT_EQ(FormatTwoDecimalPercent(v), text) << v << (german ? " (de_DE)" : "");
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(MainDialogRules, bar_width_is_the_whole_percent_of_the_area) {
  EXPECT_EQ(AreaLayout(kAreaBars).rect.Width(), 286);
  // Progress is cut to a whole percent before scaling: 9999 becomes 99, and 286 * 99 / 100 =
  // 283.14 gives 283 pixels. For the same reason 99 draws nothing. Results stay within 0 and 286
  // for negative or oversized progress.
  const std::pair<std::int32_t, int> cases[] = {
      {0, 0}, {99, 0}, {100, 2}, {5000, 143}, {9999, 283}, {10000, 286}, {25000, 286}, {-300, 0},
  };
  for (const auto& [progress, width] : cases) EXPECT_EQ(BarFillWidth(286, WholePercent(progress)), width) << progress;
}

TEST(MainDialogRules, folder_chooser_starts_at_the_parent_of_the_job_folder) {
  // The job folder is stripped only when it is the last component; another path, or an empty one,
  // comes back unchanged.
  EXPECT_EQ(FolderChooserStart("/home/u/Downloads/VORNA150108", "VORNA150108"), "/home/u/Downloads");
  EXPECT_EQ(FolderChooserStart("/home/u/other", "VORNA150108"), "/home/u/other");
  EXPECT_EQ(FolderChooserStart("", "VORNA150108"), "");
  // The reverse step appends the job folder with exactly one slash, also when the chosen folder
  // ends in one or is the root itself.
  EXPECT_EQ(SavePathForChosenFolder("/mnt/games", "VORNA150108"), "/mnt/games/VORNA150108");
  EXPECT_EQ(SavePathForChosenFolder("/mnt/games/", "VORNA150108"), "/mnt/games/VORNA150108");
  EXPECT_EQ(SavePathForChosenFolder("/", "VORNA150108"), "/VORNA150108");
}

TEST(MainDialogRules, control_table_places_the_shared_buttons_together) {
  ASSERT_EQ(MainButtons().size(), 9u);
  // These four occupy the same place, which is why the state table hides some of them when it
  // shows another.
  for (int id : {kIdStart, kIdPause, kIdContinue, kIdInstall})
    EXPECT_EQ(FindMainButton(id)->rect, (DialogRect{318, 244, 403, 276})) << id;
  EXPECT_EQ(FindMainButton(kIdModify)->rect, FindMainButton(kIdView)->rect);
  EXPECT_EQ(FindMainButton(kIdSettings)->bitmaps, (std::array<std::uint32_t, 5>{228, 230, 229, 0, 0}));
  // An id outside the table gives null, so callers with an unchecked id must test the result.
  EXPECT_EQ(FindMainButton(4242), nullptr);
}

}  // namespace
}  // namespace app::window
