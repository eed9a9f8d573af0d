// SPDX-License-Identifier: MIT
#pragma once
// Message boxes on threads of their own, so that the timer, worker or UI thread that raises one is
// never blocked by the user. Once the machine id is known, each box's text ends with it in
// full-width parentheses: "\n（0x........, 0x........）".
//
// The window layer installs the presenter that draws the real dialog; tests install a recording
// one. With no presenter installed a box is dropped.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace telemetry {

// The MessageBox type bits the callers pass (buttons and icon), kept as their Win32 values.
inline constexpr unsigned kMbOk = 0x0;
inline constexpr unsigned kMbOkCancel = 0x1;
inline constexpr unsigned kMbYesNo = 0x4;
inline constexpr unsigned kMbIconError = 0x10;
inline constexpr unsigned kMbIconQuestion = 0x20;
inline constexpr unsigned kMbIconWarning = 0x30;
inline constexpr unsigned kMbIconInformation = 0x40;

// An opaque owner window handle of the window layer (0: none).
using OwnerWindow = std::uintptr_t;

class MessageBoxPresenter {
 public:
  virtual ~MessageBoxPresenter() = default;
  // Runs on the box's own thread as soon as it starts, before it takes its arguments.
  virtual void OnBoxThreadStart() {}
  // Shows the box and returns when the user has closed it (the answer is not passed on). Called
  // on the box's own thread; several boxes may be open at once.
  virtual int Show(OwnerWindow owner, const std::string& text, const std::string& caption, unsigned type) = 0;
};

// Installs the presenter; boxes already open keep the one they started with.
void SetMessageBoxPresenter(std::shared_ptr<MessageBoxPresenter> presenter);

inline constexpr std::chrono::milliseconds kBoxStartWait{2000};

// Shows a box on a new thread. 1 when the thread took its arguments within `start_wait`, 0 when
// it could not be made or started later (the box still appears then). The caller's texts may end
// right after the call.
int ShowMessageBoxAsync(OwnerWindow owner, const std::string& text, const std::string& caption, unsigned type,
                        std::chrono::milliseconds start_wait = kBoxStartWait);

// The box text: `text`, then "\n（" id "）" when `machine_id` is not empty.
std::string WithMachineId(const std::string& text, const std::string& machine_id);

}  // namespace telemetry
