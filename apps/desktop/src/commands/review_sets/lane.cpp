#include "commands/review_sets/lane.hpp"

#include <deque>
#include <mutex>

#include "logging/panic.hpp"
#include "runtime/blocking_pool.hpp"

namespace kestrova::desktop::commands::review_sets::lane {
namespace {

class Lane {
 public:
  void post(std::move_only_function<void()> task) {
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      start = !running_;
      running_ = true;
    }
    // One runner at a time takes the tasks in order; it ends when the queue is empty.
    if (start) runtime::spawn([this] { run(); });
  }

 private:
  void run() {
    for (;;) {
      std::move_only_function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) {
          running_ = false;
          return;
        }
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      try {
        task();
      } catch (...) {
        logging::report_panic(logging::describe_current_exception("review-set command"));
      }
    }
  }

  std::mutex mutex_;
  std::deque<std::move_only_function<void()>> tasks_;
  bool running_ = false;
};

// Never destroyed: a runner may still hold it while the process ends.
Lane& the_lane() {
  static Lane* lane = new Lane;
  return *lane;
}

}  // namespace

void post(std::move_only_function<void()> task) { the_lane().post(std::move(task)); }

}  // namespace kestrova::desktop::commands::review_sets::lane
