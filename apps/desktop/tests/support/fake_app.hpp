#pragma once
// An app handle and a responder for driving the dispatcher without a window.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/call.hpp"
#include "run/app_handle.hpp"
#include "run/context.hpp"

namespace kestrova::desktop::test {

class FakeApp final : public run::AppHandle {
 public:
  std::optional<std::filesystem::path> logs;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    events.emplace_back(std::string(event), payload);
  }
  std::optional<std::filesystem::path> log_dir() const override { return logs; }
  std::optional<std::filesystem::path> data_dir() const override { return std::nullopt; }
  std::string version() const override { return std::string(run::kVersion); }

 private:
  std::mutex mutex_;
};

class Answer final : public commands::Responder {
 public:
  void settle(std::string wire_text) override {
    std::lock_guard lock(mutex_);
    if (text_) return;
    text_ = std::move(wire_text);
    ++settlements_;
    ready_.notify_all();
  }
  std::string wait() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return text_.has_value(); });
    return *text_;
  }
  nlohmann::ordered_json json() { return nlohmann::ordered_json::parse(wait()); }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<std::string> text_;
  int settlements_ = 0;
};

}  // namespace kestrova::desktop::test
