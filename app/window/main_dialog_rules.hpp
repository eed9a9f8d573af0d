// SPDX-License-Identifier: MIT
#pragma once
// The main dialog's fixed layout and the pure rules behind it: which control shows what in which
// job state, where a click lands, which text each area shows and how wide the bars are. Everything
// here is a function of its arguments, so the dialog only gathers values and applies the answers.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace app::window {

// The window: 411 x 307 with the part list closed, 78 pixels taller with it open.
inline constexpr int kDialogWidth = 411;
inline constexpr int kDialogHeight = 307;
inline constexpr int kPartListExtraHeight = 78;

// Colour key of the window and button regions: RGB(232, 5, 246).
inline constexpr std::uint8_t kKeyRed = 232, kKeyGreen = 5, kKeyBlue = 246;
// Rows of the closed background whose keyed pixels cut the window's shape.
inline constexpr int kClosedShapeFirstRow = 283;
inline constexpr int kClosedShapeLastRow = 308;

// Controls of the main dialog.
enum MainControlId : int {
  kIdModify = 1002,
  kIdStart = 1007,
  kIdPartList = 1009,
  kIdMinimise = 1010,
  kIdClose = 1011,
  kIdSettings = 1013,
  kIdInstall = 1041,
  kIdView = 1042,
  kIdPause = 1043,
  kIdContinue = 1044,
};

// The dialog's own messages (WM_USER based) and the command id the tray menu's item sends.
inline constexpr std::uint32_t kWmUser = 0x0400;
inline constexpr std::uint32_t kMsgCloseChoice = kWmUser + 10;
inline constexpr std::uint32_t kMsgSpeedSetting = kWmUser + 100;
inline constexpr std::uint32_t kMsgShutdownSetting = kWmUser + 101;
inline constexpr std::uint32_t kMsgP2PSetting = kWmUser + 102;
inline constexpr std::uint32_t kMsgVerifyFinished = kWmUser + 104;
inline constexpr std::uint32_t kMsgTrayNotify = kWmUser + 1001;
inline constexpr int kIdCancel = 2;

// Bitmap ids of the skin.
inline constexpr std::uint32_t kBitmapBackgroundOpen = 140;
inline constexpr std::uint32_t kBitmapBackgroundClosed = 186;
inline constexpr std::uint32_t kBitmapBarEmpty = 170;
inline constexpr std::uint32_t kBitmapBarDownload = 171;
inline constexpr std::uint32_t kBitmapBarVerify = 172;
inline constexpr std::uint32_t kBitmapScrollThumb = 156;
inline constexpr std::uint32_t kBitmapScrollTrack = 163;
inline constexpr std::uint32_t kIconApplication = 128;

struct DialogRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool operator==(const DialogRect&) const = default;
};

// One picture button of the dialog. `bitmaps` in the order normal, pressed, hover, clicked, disabled
// (0: the normal one).
struct MainButtonLayout {
  int id;
  const char* text;
  DialogRect rect;
  std::array<std::uint32_t, 5> bitmaps;
  bool shown;         // visible after the dialog's initialisation
  bool transparent;   // keeps the button's transparency (the others get it switched off)
  bool keyed_region;  // gets a region cut from its first bitmap by the colour key
};

// The nine picture buttons in the order the dialog creates them.
std::span<const MainButtonLayout> MainButtons();
const MainButtonLayout* FindMainButton(int id);

inline constexpr DialogRect kPartListHiddenRect{0, 342, 408, 420};
// The list fills the rows the window grows by, so that every row it scrolls to lies inside the
// window. It starts one row below the toggle strip, whose spot reaches down to row 307; that row
// shows the list's own background from the skin.
inline constexpr DialogRect kPartListShownRect{0, kDialogHeight + 1, 408, kDialogHeight + kPartListExtraHeight};
inline constexpr int kPartListColumn0Width = 280;
inline constexpr int kPartListColumn1Width = 128;

// The text areas; areas 5 and 8 are not used.
enum TextArea : int {
  kAreaVersion = 0,
  kAreaSaveLabel = 1,
  kAreaSavePath = 2,
  kAreaSize = 3,
  kAreaSpeed = 4,
  kAreaRemaining = 6,
  kAreaBars = 7,
  kAreaCompletion = 9,
  kAreaProgressLabel = 10,
  kAreaPercent = 11,
};
inline constexpr int kTextAreaCount = 12;

enum class AreaAlign { kLeft, kCentre, kRight };

struct TextAreaLayout {
  DialogRect rect;  // empty for the unused areas
  std::uint8_t red, green, blue;
  AreaAlign align;
  // Cut with an ellipsis when wider than the area (else clipped at its edge).
  bool elide;
};
const TextAreaLayout& AreaLayout(int area);

// ---- buttons by job state

enum class ButtonOp { kShow, kHide, kEnable, kDisable };
struct ButtonChange {
  int id;
  ButtonOp op;
  bool operator==(const ButtonChange&) const = default;
};

// What `UpdateButtonsForState` does in `state` with the low-disk copy `low`, in order.
std::vector<ButtonChange> ButtonChangesForState(std::int32_t state, bool low);

// ---- hit tests (client pixels)

// The top band by which the borderless window is dragged.
bool InDragBand(int x, int y);
// The spot whose click opens and closes the part list.
bool InPartListToggle(int x, int y);

// ---- area texts

// The speed area in `state`. `speedText` is GetSpeedText's text; `drawCounter` the repair draw counter
// after this draw's increment.
std::string SpeedAreaText(std::int32_t state, const std::string& speedText, std::int32_t repairProgress,
                          std::uint32_t drawCounter, const std::string& repairSpeedText);
// The label before the percent text.
std::string ProgressLabelText(std::int32_t state);
// The percent text: "%3.2f%%" of the progress in 1/10000 that the state shows, "准备中" while a repair
// has not started.
std::string PercentAreaText(std::int32_t state, std::int32_t downloadProgress, std::int32_t verifyProgress,
                            std::int32_t repairProgress);
// "%3.2f%%" of `hundredths` / 100, with a decimal point whatever the locale.
std::string FormatTwoDecimalPercent(std::int32_t hundredths);
// The completion text, nullopt in the states that show the speed, label and percent instead.
std::optional<std::string> CompletionAreaText(std::int32_t state, bool repaired);
// Whether the full paint shows the completion text (8, 12, 13) instead of the speed row.
bool ShowsCompletionText(std::int32_t state);

// ---- progress bars

// States 10 to 13 show the verification bar over the download bar.
bool IsVerifyingState(std::int32_t state);
// Whole percent of a progress in 1/10000, clamped to 0..100.
int WholePercent(std::int32_t progress);
// Columns of the fill bitmap for `percent` of an area `areaWidth` wide.
int BarFillWidth(int areaWidth, int percent);

// ---- folder choice

// Where the folder chooser starts: the parent of the job folder that the save path ends in (the path
// itself when it does not end in `gameFolder`).
std::string FolderChooserStart(const std::string& savePath, const std::string& gameFolder);
// The save path for a chosen folder: the folder, one '/', the job folder.
std::string SavePathForChosenFolder(const std::string& folder, const std::string& gameFolder);

}  // namespace app::window
