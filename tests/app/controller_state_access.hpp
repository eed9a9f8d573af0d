// SPDX-License-Identifier: MIT
#pragma once
// Helpers of the controller's command and polling tests: a started controller on the rig, the
// scripting of task statuses, and a way to put the controller into a state that the test does not
// want to reach through other concepts (verification, the speed text).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tests/app/controller_fixture.hpp"

namespace app {

struct ControllerCommandsTestAccess {
  static void SetState(CDownloadController& c, std::int32_t state) {
    std::lock_guard<std::recursive_mutex> guard(c.lock_);
    c.state_ = state;
  }
  static void SetInstallerStarted(CDownloadController& c) {
    std::lock_guard<std::recursive_mutex> guard(c.lock_);
    c.installer_started_ = true;
  }
};

}  // namespace app

namespace app_test {

// The controller as the dialog leaves it after its initialisation: a fresh job in state 1.
inline app::CDownloadController& StartedController(ControllerRig& rig) {
  app::CDownloadController& c = rig.Make();
  c.LoadBuiltInJob();
  EXPECT_EQ(c.Initialize(), 0);
  EXPECT_EQ(c.GetJobState(), app::kStateReady);
  return c;
}

inline void SetState(app::CDownloadController& c, std::int32_t state) {
  app::ControllerCommandsTestAccess::SetState(c, state);
}

// Changes the scripted task behind `handle` under the engine's lock.
inline void Script(RecordingEngine& engine, EngineTaskHandle handle, const std::function<void(FakeTask&)>& change) {
  std::lock_guard<std::mutex> guard(engine.mutex);
  FakeTask* task = engine.TaskOf(handle);
  ASSERT_NE(task, nullptr) << "no task " << handle;
  change(*task);
}

// Asynchronous boxes appear on their own threads: wait (bounded) until `count` boxes start with `text`.
inline int WaitForBoxes(const RecordingBoxes& boxes, const std::string& text, int count = 1) {
  int seen = 0;
  for (int round = 0; round < 5000; ++round) {
    seen = 0;
    for (const RecordingBoxes::Box& b : boxes.Boxes())
      if (b.text.rfind(text, 0) == 0) ++seen;
    if (seen >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return seen;
}

inline int CountBoxes(const RecordingBoxes& boxes, const std::string& text) {
  int seen = 0;
  for (const RecordingBoxes::Box& b : boxes.Boxes())
    if (b.text.rfind(text, 0) == 0) ++seen;
  return seen;
}

}  // namespace app_test
