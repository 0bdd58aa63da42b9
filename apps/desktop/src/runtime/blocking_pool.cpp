#include "runtime/blocking_pool.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "logging/panic.hpp"

namespace kestrova::desktop::runtime {
namespace {

class Pool {
 public:
  Pool() {
    for (int i = 0; i < kThreadCount; ++i) {
      std::thread t([this] { loop(); });
      pthread_setname_np(t.native_handle(), fmt::format("kestrova-rt-{}", i).c_str());
      t.detach();
    }
  }

  void push(std::move_only_function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::move_only_function<void()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      try {
        task();
      } catch (...) {
        logging::report_panic(logging::describe_current_exception("asynchronous command"));
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> tasks_;
};

}  // namespace

void spawn(std::move_only_function<void()> task) {
  // Never destroyed: its threads run until the process ends.
  static Pool* pool = new Pool();
  pool->push(std::move(task));
}

}  // namespace kestrova::desktop::runtime
