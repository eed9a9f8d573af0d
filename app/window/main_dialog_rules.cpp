// SPDX-License-Identifier: MIT
#include "app/window/main_dialog_rules.hpp"

#include <charconv>
#include <system_error>

namespace app::window {
namespace {

constexpr MainButtonLayout kButtons[] = {
    {kIdStart, "开始", {318, 244, 403, 276}, {198, 200, 199, 0, 201}, false, true, true},
    {kIdPause, "暂停", {318, 244, 403, 276}, {202, 204, 203, 0, 205}, false, false, true},
    {kIdContinue, "继续", {318, 244, 403, 276}, {210, 212, 211, 0, 213}, false, false, true},
    {kIdInstall, "安装", {318, 244, 403, 276}, {231, 233, 232, 0, 234}, false, false, true},
    {kIdModify, "修改", {372, 203, 398, 229}, {214, 216, 215, 0, 235}, true, false, false},
    {kIdView, "查看", {372, 203, 398, 229}, {214, 216, 215, 0, 235}, false, false, false},
    {kIdSettings, "o", {318, 10, 343, 35}, {228, 230, 229, 0, 0}, true, false, false},
    {kIdMinimise, "-", {346, 10, 371, 35}, {218, 220, 219, 0, 0}, true, false, false},
    {kIdClose, "X", {374, 10, 399, 35}, {222, 224, 223, 0, 0}, true, false, false},
};

constexpr TextAreaLayout kAreas[kTextAreaCount] = {
    {{9, 205, 130, 230}, 255, 255, 255, AreaAlign::kLeft, false},    // version caption
    {{190, 205, 250, 230}, 114, 130, 145, AreaAlign::kLeft, false},  // "保存位置:"
    {{255, 205, 367, 230}, 79, 193, 255, AreaAlign::kLeft, true},    // save path
    {{9, 260, 124, 280}, 114, 130, 145, AreaAlign::kLeft, false},    // size
    // The speed, the progress label and the percent leave a few pixels between each other and the
    // button at their widest ("1024.0 KB/s", "100.00%").
    {{129, 260, 200, 280}, 114, 130, 145, AreaAlign::kLeft, false},  // speed, verification and repair texts
    {{}, 0, 0, 0, AreaAlign::kLeft, false},                          // not used
    // The remaining time has no place of its own in the skin: it takes the toggle strip right of the
    // toggle, ending under the button, in the grey of the other figures (black is not seen on the
    // strip).
    {{224, 284, 402, 306}, 114, 130, 145, AreaAlign::kRight, false},
    {{11, 244, 297, 256}, 0, 0, 0, AreaAlign::kLeft, false},          // progress bars
    {{}, 0, 0, 0, AreaAlign::kLeft, false},                           // not used
    {{129, 260, 312, 280}, 79, 193, 255, AreaAlign::kCentre, false},  // completion text
    {{204, 260, 256, 280}, 114, 130, 145, AreaAlign::kLeft, false},   // progress label
    // The percent ends where the window's side margin (9 px) before the button does, whatever its
    // width: right-aligned, not centred.
    {{257, 260, 309, 280}, 79, 193, 255, AreaAlign::kRight, false},  // percent
};

}  // namespace

std::span<const MainButtonLayout> MainButtons() { return kButtons; }

const MainButtonLayout* FindMainButton(int id) {
  for (const MainButtonLayout& b : kButtons)
    if (b.id == id) return &b;
  return nullptr;
}

const TextAreaLayout& AreaLayout(int area) {
  static const TextAreaLayout kNone{};
  return area >= 0 && area < kTextAreaCount ? kAreas[area] : kNone;
}

std::vector<ButtonChange> ButtonChangesForState(std::int32_t state, bool low) {
  using enum ButtonOp;
  const ButtonOp lowOp = low ? kDisable : kEnable;
  std::vector<ButtonChange> out;
  bool swapModifyForView = true;
  switch (state) {
    case 0:
      return {{kIdStart, lowOp}};
    case 3:
      return {{kIdPause, kShow}, {kIdStart, kHide}, {kIdPause, kEnable}, {kIdModify, kDisable}};
    case 4:
    case 6:
      out = {{kIdContinue, kHide}, {kIdPause, kShow}, {kIdPause, lowOp}};
      break;
    case 5:
      out = {{kIdPause, kHide}, {kIdContinue, kShow}, {kIdContinue, lowOp}};
      break;
    case 7:
      out = {{kIdPause, kDisable}, {kIdContinue, kDisable}, {kIdInstall, kDisable}, {kIdStart, kDisable}};
      break;
    case 8:
    case 12:
      out = {{kIdStart, kHide}, {kIdPause, kHide}, {kIdContinue, kHide}, {kIdInstall, kShow}, {kIdInstall, kEnable}};
      break;
    case 10:
    case 11:
      out = {{kIdStart, kHide}, {kIdPause, kHide}, {kIdContinue, kHide}, {kIdInstall, kShow}, {kIdInstall, kDisable}};
      break;
    case 15:
    case 16:
      return {{kIdPause, kDisable}, {kIdModify, kDisable}};
    default:
      swapModifyForView = false;
      break;
  }
  if (swapModifyForView) {
    out.push_back({kIdModify, kHide});
    out.push_back({kIdView, kShow});
  }
  return out;
}

bool InDragBand(int x, int y) { return x >= 0 && x < kDialogWidth && y >= 0 && y < 38; }

bool InPartListToggle(int x, int y) { return x >= 186 && x <= 217 && y >= 278 && y <= 307; }

std::string SpeedAreaText(std::int32_t state, const std::string& speedText, std::int32_t repairProgress,
                          std::uint32_t drawCounter, const std::string& repairSpeedText) {
  if (state == 10) return "文件验证中...";
  if (state == 11) {
    if (repairProgress == 0) return "修复准备...";
    return drawCounter % 12 < 4 ? "修复中..." : repairSpeedText;
  }
  return speedText;
}

std::string ProgressLabelText(std::int32_t state) {
  if (state == 10 || state == 12) return "验证进度:";
  if (state == 11) return "修复进度:";
  return "当前进度:";
}

std::string FormatTwoDecimalPercent(std::int32_t hundredths) {
  // std::to_chars never follows the locale; the quotient of an integer by 100 rounds to its own
  // two decimals, as printf's "%3.2f" gives them.
  char buf[64];
  const auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, static_cast<double>(hundredths) / 100.0, std::chars_format::fixed, 2);
  std::string out = ec == std::errc() ? std::string(buf, end) : std::string("0.00");
  while (out.size() < 3) out.insert(out.begin(), ' ');
  return out + '%';
}

std::string PercentAreaText(std::int32_t state, std::int32_t downloadProgress, std::int32_t verifyProgress,
                            std::int32_t repairProgress) {
  if (state == 11) return repairProgress == 0 ? "准备中" : FormatTwoDecimalPercent(repairProgress);
  if (state == 10 || state == 12) return FormatTwoDecimalPercent(verifyProgress);
  return FormatTwoDecimalPercent(downloadProgress);
}

std::optional<std::string> CompletionAreaText(std::int32_t state, bool repaired) {
  if (state == 12) return std::string(repaired ? "√ 修复成功" : "√ 验证通过");
  if (state == 8 || state == 13) return std::string("下载完成");
  return std::nullopt;
}

bool ShowsCompletionText(std::int32_t state) { return state == 8 || state == 12 || state == 13; }

bool IsVerifyingState(std::int32_t state) { return state >= 10 && state <= 13; }

int WholePercent(std::int32_t progress) {
  const int p = progress / 100;
  return p < 0 ? 0 : (p > 100 ? 100 : p);
}

int BarFillWidth(int areaWidth, int percent) {
  if (percent <= 0 || areaWidth <= 0) return 0;
  if (percent >= 100) return areaWidth;
  return areaWidth * percent / 100;
}

std::string FolderChooserStart(const std::string& savePath, const std::string& gameFolder) {
  const std::string tail = "/" + gameFolder;
  if (!gameFolder.empty() && savePath.size() > tail.size() &&
      savePath.compare(savePath.size() - tail.size(), tail.size(), tail) == 0)
    return savePath.substr(0, savePath.size() - tail.size());
  return savePath;
}

std::string SavePathForChosenFolder(const std::string& folder, const std::string& gameFolder) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  return out + gameFolder;
}

}  // namespace app::window
