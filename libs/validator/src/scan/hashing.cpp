/*
 * Computes SHA-256 digests of files and spreads such per-item work over threads. hash_items() is
 * the core: workers draw indices from a shared counter, and results to be reported travel through
 * a queue to the calling thread, which stores them and runs the callback. Callbacks therefore need
 * no locking of their own. hash_files() builds on it, adding progress reports and a choice of
 * worker count.
 */
#include "kestrova/validator/scan/hashing.hpp"

#include <fcntl.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <utility>

#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/sha256.hpp"

namespace kestrova::validator::scan {
namespace {

struct Digest {
  std::size_t index = 0;
  std::optional<std::string> hash;
};

// Many senders, one receiver; receive() gives nothing once every sender has let go and the
// queue is empty.
class DigestQueue {
 public:
  explicit DigestQueue(std::size_t senders) : senders_(senders) {}

  void send(Digest d) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(d));
    }
    ready_.notify_one();
  }
  void sender_done() {
    {
      std::lock_guard lock(mutex_);
      --senders_;
    }
    // The receiver may be asleep on an empty queue, and the last sender leaving is then its only
    // cue to finish.
    ready_.notify_one();
  }
  std::optional<Digest> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
    if (queue_.empty()) return std::nullopt;
    Digest d = std::move(queue_.front());
    queue_.pop_front();
    return d;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Digest> queue_;
  std::size_t senders_;
};

bool report_due(std::uint64_t finished, std::uint64_t total) {
  return finished % kHashProgressEvery == 0 || finished == total;
}

}  // namespace

// Reads from the descriptor's current position to the end and leaves it open. An empty file still
// has a digest; no value means that a read failed.
std::optional<std::string> hash_descriptor(int fd) {
  platform::Sha256 sha;
  std::array<std::byte, kHashBufferBytes> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    sha.update(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(n)));
  }
  return sha.finish_hex();
}

std::optional<std::string> hash_file(const std::filesystem::path& path) {
  platform::fd_io::UniqueFd fd(platform::fd_io::open_retrying(path.c_str(), O_RDONLY));
  if (!fd.valid()) return std::nullopt;
  return hash_descriptor(fd.get());
}

// Prefers the CPUs this process may run on to those the machine has. The affinity call can fail
// where the kernel's mask is larger than `cpu_set_t`, hence the fallback, which may itself report
// 0 for unknown.
std::size_t available_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

std::size_t hash_worker_count(std::size_t files, std::size_t available) {
  std::size_t n = std::min({available, files, kMaxHashThreads});
  return n == 0 ? 1 : n;
}

// Results are in index order, while `reported` is called in order of completion when several
// workers run. No value means cancelled, and whatever was finished is dropped.
std::optional<HashResults> hash_items(std::size_t count, const platform::work::Controls& controls,
                                      const std::function<ItemDone(std::size_t)>& work,
                                      const std::function<void(std::size_t)>& reported, std::size_t workers) {
  const std::size_t n = count;
  HashResults results(n);
  if (n == 0) return results;

  if (workers <= 1) {
    for (std::size_t i = 0; i < n; ++i) {
      if (controls.cancelled()) return std::nullopt;
      ItemDone done = work(i);
      results[i] = std::move(done.digest);
      if (done.report) reported(i);
    }
    return results;
  }

  std::atomic<std::size_t> next{0};
  DigestQueue queue(workers);
  std::vector<std::exception_ptr> faults(workers);
  std::vector<std::thread> started;
  started.reserve(workers);
  std::exception_ptr start_failure;
  for (std::size_t w = 0; w < workers; ++w) {
    try {
      started.emplace_back([&, w] {
        // An exception must not leave the thread: std::thread would end the process.
        try {
          if (!controls.cancelled()) {
            for (;;) {
              // Each index is handed out once, so no two workers write the same result.
              const std::size_t i = next.fetch_add(1);
              if (i >= n) break;
              ItemDone done = work(i);
              // The calling thread hears only of what it reports on; the rest is written here.
              if (done.report)
                queue.send(Digest{i, std::move(done.digest)});
              else
                results[i] = std::move(done.digest);
              if (controls.cancelled()) break;
            }
          }
        } catch (...) {
          faults[w] = std::current_exception();
        }
        queue.sender_done();
      });
    } catch (...) {
      // The workers already running drain the list; the failure is raised once they have ended.
      start_failure = std::current_exception();
      // The queue was promised `workers` senders. If the third of four fails to start, the two
      // running sign off themselves and this signs off for the other two; otherwise receive()
      // would wait forever.
      for (std::size_t rest = w; rest < workers; ++rest) queue.sender_done();
      break;
    }
  }

  std::exception_ptr report_failure;
  while (auto d = queue.receive()) {
    results[d->index] = std::move(d->hash);
    // After a failed callback the loop still drains the queue: leaving early would destroy threads
    // not yet joined, which ends the process.
    if (!report_failure) {
      try {
        reported(d->index);
      } catch (...) {
        report_failure = std::current_exception();
      }
    }
  }
  // The joins come before any rethrow, and they also make the workers' direct writes to `results`
  // and `faults` visible here.
  for (auto& t : started) t.join();
  if (start_failure) std::rethrow_exception(start_failure);
  for (auto& f : faults)
    if (f) std::rethrow_exception(f);
  if (report_failure) std::rethrow_exception(report_failure);
  if (controls.cancelled()) return std::nullopt;
  return results;
}

std::optional<HashResults> hash_files(std::span<const std::filesystem::path> paths,
                                      const platform::work::Controls& controls, const HashFn& hash,
                                      std::optional<std::size_t> threads) {
  const std::size_t n = paths.size();
  std::uint64_t finished = 0;
  return hash_items(
      n, controls, [&](std::size_t i) { return ItemDone{hash(paths[i]), true}; },
      [&](std::size_t) {
        // Counts completions rather than using the index, as items finish out of order. A plain
        // integer will do because only the calling thread gets here.
        if (report_due(++finished, n)) controls.progress({.done = finished, .total = n});
      },
      hash_worker_count(n, threads.value_or(available_threads())));
}

}  // namespace kestrova::validator::scan
