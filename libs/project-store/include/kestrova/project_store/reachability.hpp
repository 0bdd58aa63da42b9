#pragma once
// Questions asked of a folder that may lie on a share that stops answering: the work runs on a
// thread of its own and the caller waits at most a deadline.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace kestrova::project_store::reachability {

// The work's value when it arrives before the deadline, else none. The work owns its inputs: a
// thread that answers late runs on, unjoined, and its value is dropped.
template <class T, class Work>
std::optional<T> with_deadline(std::chrono::nanoseconds timeout, Work work) {
  struct Channel {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool done = false;
  };
  auto channel = std::make_shared<Channel>();
  std::thread([channel, work = std::move(work)]() mutable {
    std::optional<T> value;
    try {
      value.emplace(work());
    } catch (...) {  // a worker that fails counts as no answer
    }
    {
      std::lock_guard lock(channel->mutex);
      channel->value = std::move(value);
      channel->done = true;
    }
    channel->ready.notify_all();
  }).detach();
  std::unique_lock lock(channel->mutex);
  const auto now = std::chrono::steady_clock::now();
  if (timeout > std::chrono::steady_clock::time_point::max() - now) {
    channel->ready.wait(lock, [&] { return channel->done; });
  } else {
    channel->ready.wait_until(lock, now + timeout, [&] { return channel->done; });
  }
  if (!channel->done) return std::nullopt;
  return std::move(channel->value);
}

// The canonical absolute form of the path, or none on a file-system error or without an answer
// within the timeout.
std::optional<std::filesystem::path> canonicalize_within(const std::filesystem::path& path,
                                                         std::chrono::nanoseconds timeout);

}  // namespace kestrova::project_store::reachability
