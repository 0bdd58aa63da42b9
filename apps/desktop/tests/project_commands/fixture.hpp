#pragma once
// An application state with an event recorder, and small datasets turned into projects.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/project/import_job.hpp"
#include "kestrova/formats/testing/import_dataset.hpp"
#include "project/app_state.hpp"
#include "project/temp_dir.hpp"
#include "support/fake_app.hpp"

namespace kestrova::desktop::commands::project::testing {

using formats::testing::Dataset;

struct ProjectEnv {
  desktop::testing::ScratchDir app_data;
  std::shared_ptr<state::AppState> state = desktop::testing::make_state(app_data.path());
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>();

  static InitializeProjectRequest request(const Dataset& d, std::string format = "yolo_detection") {
    return {d.root().string(), std::move(format), "images", "labels", std::nullopt, std::nullopt};
  }
  // Initialises the dataset as a project, which is then the open project.
  ProjectSummary initialize(const Dataset& d, std::string format = "yolo_detection") {
    auto summary = import_now(request(d, std::move(format)), *state, ProjectImportMode::Initialize);
    EXPECT_TRUE(summary) << (summary ? "" : summary.error().message);
    return summary ? *summary : ProjectSummary{};
  }
  bool project_open() { return state->open_project.lock_recover()->has_value(); }

  // The payloads of one event name, in order.
  std::vector<Json> events(std::string_view name) {
    std::vector<Json> out;
    for (const auto& [n, payload] : app->emitted())
      if (n == name) out.push_back(payload);
    return out;
  }
  // Waits for the job's final event (its registration is gone before it is sent).
  void wait_for_job_end(const std::string& job_id) {
    auto ended = [&] {
      for (const auto& [n, payload] : app->emitted())
        if (n == "project-job" && payload["jobId"] == job_id && payload["type"] != "progress" &&
            payload["type"] != "indexReady")
          return true;
      return false;
    };
    for (int i = 0; i < 2000 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(ended());
    ASSERT_FALSE(state->project_jobs.contains(job_id));
  }
  std::vector<std::string> event_types(const std::string& job_id) {
    std::vector<std::string> out;
    for (const auto& e : events("project-job"))
      if (e["jobId"] == job_id) out.push_back(e["type"].get<std::string>());
    return out;
  }
};

inline std::string job_id_of(const Outcome& o) {
  const Json* j = std::get_if<Json>(&o);
  return j != nullptr && j->is_string() ? j->get<std::string>() : std::string();
}

}  // namespace kestrova::desktop::commands::project::testing
