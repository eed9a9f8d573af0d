// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "app/download_controller.hpp"
#include "app/status_text.hpp"
#include "engine/base/md5.hpp"
#include "platform/installer_launch.hpp"
#include "platform/system_shutdown.hpp"
#include "telemetry/message_box.hpp"
#include "telemetry/report.hpp"

namespace app {

namespace {

constexpr int kIdNo = 7;
constexpr int kRepairRounds = 5;
constexpr int kReloadAttempts = 4;
constexpr std::size_t kReadBlock = 4096;

constexpr char kRepairFailedText[] =
    "修复失败：\r\n\r\n多次修复安装文件仍然出错，请尝试其他方式下载客户端\r\n或重启下载器进行再次修复";
constexpr char kInstallFailedCaption[] = "安装失败";

std::string Printf(const char* format, const std::string& a) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, format, a.c_str());
  return buffer;
}

std::string RoundsText(int rounds) { return "修复次数：" + std::to_string(rounds); }

std::string DigestText(const std::uint8_t (&digest)[engine::base::kMd5HashSize]) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// The reason the shell's open call gives for a result of 32 or less.
const char* OpenFailureReason(int result) {
  switch (result) {
    case 2:
      return "The specified file was not found.";
    case 3:
      return "The specified path was not found.";
    case 5:
      return "The operating system denied access to the specified file.";
    case 8:
      return "There was not enough memory to complete the operation.";
    case 11:
      return "The .exe file is invalid (non-Win32 .exe or error in .exe image).";
    case 26:
      return "A sharing violation occurred.";
    case 27:
      return "The file name association is incomplete or invalid.";
    case 28:
      return "The DDE transaction could not be completed because the request timed out.";
    case 29:
      return "The DDE transaction failed.";
    case 30:
      return "The DDE transaction could not be completed because other DDE transactions were being processed.";
    case 31:
      return "There is no application associated with the given file name extension. This error will also be "
             "returned if you attempt to print a file that is not printable.";
    case 32:
      return "The specified DLL was not found.";
    default:
      return "Unknown open failed";
  }
}

// The entrance comes from the task INI, which anyone who can write the data folder may edit: it
// must name a file below the save folder, never an absolute path or one that climbs out.
bool IsPathBelowFolder(const std::string& relative) {
  if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string::npos) return false;
  std::size_t start = 0;
  while (start <= relative.size()) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    const std::string_view part(relative.data() + start, end - start);
    if (part == "..") return false;
    start = end + 1;
  }
  return relative.back() != '/';
}

void InstallFailedBox(telemetry::OwnerWindow owner, const std::string& text) {
  telemetry::ShowMessageBoxAsync(owner, text, kInstallFailedCaption, telemetry::kMbOk);
}

}  // namespace

void CDownloadController::PromptVerify() {
  if (ModalMessage("是否验证安装文件的正确性？", telemetry::kMbYesNo) == kIdNo) {
    telemetry::ReportEvent("11100002", "", 0);
    LaunchInstaller(false);
    return;
  }
  telemetry::ReportEvent("11100001", "", 0);
  StartVerify(true);
}

void CDownloadController::StartVerify(bool installAfter) {
  bool launch = false;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (state_ == kStateCheckRecover) {
      Message("部分文件错误，正在修复中...");
      return;
    }
    if (state_ == kStateMd5Checking) {
      Message("MD5计算工作中……请等待完成");
      return;
    }
    if (state_ == kStateFailed && download_progress_ == 10000) {
      Message(kRepairFailedText);
      return;
    }
    if (state_ != kStateFinished && state_ != kStateCheckFinished) {
      Message("请先将客户端下载完成，再点击检查按钮");
      return;
    }
    launch = state_ == kStateCheckFinished;
    if (!launch) {
      state_ = kStateMd5Checking;
      SetVerifyProgress(0, 0);
      install_after_verify_ = installAfter;
    }
  }
  if (launch) {
    LaunchInstaller(true);
    return;
  }
  WriteTaskHeader();
  // A previous run has ended (it left state 8 behind it); its thread object must be joined before
  // it can hold the new one.
  if (verify_thread_.joinable()) verify_thread_.join();
  try {
    verify_thread_ = std::thread([this] { VerifyThread(); });
  } catch (const std::system_error&) {
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      // Back to 8 so that the install button can try again instead of waiting for a thread
      // that never ran.
      if (state_ == kStateMd5Checking) state_ = kStateFinished;
    }
    Message("检查线程创建失败，请重试");
  }
}

int CDownloadController::VerifyThread() {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    repaired_ = false;
  }
  for (int i = 0; i < kPartCount; ++i) {
    std::string name;
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      last_actual_md5_.clear();
      name = names_[i];
    }
    bool ok = VerifyPartMd5(i, true);
    if (stopping_) return -2;
    if (!ok) {
      std::string actual;
      {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        actual = last_actual_md5_;
      }
      telemetry::ReportFileEvent("11500201", name, Printf("MD5 unmatched (%s)", actual));
    }
    int rounds = 0;
    while (!ok && rounds < kRepairRounds) {
      {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        state_ = kStateCheckRecover;
        repair_progress_ = 0;
        repair_speed_ = 0;
        reload_failed_ = false;
        repair_handle_ = 0;
      }
      StopPartTask(i);
      for (int attempt = 0; attempt < kReloadAttempts; ++attempt)
        if (ReloadPartTask(i, true) == 0) break;
      bool reload_failed = false;
      {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        reload_failed = reload_failed_;
        if (!reload_failed) repair_handle_ = handles_[i];
      }
      if (reload_failed) {
        Message("修复出错，请尝试重新启动下载器");
        return -1;
      }
      // No time limit: the part finishes when its sources allow. Only the controller's end stops
      // the wait, so that its destructor can join this thread.
      for (;;) {
        if (!services_.clock->Sleep(1000, stopping_)) return -2;
        std::lock_guard<std::recursive_mutex> guard(lock_);
        EngineTaskStatus status{};
        const bool read = services_.engine->EngineGetTaskStatus(handles_[i], &status) == 0;
        if (read && status.progress >= 10000) break;
        repair_progress_ = read ? status.progress : 0;
        repair_speed_ = read ? static_cast<std::int32_t>(status.currentSpeed) : 0;
      }
      WriteFinishInfo(i);
      {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        state_ = kStateMd5Checking;
      }
      ok = VerifyPartMd5(i, false);
      if (stopping_) return -2;
      ++rounds;
      if (ok) telemetry::ReportFileEvent("11100003", name, RoundsText(rounds));
    }
    if (!ok) {
      Message(kRepairFailedText);
      telemetry::ReportFileEvent("11990501", name, RoundsText(kRepairRounds));
      std::lock_guard<std::recursive_mutex> guard(lock_);
      state_ = kStateFailed;
      return -2;
    }
  }
  telemetry::ReportEvent("11100004", "", 0);
  bool install_after = false;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    state_ = kStateCheckFinished;
    install_after = install_after_verify_;
  }
  if (install_after && services_.window != nullptr) services_.window->PostVerifyFinished();
  return 0;
}

bool CDownloadController::VerifyPartMd5(int part, bool recordActual) {
  if (part < 0 || part >= kPartCount) return false;
  std::string name;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    name = names_[part];
  }
  const std::string path = InSaveFolder(name);
  const std::string& expected = services_.job->parts[part].md5;
  const std::string actual = ComputeFileMd5(part, path);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (actual.empty() || actual != expected) {
    repaired_ = true;
    SetVerifyProgress(part, 0);
    Log("MD5不匹配：" + name + "，Except：" + expected + "，Actural：" + actual);
    if (recordActual) last_actual_md5_ = actual;
    if (part == 0) verified_installer_path_.clear();
    return false;
  }
  Log("MD5匹配：" + name + "，Except：" + expected + "，Actural：" + actual);
  if (part == 0) verified_installer_path_ = path;
  return true;
}

std::string CDownloadController::ComputeFileMd5(int part, const std::string& path) {
  SetVerifyProgress(part, 0);
  // Only a regular file: opening a FIFO left in the save folder would block this thread for good.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return {};
  const std::uintmax_t length = std::filesystem::file_size(path, error);
  if (error) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  const std::uint64_t blocks = length / kReadBlock;

  engine::base::MD5Context context;
  engine::base::MD5Init(&context);
  char buffer[kReadBlock];
  std::uint64_t reads = 0;
  for (;;) {
    in.read(buffer, sizeof buffer);
    const std::streamsize got = in.gcount();
    if (in.bad()) return {};
    if (got <= 0) break;
    engine::base::MD5Update(&context, buffer, got);
    ++reads;
    // A file shorter than one block has no block count to divide by: it is done after its one
    // read. Longer ones pass 10000 on a last short read, which every reader takes as done.
    const std::int32_t progress =
        blocks == 0
            ? 10000
            : static_cast<std::int32_t>(std::floor(static_cast<double>(reads) * 10000.0 / static_cast<double>(blocks)));
    SetVerifyProgress(part, progress);
    // A part of gigabytes would keep the controller's end waiting for the whole file.
    if (stopping_) return {};
  }
  if (blocks == 0) SetVerifyProgress(part, 10000);
  std::uint8_t digest[engine::base::kMd5HashSize];
  engine::base::MD5Final(digest, &context);
  return DigestText(digest);
}

void CDownloadController::SetVerifyProgress(int part, std::int32_t progress) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  verify_part_ = part;
  verify_progress_ = progress;
}

std::int32_t CDownloadController::GetVerifyProgress() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Weighed in KiB with a floor of 1, so that a part smaller than a MiB still counts; for the
  // real job's parts the shares are those of the MiB weights up to rounding.
  std::uint64_t total = 0, sum = 0;
  for (int i = 0; i < kPartCount; ++i) {
    const std::uint64_t weight = std::max<std::uint64_t>(1, services_.job->parts[i].size >> 10);
    total += weight;
    if (i < verify_part_) {
      sum += weight * 10000;
    } else if (i == verify_part_) {
      const std::int32_t progress = std::max<std::int32_t>(0, verify_progress_);
      sum += weight * static_cast<std::uint64_t>(progress > 9999 ? 10000 : progress);
    }
  }
  return static_cast<std::int32_t>(sum / total);
}

std::int32_t CDownloadController::GetRepairProgress() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return repair_progress_;
}

std::int32_t CDownloadController::GetRepairSpeedText(char* buffer, const std::int32_t* capacity) const {
  std::string text;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    text = FormatSpeed(static_cast<std::uint32_t>(std::max<std::int32_t>(0, repair_speed_)));
  }
  return CopyGetterText(text, buffer, capacity);
}

void CDownloadController::LaunchInstaller(bool verified) {
  const telemetry::OwnerWindow owner = services_.window ? services_.window->Owner() : 0;
  std::int32_t previous = kStateReady;
  std::string entrance, save_folder, verified_path;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    previous = state_;
    state_ = kStateInstalling;
    // Before the task INI gave one, the entrance is the installer's own file name.
    entrance = installer_entrance_.empty() ? installer_name_ : installer_entrance_;
    save_folder = save_folder_;
    verified_path = verified_installer_path_;
  }
  auto restore = [&] {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    state_ = previous;
  };
  const std::string reason_head =
      std::string("安装程序无法正常打开，原因：") + (verified ? "本次安装前通过了校验" : "本次安装前没有校验");
  auto report_failure = [&](const std::string& text) {
    try {
      telemetry::ReportFileEvent("11600101", entrance, text);
    } catch (const std::exception&) {
      Log("DC failed", 28);
    }
  };

  if (!IsPathBelowFolder(entrance)) {
    restore();
    const std::string text = reason_head + "Installer path outside the save folder: " + entrance;
    InstallFailedBox(owner, "安装程序路径无效");
    Log(text);
    report_failure(text);
    return;
  }
  const std::string path = InSaveFolder(entrance);
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    restore();
    InstallFailedBox(owner, "安装程序丢失");
    telemetry::ReportFileEvent("11600102", entrance, "用户点击安装按钮，但是找不到安装程序，安装失败");
    Log("安装失败] [用户点击安装按钮，但是找不到安装程序");
    return;
  }
  // Downloaded code runs only when its digest matched in this run: a declined verification, or a
  // job found complete at start-up, still checks the installer (part 0) itself.
  if (path != verified_path) {
    const std::string actual = ComputeFileMd5(0, path);
    if (actual.empty() || actual != services_.job->parts[0].md5) {
      restore();
      const std::string text = reason_head + Printf("MD5 unmatched (%s)", actual);
      InstallFailedBox(owner, "安装程序校验失败，请点击安装并选择验证以修复安装文件");
      Log(text);
      report_failure(text);
      return;
    }
    std::lock_guard<std::recursive_mutex> guard(lock_);
    verified_installer_path_ = path;
  }

  const int result = services_.installer ? services_.installer->Open(path, save_folder) : 0;
  restore();
  if (result <= 32) {
    const std::string text = reason_head + OpenFailureReason(result);
    InstallFailedBox(owner, "安装程序无法正常打开");
    Log(text);
    report_failure(text);
    return;
  }
  Log("开始安装] [用户点击安装按钮");
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    installer_started_ = true;
  }
  if (services_.window != nullptr) services_.window->Destroy();
}

void CDownloadController::ShutdownComputer() {
  // The system's shutdown service decides whether this user may power the machine off: no
  // privilege of our own to raise and drop again.
  if (services_.shutdown == nullptr || !services_.shutdown->ScheduleWarnedShutdown(60, "一分钟后将自动关机"))
    Message("自动关机失败，请手动关机");
}

}  // namespace app
