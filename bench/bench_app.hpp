#pragma once
// An application handle without a window for the benchmarks that run a job: it waits for the
// job's last event ("completed", "failed", "cancelled", …) and prints any that is not
// "completed".

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "run/app_handle.hpp"

namespace kestrova::bench {

class WaitingApp final : public desktop::run::AppHandle {
 public:
  // Only events of that name count; an empty name takes every event.
  explicit WaitingApp(std::string event = {}) : event_(std::move(event)) {}

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    if ((!event_.empty() && event != event_) || payload["type"] == "progress") return;
    std::lock_guard lock(mutex_);
    last_ = payload["type"].get<std::string>();
    if (last_ != "completed") std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(event.size()), event.data(),
                                           payload.dump().c_str());
    done_.notify_all();
  }
  std::string wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return !last_.empty(); });
    return std::exchange(last_, std::string());
  }
  std::optional<std::filesystem::path> log_dir() const override { return std::nullopt; }
  std::optional<std::filesystem::path> data_dir() const override { return std::nullopt; }
  std::string version() const override { return "bench"; }

 private:
  std::string event_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::string last_;
};

}  // namespace kestrova::bench
