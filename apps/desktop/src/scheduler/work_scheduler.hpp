#pragma once
// The bounded work scheduler: a priority queue of long jobs served by four worker threads
// "kestrova-work-{i}". Highest priority first; equal priorities in acceptance order; at most
// 256 jobs wait. A job that throws is reported and the worker carries on. At the end of the
// process `stop` ends the queue: the waiting jobs are released unrun, the running ones are told
// to stop, and `wait_idle` waits for them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrova::desktop::scheduler {

enum class JobPriority : std::uint8_t { Bulk = 1, Background = 2, Interactive = 3 };

inline constexpr std::size_t kMaxWaiting = 256;
inline constexpr int kWorkerCount = 4;
inline constexpr std::string_view kWorkerNamePrefix = "kestrova-work-";
inline constexpr std::string_view kTarget = "desktop::scheduler";
inline constexpr std::string_view kStartFailure = "failed to start bounded work scheduler";
inline constexpr std::string_view kJobPanicked = "a scheduled job panicked; the worker keeps running";
inline constexpr std::string_view kConsumedTwice = "job receiver is consumed once";

inline constexpr std::string_view kQueueFullCode = "work.queue_full";
inline constexpr std::string_view kQueueFullText = "work queue is full; try again after current work completes";
inline constexpr std::string_view kWorkerFailedCode = "work.worker_failed";
inline constexpr std::string_view kWorkerFailedText = "work item ended before producing a result";

// Set when the job's handle is dropped; read by the job, never by the scheduler.
using CancelToken = std::shared_ptr<std::atomic<bool>>;

struct SchedulerError {
  enum class Kind { QueueFull, WorkerFailed } kind;
  std::string_view text() const { return kind == Kind::QueueFull ? kQueueFullText : kWorkerFailedText; }
  std::string_view code() const { return kind == Kind::QueueFull ? kQueueFullCode : kWorkerFailedCode; }
  friend bool operator==(const SchedulerError&, const SchedulerError&) = default;
};

namespace detail {

template <typename T>
struct OneShot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool closed = false;
  // Set by JobHandle::then: takes the result in place of a waiter.
  std::move_only_function<void(std::expected<T, SchedulerError>)> continuation;
};

// The job's end of the channel; closing it unsent tells the waiter the job gave no result.
template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<OneShot<T>> c) : c_(std::move(c)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) noexcept = default;
  ~Sender() { close(); }
  void send(T v) { finish(std::expected<T, SchedulerError>(std::in_place, std::move(v))); }

 private:
  void close() {
    if (c_) finish(std::unexpected(SchedulerError{SchedulerError::Kind::WorkerFailed}));
  }
  // The continuation, when there is one, runs here, outside the channel's lock.
  void finish(std::expected<T, SchedulerError> result) {
    auto c = std::move(c_);
    std::move_only_function<void(std::expected<T, SchedulerError>)> next;
    {
      std::lock_guard lock(c->mutex);
      if (c->continuation)
        next = std::move(c->continuation);
      else if (result)
        c->value.emplace(std::move(*result));
      c->closed = true;
    }
    c->ready.notify_all();
    if (next) next(std::move(result));
  }
  std::shared_ptr<OneShot<T>> c_;
};

struct QueueEntry {
  std::uint64_t sequence;
  std::move_only_function<void(const CancelToken&)> job;
  JobPriority priority;
  CancelToken token;
};

struct SchedulerInner {
  std::mutex mutex;
  std::vector<QueueEntry> heap;
  std::atomic<std::uint64_t> next_sequence{0};
  std::condition_variable wake;
  // The tokens of the jobs a worker has taken and not yet released (with what they captured).
  std::vector<CancelToken> running;
  std::condition_variable settled;  // signalled when a running job is released
  bool stopped = false;             // no job is accepted any more
};

void worker_loop(std::shared_ptr<SchedulerInner> inner);

}  // namespace detail

// The receiving end of one job's result. Dropping it sets the job's cancel token.
template <typename T>
class JobHandle {
 public:
  JobHandle(std::shared_ptr<detail::OneShot<T>> channel, CancelToken token)
      : channel_(std::move(channel)), token_(std::move(token)) {}
  JobHandle(JobHandle&&) noexcept = default;
  JobHandle& operator=(JobHandle&& other) noexcept {
    drop();
    channel_ = std::move(other.channel_);
    token_ = std::move(other.token_);
    return *this;
  }
  ~JobHandle() { drop(); }

  // Blocks, without a time limit, until the job has answered or ended without answering.
  // Waiting twice is a programming error.
  std::expected<T, SchedulerError> wait() {
    if (!channel_) throw std::logic_error(std::string(kConsumedTwice));
    auto channel = std::move(channel_);
    std::unique_lock lock(channel->mutex);
    channel->ready.wait(lock, [&] { return channel->closed; });
    if (!channel->value) return std::unexpected(SchedulerError{SchedulerError::Kind::WorkerFailed});
    return std::move(*channel->value);
  }

  // In place of wait(): `next` gets the outcome on the thread that finishes the job (at once,
  // here, when it has finished already), so no thread waits. The job is no longer cancelled
  // when the handle goes away. Consumes the handle like wait().
  void then(std::move_only_function<void(std::expected<T, SchedulerError>)> next) {
    if (!channel_) throw std::logic_error(std::string(kConsumedTwice));
    auto channel = std::move(channel_);
    token_.reset();
    std::unique_lock lock(channel->mutex);
    if (!channel->closed) {
      channel->continuation = std::move(next);
      return;
    }
    lock.unlock();
    if (channel->value)
      next(std::move(*channel->value));
    else
      next(std::unexpected(SchedulerError{SchedulerError::Kind::WorkerFailed}));
  }

  const CancelToken& token() const { return token_; }

 private:
  void drop() {
    if (token_) token_->store(true);
    token_.reset();
    channel_.reset();
  }
  std::shared_ptr<detail::OneShot<T>> channel_;
  CancelToken token_;
};

class WorkScheduler {
 public:
  // The queue and its four named worker threads (detached, never joined).
  static std::expected<WorkScheduler, std::string> create();

  template <typename F>
  auto schedule(JobPriority priority, F job)
      -> std::expected<JobHandle<std::invoke_result_t<F&, const CancelToken&>>, SchedulerError> {
    using T = std::invoke_result_t<F&, const CancelToken&>;
    static_assert(!std::is_void_v<T>, "schedule() jobs return a value; use schedule_detached()");
    auto channel = std::make_shared<detail::OneShot<T>>();
    CancelToken token;
    auto accepted = enqueue(
        priority,
        [job = std::move(job), sender = detail::Sender<T>(channel)](const CancelToken& t) mutable {
          sender.send(job(t));
        },
        &token);
    if (!accepted) return std::unexpected(accepted.error());
    return JobHandle<T>(std::move(channel), std::move(token));
  }

  std::expected<void, SchedulerError> schedule_detached(JobPriority priority,
                                                        std::move_only_function<void(const CancelToken&)> job);

  // Jobs accepted and not yet taken by a worker.
  std::size_t waiting() const;
  // Jobs taken by a worker and not yet released.
  std::size_t running() const;

  // From now on every job is refused as if the queue were full. The waiting jobs are released
  // unrun (on this thread, so their waiters learn that no result comes), and the running ones
  // find their cancel token set. Returns at once; a second call changes nothing.
  void stop();
  // Blocks until no job runs any more, or until `deadline`; true when none runs.
  bool wait_idle(std::chrono::steady_clock::time_point deadline) const;

 private:
  explicit WorkScheduler(std::shared_ptr<detail::SchedulerInner> inner) : inner_(std::move(inner)) {}
  std::expected<void, SchedulerError> enqueue(JobPriority priority,
                                              std::move_only_function<void(const CancelToken&)> job,
                                              CancelToken* token_out);

  std::shared_ptr<detail::SchedulerInner> inner_;
};

}  // namespace kestrova::desktop::scheduler
