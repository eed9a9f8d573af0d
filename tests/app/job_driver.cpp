// SPDX-License-Identifier: MIT
// Runs the built-in job through the download controller with the real engine and no window, for
// the whole-job tests: the main thread plays the window (its commands and its two timers), the
// standard input brings the user's presses, the standard output reports what the window would show.
//
//   job_driver --data-home DIR --save-root DIR --cwd DIR [--answer yes|no] [--wrong-md5 PART]
//
// --wrong-md5 gives one part an expected digest that its bytes never have.
//
// Commands, one per line: "main" (the main button), "limit <KB/s>" (the settings dialog's speed
// limit, 0 for none), "quit" (close the window).
// Output lines: "init <result> state=<s>", "state <s>", "box <first line of the text>",
// "status state=<s> progress=<p> done=<bytes> bt=<bytes> http=<bytes> verify=<p> parts=<texts>",
// "installer started", "exit".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/download_controller.hpp"
#include "app/job_engine_settings.hpp"
#include "platform/installer_launch.hpp"
#include "platform/network_facts.hpp"
#include "platform/system_shutdown.hpp"
#include "telemetry/message_box.hpp"

namespace {

std::mutex out_mutex;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> guard(out_mutex);
  std::cout << line << std::endl;
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The window's message queue: closures run on the main thread.
class Queue {
 public:
  void Post(std::function<void()> f) {
    std::lock_guard<std::mutex> guard(mutex_);
    items_.push_back(std::move(f));
  }
  void RunPending() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      now.swap(items_);
    }
    for (auto& f : now) f();
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> items_;
};

class Boxes final : public telemetry::MessageBoxPresenter {
 public:
  explicit Boxes(int answer) : answer_(answer) {}
  int Show(telemetry::OwnerWindow, const std::string& text, const std::string&, unsigned) override {
    Say("box " + FirstLine(text));
    return answer_;
  }

 private:
  int answer_;
};

// The user is never asked to power the machine off here.
class RefusedShutdown final : public platform::SystemShutdown {
 public:
  bool ScheduleWarnedShutdown(std::uint32_t, const std::string&) override {
    Say("shutdown requested");
    return false;
  }
};

class Window final : public app::ControllerWindow, public app::PortForwardEvents {
 public:
  Window(Queue& queue, std::atomic<bool>& closed) : queue_(queue), closed_(closed) {}
  void Attach(app::CDownloadController* c) { controller_ = c; }

  telemetry::OwnerWindow Owner() const override { return 1; }
  void PostVerifyFinished() override {
    queue_.Post([this] { controller_->PerformMainAction(); });
  }
  void Destroy() override {
    Say("installer started");
    closed_ = true;
  }
  app::PortForwardEvents* PortForwardTarget() override { return this; }

  void SearchProgress(int) override {}
  void SearchFinished(std::int32_t result) override {
    queue_.Post([this, result] { controller_->OnPortForwardNotification(18, result); });
  }
  void MappingProgress(int) override {}
  void MappingFinished(std::int32_t result) override {
    queue_.Post([this, result] { controller_->OnPortForwardNotification(34, result); });
  }

 private:
  Queue& queue_;
  std::atomic<bool>& closed_;
  app::CDownloadController* controller_ = nullptr;
};

std::string Text(const std::function<std::int32_t(char*, const std::int32_t*)>& getter) {
  char buffer[512];
  const std::int32_t cap = sizeof buffer;
  const std::int32_t n = getter(buffer, &cap);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_home, save_root, cwd;
  int answer = 6;  // IDYES
  int wrong_md5 = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--data-home") data_home = value;
    if (name == "--save-root") save_root = value;
    if (name == "--cwd") cwd = value;
    if (name == "--answer") answer = value == "no" ? 7 : 6;
    if (name == "--wrong-md5") wrong_md5 = std::stoi(value);
  }
  if (data_home.empty() || save_root.empty() || cwd.empty()) {
    std::cerr << "usage: job_driver --data-home DIR --save-root DIR --cwd DIR [--answer yes|no]\n";
    return 2;
  }

  app::JobTable job = app::BuiltInJobTable();
  if (wrong_md5 > 0 && wrong_md5 < app::kPartCount) job.parts[wrong_md5].md5 = std::string(32, 'f');
  if (const std::string refused = app::ApplyJobEngineSettings(job); !refused.empty()) {
    std::cerr << "job_driver: the engine refused the job's " << refused << "\n";
    return 1;
  }

  Queue queue;
  std::atomic<bool> closed{false};
  Window window(queue, closed);
  auto boxes = std::make_shared<Boxes>(answer);
  telemetry::SetMessageBoxPresenter(boxes);

  app::FlatEngineCalls engine;
  app::UploadThreadCalls telemetry_calls;
  app::SystemControllerClock clock;
  RefusedShutdown shutdown;
  platform::SpawnInstallerLauncher installer;
  platform::SystemNetworkFacts network(job.listen_address);

  app::ControllerServices services;
  services.engine = &engine;
  services.telemetry = &telemetry_calls;
  services.modal = boxes.get();
  services.window = &window;
  services.clock = &clock;
  services.shutdown = &shutdown;
  services.installer = &installer;
  services.network = &network;
  services.job = &job;
  services.resources = &app::BuiltInResources();
  services.environment = app::ProcessControllerEnvironment();
  services.environment.data_home = data_home;
  services.environment.save_candidates = {save_root};
  services.environment.current_directory = cwd;
  services.port_forward.multicast_if = job.upnp_interface;

  auto controller = std::make_unique<app::CDownloadController>(services);
  window.Attach(controller.get());

  // The window's initialisation.
  controller->LoadBuiltInJob();
  controller->SetAutoShutdown(false);
  const int init = controller->Initialize();
  Say("init " + std::to_string(init) + " state=" + std::to_string(controller->GetJobState()));
  if (init < 0) {
    controller->SetUserExit();
    controller->Exit();
    Say("exit");
    return 1;
  }

  // A fresh job asks the resource list whether this downloader has expired.
  if (init == 0) {
    std::string message, link;
    if (controller->FetchExpiryNotice(&message, &link)) {
      boxes->Show(window.Owner(), message, job.caption, telemetry::kMbOk);
      Say("expired " + link);
      controller->SetUserExit();
      controller->Exit();
      Say("exit");
      return 0;
    }
  }

  std::atomic<bool> input_done{false};
  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "main") queue.Post([&] { controller->PerformMainAction(); });
      if (line.rfind("limit ", 0) == 0) {
        const std::int32_t kib = std::atoi(line.c_str() + 6);
        queue.Post([&, kib] { controller->SetSpeedLimit(kib); });
      }
      if (line == "quit") break;
    }
    input_done = true;
  });

  std::int32_t last_state = -1;
  auto next_second = std::chrono::steady_clock::now();
  while (!closed && !input_done) {
    queue.RunPending();
    const std::int32_t state = controller->PollStatus();
    if (state != last_state) {
      Say("state " + std::to_string(state));
      last_state = state;
    }
    if (std::chrono::steady_clock::now() >= next_second) {
      next_second += std::chrono::seconds(1);
      if (state != app::kStateFinished && state != app::kStateCheckFinished) controller->OnSecondTick();
      const std::string speed = Text([&](char* b, const std::int32_t* c) { return controller->GetSpeedText(b, c); });
      const std::string size = Text([&](char* b, const std::int32_t* c) { return controller->GetSizeText(b, c); });
      std::string parts;
      for (int i = 0; i < app::kPartCount; ++i) {
        parts += (i ? "|" : "") +
                 Text([&](char* b, const std::int32_t* c) { return controller->GetPartStatusText(i, b, c); });
      }
      // The byte counts by kind, as the engine reports them for the parts' tasks.
      const app::ControllerView view = controller->View();
      std::int64_t bt = 0, http = 0;
      for (app::EngineTaskHandle h : view.handles) {
        if (h == 0) continue;
        app::EngineTaskStatus s{};
        if (engine.EngineGetTaskStatus(h, &s) == 0) {
          bt += s.btBytes;
          http += s.httpBytes;
        }
      }
      Say("status state=" + std::to_string(view.state) + " progress=" + std::to_string(view.download_progress) +
          " done=" + std::to_string(view.downloaded_bytes) + " bt=" + std::to_string(bt) +
          " http=" + std::to_string(http) + " verify=" + std::to_string(controller->GetVerifyProgress()) +
          " speed=" + speed + " size=" + size + " parts=" + parts);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // The window closes: user exit unless the installer closed it.
  if (!closed) controller->SetUserExit();
  controller->Exit();
  controller.reset();
  telemetry::SetMessageBoxPresenter(nullptr);
  Say("exit");
  // The reader may still wait for input that never comes once the installer closed the window.
  if (input_done) {
    reader.join();
  } else {
    reader.detach();
  }
  return 0;
}
