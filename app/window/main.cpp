// SPDX-License-Identifier: MIT
// The program: the built-in job in its window. It takes no options; the folders come from the
// environment (XDG_DATA_HOME, HOME, XDG_RUNTIME_DIR) and the link-limit INI from the current
// directory. The window needs a display (X11); without one the program says so and ends.
#include <cstdio>
#include <memory>
#include <string>

#include "app/controller_services.hpp"
#include "app/download_controller.hpp"
#include "app/engine_calls.hpp"
#include "app/job_engine_settings.hpp"
#include "app/job_table.hpp"
#include "app/window/tolvane_ui_app.hpp"
#include "platform/installer_launch.hpp"
#include "platform/network_facts.hpp"
#include "platform/process_terminator.hpp"
#include "platform/system_shutdown.hpp"
#include "platform/termination_requests.hpp"
#include "ui/gtk_backend.hpp"

int main() {
  // Before any thread exists, so that a termination request reaches only the watcher below.
  platform::BlockTerminationSignals();
  std::string error;
  std::unique_ptr<ui::Backend> backend = ui::CreateGtkBackend(&error);
  if (!backend) {
    std::fprintf(stderr, "tolvane: %s\n", error.c_str());
    return 1;
  }

  const app::JobTable& job = app::BuiltInJobTable();
  // The job's listen address governs what the engine binds, publishes and sends its LAN datagrams
  // from (the demo job keeps all of it on loopback); its rendezvous server and DHT routers go to
  // the engine with it.
  if (const std::string refused = app::ApplyJobEngineSettings(job); !refused.empty()) {
    std::fprintf(stderr, "tolvane: %s\n", refused.c_str());
    return 1;
  }

  app::FlatEngineCalls engine;
  app::UploadThreadCalls telemetry_calls;
  app::SystemControllerClock clock;
  platform::LogindShutdown shutdown;
  platform::SpawnInstallerLauncher installer;
  platform::SystemNetworkFacts network(job.listen_address);
  platform::SignalTerminator terminator;

  app::window::AppServices services;
  services.backend = backend.get();
  services.terminator = &terminator;
  services.controller.engine = &engine;
  services.controller.telemetry = &telemetry_calls;
  services.controller.clock = &clock;
  services.controller.shutdown = &shutdown;
  services.controller.installer = &installer;
  services.controller.network = &network;
  services.controller.job = &job;
  services.controller.resources = &app::BuiltInResources();
  services.controller.environment = app::ProcessControllerEnvironment();
  services.controller.port_forward.multicast_if = job.upnp_interface;
  services.dialog.current_directory = services.controller.environment.current_directory;

  int status = 0;
  {
    ui::UiLoop& loop = backend->Loop();
    app::window::CzqpTolvaneUIApp application(std::move(services));
    std::unique_ptr<platform::TerminationRequests> requests = platform::TerminationRequests::Watch(
        [&loop, &application](int) { loop.Post([&application] { application.OnEndRequest(); }); }, &error);
    if (!requests) std::fprintf(stderr, "tolvane: %s\n", error.c_str());
    application.InitInstance();
    requests.reset();
    status = application.ExitInstance();
  }
  return status;
}
