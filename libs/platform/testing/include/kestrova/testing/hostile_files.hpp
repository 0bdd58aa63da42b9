#pragma once
// What tests of hostile dataset files use: a watch that tells which files of a folder were
// opened, and a bounded wait for work that might wait on a pipe for ever.

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrova::test_support {

// The opens and reads of the files in one folder (not its subfolders), as inotify reports them.
// A look at a file (stat) is neither.
class OpenWatch {
 public:
  explicit OpenWatch(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) watching_ = ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_ACCESS) >= 0;
  }
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  bool watching() const { return watching_; }

  // The names of the files opened or read since the last call.
  std::vector<std::string> seen() {
    std::vector<std::string> out;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return out;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if (e->len > 0) out.emplace_back(e->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  int fd_;
  bool watching_ = false;
};

// Runs `work` on a thread of its own and waits `within` for its value. When it takes longer
// (it waits on one of `pipes`), the pipes' other ends are opened to let it go, so that a failing
// case still ends; the answer is then none.
template <class T>
std::optional<T> answered_within(std::function<T()> work, const std::vector<std::filesystem::path>& pipes,
                                 std::chrono::milliseconds within = std::chrono::seconds(10)) {
  std::packaged_task<T()> task(std::move(work));
  auto answer = task.get_future();
  std::thread worker(std::move(task));
  const bool in_time = answer.wait_for(within) == std::future_status::ready;
  while (answer.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    for (const auto& pipe : pipes) {
      const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  worker.join();
  T value = answer.get();
  if (!in_time) return std::nullopt;
  return value;
}

}  // namespace kestrova::test_support
