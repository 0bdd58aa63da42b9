#pragma once
// A responder whose answer a headless caller waits for: the first settlement counts.

#include <future>
#include <mutex>
#include <string>

#include "commands/call.hpp"

namespace kestrova::cmd {

class WaitingResponder final : public desktop::commands::Responder {
 public:
  void settle(std::string wire_text) override {
    std::lock_guard lock(mutex_);
    if (settled_) return;
    settled_ = true;
    promise_.set_value(std::move(wire_text));
  }
  std::future<std::string> answer() { return promise_.get_future(); }

 private:
  std::mutex mutex_;
  bool settled_ = false;
  std::promise<std::string> promise_;
};

}  // namespace kestrova::cmd
