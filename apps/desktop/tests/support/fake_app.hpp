#pragma once
// An app handle and a responder for driving the dispatcher without a window.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/call.hpp"
#include "run/app_handle.hpp"
#include "run/product.hpp"

namespace kestrova::desktop::test {

class FakeApp final : public run::AppHandle {
 public:
  std::optional<std::filesystem::path> logs;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    events.emplace_back(std::string(event), payload);
  }
  // The events so far, safe to read while a job's threads may still emit.
  std::vector<std::pair<std::string, nlohmann::ordered_json>> emitted() {
    std::lock_guard lock(mutex_);
    return events;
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
  // The answer when it comes within `timeout`, else none.
  std::optional<nlohmann::ordered_json> json_within(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [&] { return text_.has_value(); })) return std::nullopt;
    return nlohmann::ordered_json::parse(*text_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<std::string> text_;
  int settlements_ = 0;
};

// The order in which several calls were answered: each answer notes its label when it comes.
struct AnswerLog {
  std::mutex mutex;
  std::vector<std::string> labels;

  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return labels;
  }
};

class LoggedAnswer final : public commands::Responder {
 public:
  LoggedAnswer(std::string label, std::shared_ptr<AnswerLog> log) : label_(std::move(label)), log_(std::move(log)) {}
  void settle(std::string wire_text) override {
    {
      std::lock_guard lock(log_->mutex);
      log_->labels.push_back(label_);
    }
    answer.settle(std::move(wire_text));
  }
  Answer answer;

 private:
  std::string label_;
  std::shared_ptr<AnswerLog> log_;
};

}  // namespace kestrova::desktop::test
