/*
 * Copies a plan's items to a local root on several threads, then writes or removes the local
 * manifest. Workers claim item indices from a shared counter and send one message per item through
 * a channel. The calling thread alone receives them, gathers staged copies into a batch and keeps
 * the counts and the first error. The batch is committed whenever it is full and once more after
 * the channel closes. Then come the join, the sync of the touched folders and the manifest, in
 * that order. An error or a cancel ends the run before the last two.
 */
#include "kestrova/project_store/mirror_execute.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "kestrova/platform/fault.hpp"
#include "kestrova/project_store/atomic.hpp"
#include "kestrova/project_store/project.hpp"

namespace kestrova::project_store::mirror {
namespace fs = std::filesystem;

namespace {

// A staged copy is an outcome only once its batch is committed.
using Message = std::variant<ItemOutcome, PullError, StagedCopy>;

// Unbounded; closes when the last sender is done.
class Channel {
 public:
  explicit Channel(std::size_t senders) : senders_(senders) {}
  void send(Message m) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(m));
    }
    ready_.notify_one();
  }
  // Each worker counts as one sender and has to be signed off exactly once. One call too few
  // leaves receive() waiting forever, and one too many wraps the unsigned count with the same
  // effect.
  void sender_done() {
    {
      std::lock_guard lock(mutex_);
      --senders_;
    }
    ready_.notify_one();
  }
  // None once closed and empty; a timed-out wait gives `timed_out` true and none.
  std::optional<Message> receive(std::optional<std::chrono::steady_clock::time_point> until, bool& timed_out) {
    std::unique_lock lock(mutex_);
    const auto ready = [&] { return !queue_.empty() || senders_ == 0; };
    timed_out = false;
    if (until) {
      // With a predicate, wait_until returns the predicate's last value, so a message that arrives
      // right at the deadline is delivered and not reported as a timeout.
      if (!ready_.wait_until(lock, *until, ready)) {
        timed_out = true;
        return std::nullopt;
      }
    } else {
      ready_.wait(lock, ready);
    }
    // The wait has ended without a timeout, so an empty queue here means that no sender is left.
    // Messages queued before the last sender finished are still handed out first.
    if (queue_.empty()) return std::nullopt;
    Message m = std::move(queue_.front());
    queue_.pop_front();
    return m;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Message> queue_;
  std::size_t senders_;
};

// Unless the item must always be copied, an existing copy is tested first, and the source metadata
// found by that test is passed on to the stager. A copy error of ENOENT on an item that is not
// required becomes a skip with zero bytes, so an optional file deleted after planning does not
// fail the pull.
Message copy_one(const PullItem& item, std::uint32_t attempts, bool deep, const CancelTest& stop,
                 CopyStager& stager) {
  std::optional<struct stat> meta;
  if (!item.always_copy) {
    CopiedTest test = already_copied(item, attempts, deep);
    if (test.copied) return ItemOutcome{true, 0};
    meta = test.source_meta;
  }
  auto staged = stager.stage(item, attempts, meta, stop);
  if (staged) return std::move(*staged);
  if (const auto* c = staged.error().get_if<PullError::Copy>(); c && c->source.code() == ENOENT && !item.required)
    return ItemOutcome{true, 0};
  return std::move(staged.error());
}

// Both files that the manifest names are read back and verified in the local workspace before the
// manifest is written, so a bad copy leaves the previous manifest in place.
std::expected<void, PullError> publish(const PullPlan& plan, const fs::path& local_root) {
  const fs::path manifest = workspace::manifest_path(local_root);
  if (plan.manifest) {
    const fs::path folder = workspace::workspace_folder(local_root);
    for (const auto* file : {&plan.manifest->images, &plan.manifest->annotations})
      if (auto read = workspace::read_file_verified(folder, *file); !read)
        return std::unexpected(PullError::Store{std::move(read.error())});
    if (auto written = atomic::write_atomic_json(manifest, *plan.manifest); !written)
      return std::unexpected(PullError::Store{ProjectStoreError(std::move(written.error()))});
    return {};
  }
  // The older layout: a manifest of an earlier download would name files that are not current.
  int removed = platform::fault::before_file_operation();
  // A nonzero value from the hook takes the place of the unlink's errno and the unlink is not
  // tried. ENOENT passes below, because a manifest that was never there needs no removal.
  if (removed == 0) removed = ::unlink(manifest.c_str()) == 0 ? 0 : errno;
  if (removed != 0 && removed != ENOENT) return std::unexpected(PullError::Copy{manifest, IoError::from_errno(removed)});
  return {};
}

}  // namespace

// An empty plan still gets one worker, which draws index 0, finds it past the end and closes the
// channel.
std::size_t worker_count(std::size_t items) noexcept {
  return std::min(std::max<std::size_t>(items, 1), kMaxCopyWorkers);
}

std::expected<PullSummary, PullError> execute_pull(const PullPlan& plan, const fs::path& local_root,
                                                   std::uint32_t attempts, bool deep, const CancelTest& cancel,
                                                   const PullProgress& progress) {
  const std::size_t total = plan.items.size();
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  const auto cancelled = [&] { return cancel && cancel(); };
  // Also handed to the stager, so a copy under way can see the stop. The workers and the calling
  // thread all call `cancel`, so it must bear concurrent calls. An empty one counts as not
  // cancelled.
  const CancelTest stop_test = [&] { return stop.load() || cancelled(); };

  // The batch syncs the root's file system, so it must exist before the batch opens it.
  if (platform::fault::before_file_operation() == 0) (void)atomic::create_dir_all(local_root);
  StagedBatch batch(local_root);

  const std::size_t workers = worker_count(total);
  Channel channel(workers);
  std::vector<std::thread> threads;
  threads.reserve(workers);
  std::optional<PullError> first_error;
  for (std::size_t w = 0; w < workers; ++w) {
    try {
      // The thread refers to this function's locals, so it has to be joined before they go out of
      // scope.
      threads.emplace_back([&] {
        CopyStager stager;
        while (!stop.load() && !cancelled()) {
          // Gives each index to one worker. With three items, 0, 1 and 2 are copied, and a worker
          // that draws 3 or more leaves its loop.
          const std::size_t i = next.fetch_add(1);
          if (i >= total) break;
          channel.send(copy_one(plan.items[i], attempts, deep, stop_test, stager));
        }
        channel.sender_done();
      });
    } catch (const std::system_error& e) {
      stop.store(true);
      first_error.emplace(PullError::Copy{local_root, IoError::from_errno(e.code().value())});
      // Signs off the workers that never started. If four were wanted and the start at w = 2
      // fails, this makes two calls and the two running workers make their own.
      for (std::size_t rest = w; rest < workers; ++rest) channel.sender_done();
      break;
    }
  }

  PullSummary summary;
  summary.total = total;
  // Runs on the calling thread alone, so the summary and the first error need no lock. Staged
  // copies must not be passed in, since std::get would throw on them. After an error the counting
  // goes on but progress is no longer reported.
  const auto count = [&](Message message) {
    if (auto* outcome = std::get_if<ItemOutcome>(&message)) {
      ++summary.completed;
      if (outcome->skipped)
        ++summary.skipped;
      else
        summary.bytes += outcome->bytes;
      if (!first_error && progress) progress(summary.completed, total, summary.bytes, *outcome);
    } else {
      stop.store(true);
      if (!first_error) first_error.emplace(std::move(std::get<PullError>(message)));
    }
  };
  // The workers' whole partial files wait here for one sync of the file system, in place of one
  // sync each, while the workers go on copying. A stop still commits them: what was copied stays.
  const auto commit = [&] {
    for (auto& copied : batch.commit())
      count(copied ? Message(ItemOutcome{false, *copied}) : Message(std::move(copied.error())));
  };
  for (;;) {
    bool timed_out = false;
    // An empty batch has no due time, so the wait is open-ended. A timeout is not the end of the
    // channel: it falls through to the full() test below.
    auto message = channel.receive(batch.empty() ? std::nullopt : std::optional(batch.due()), timed_out);
    if (!message && !timed_out) break;
    if (message) {
      if (auto* staged = std::get_if<StagedCopy>(&*message))
        batch.add(std::move(*staged));
      else
        count(std::move(*message));
    }
    if (batch.full()) commit();
  }
  // The loop can end with a batch that never filled up. Its copies must be counted before
  // `completed` is compared with the total.
  commit();
  for (std::thread& t : threads) t.join();

  // A cancel is tested first because stopping the copies may itself have produced errors, and the
  // caller should see the cancel instead.
  if (cancelled()) return std::unexpected(PullError::Cancelled{});
  if (first_error) return std::unexpected(std::move(*first_error));
  // Workers can stop on a cancel test that is no longer true here. With 7 of 10 items done and no
  // error, the pull is still incomplete and must not publish.
  if (summary.completed < total) return std::unexpected(PullError::Cancelled{});
  // The renames reach storage before the manifest that names their files.
  if (auto synced = sync_folders(batch.folders()); !synced) return std::unexpected(std::move(synced.error()));
  if (auto published = publish(plan, local_root); !published) return std::unexpected(std::move(published.error()));
  return summary;
}

}  // namespace kestrova::project_store::mirror
