/*
 * Events are filtered and rendered on the emitting thread. Their JSON lines then pass through a
 * bounded spdlog queue to one writer thread, which hands them to the daily file, while the
 * human-readable copy is printed directly by the emitting thread. init builds this chain from the
 * file towards the facade, and Parts::stop takes it apart from the facade towards the file. The
 * guard owns the running installation, and g_active gives the panic path a second way to stop it.
 * g_installed admits one installation at a time.
 */
#include "logging/logging.hpp"

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "kestrova/platform/log.hpp"
#include "logging/filter.hpp"
#include "logging/format.hpp"
#include "logging/panic.hpp"
#include "logging/span.hpp"

namespace kestrova::desktop::logging {
namespace log = platform::log;
namespace fs = std::filesystem;
namespace {

// spdlog's side: the writer thread hands each finished line to the daily file.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FileSink(std::unique_ptr<DailyFileWriter> writer) : writer_(std::move(writer)) {}
  fs::path current() {
    // mutex_ belongs to base_sink, which also holds it around sink_it_ and flush_, so the path is
    // never read in the middle of a write.
    std::lock_guard lock(mutex_);
    return writer_->current_path();
  }
  // Flushes reach the sink in queue order: once the count passes the one read before a flush
  // was asked for, every line queued before it is written.
  std::uint64_t flushes() {
    std::lock_guard lock(flushed_mutex_);
    return flushes_;
  }
  // Returns false on timeout. The predicate is tested before sleeping, so a flush that finished
  // between the request and this wait is not missed.
  bool wait_past(std::uint64_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock lock(flushed_mutex_);
    return flushed_.wait_for(lock, timeout, [&] { return flushes_ > seen; });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Takes the raw payload, not spdlog's formatted text: json_line has already ended the line
    // with its line feed.
    writer_->write(std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {
    {
      // The count has its own mutex, so a thread waiting for a flush never holds the lock that
      // writes need.
      std::lock_guard lock(flushed_mutex_);
      ++flushes_;
    }
    flushed_.notify_all();
  }

 private:
  std::unique_ptr<DailyFileWriter> writer_;
  std::mutex flushed_mutex_;
  std::condition_variable flushed_;
  std::uint64_t flushes_ = 0;
};

// The facade's side: formats on the emitting thread, queues the JSON line, prints the copy.
class ProcessSink final : public log::Sink {
 public:
  ProcessSink(LevelFilter filter, Clock clock, std::FILE* console, bool colour,
              std::shared_ptr<spdlog::details::thread_pool> pool, std::shared_ptr<spdlog::async_logger> logger,
              std::size_t queue_lines)
      : filter_(std::move(filter)),
        clock_(std::move(clock)),
        console_(console),
        colour_(colour),
        pool_(std::move(pool)),
        logger_(std::move(logger)),
        queue_lines_(queue_lines) {}

  void write(const log::Event& event) override {
    // Tested first, so a filtered event costs neither a clock reading nor any formatting.
    if (!filter_.enabled(event.target, event.level)) return;
    // Read once, so the JSON line and the console copy carry the same timestamp.
    const auto at = clock_();
    const auto& spans = current_spans();
    std::string line = json_line(event, spans, at);
    // Drop the newest line when the queue is full: callers never wait.
    if (pool_->queue_size() >= queue_lines_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
    } else {
      // The level here only carries the line past spdlog; the event's own level is inside the
      // JSON. Passing a string view keeps spdlog from reading the JSON's braces as format
      // placeholders.
      logger_->log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
    }
    if (console_ != nullptr) {
      std::string human = human_line(event, spans, at, colour_);
      // One call for the whole line, since stdio locks the stream per call and lines from several
      // threads would otherwise mix.
      std::fwrite(human.data(), 1, human.size(), console_);
      std::fflush(console_);
    }
  }

  std::size_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  LevelFilter filter_;
  Clock clock_;
  std::FILE* console_;
  bool colour_;
  std::shared_ptr<spdlog::details::thread_pool> pool_;
  std::shared_ptr<spdlog::async_logger> logger_;
  std::size_t queue_lines_;
  std::atomic<std::size_t> dropped_{0};
};

// Claimed by exchange, so of two concurrent init calls only one goes on. A failed init or
// Parts::stop gives the claim back.
std::atomic<bool> g_installed{false};

}  // namespace

// Everything one installation owns, plus the facade settings to put back afterwards. A non-null
// sink means it has not been stopped.
struct WriterGuard::Parts {
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<spdlog::async_logger> logger;
  std::shared_ptr<FileSink> file;
  std::shared_ptr<ProcessSink> sink;
  std::shared_ptr<log::Sink> previous_sink;
  log::Level previous_level = log::Level::Info;
  std::thread::id writer_thread;

  void stop() {
    // Makes stop repeatable: the panic drain, the guard's release and the destructor can each call
    // it for the same Parts.
    if (!sink) return;
    // The facade is pointed back at the earlier sink first, so new events no longer enter the
    // queue that is about to be emptied.
    log::set_sink(previous_sink);
    log::set_max_level(previous_level);
    // ProcessSink shares ownership of the pool, so it has to go before pool.reset() can drop the
    // last reference and run the pool's destructor.
    sink.reset();
    logger.reset();
    pool.reset();  // writes the queued lines, then joins the writer thread
    file.reset();
    // Cleared last, so a new init cannot start while the old writer still has the file.
    g_installed.store(false);
  }
  ~Parts() { stop(); }
};

namespace {
// Does not own the Parts. Whoever exchanges it for null takes on the stopping.
std::atomic<WriterGuard::Parts*> g_active{nullptr};
std::atomic<std::thread::id> g_writer_thread{};

void drain_for_panic() {
  // Stopping joins the writer thread, and a thread cannot join itself, so a panic on the writer
  // thread skips the drain.
  if (std::this_thread::get_id() == g_writer_thread.load()) return;
  if (auto* parts = g_active.exchange(nullptr)) parts->stop();
}
}  // namespace

WriterGuard::WriterGuard(std::shared_ptr<Parts> parts) : parts_(std::move(parts)) {}
WriterGuard::WriterGuard(WriterGuard&&) noexcept = default;

// The installation held so far is stopped before the other one is taken over; the moved-from guard
// is left empty and its destructor does nothing.
WriterGuard& WriterGuard::operator=(WriterGuard&& other) noexcept {
  if (this != &other) {
    release();
    parts_ = std::move(other.parts_);
  }
  return *this;
}

WriterGuard::~WriterGuard() { release(); }

void WriterGuard::release() {
  if (!parts_) return;
  Parts* expected = parts_.get();
  // Clears the pointer only if it still refers to this guard's Parts. This must precede
  // parts_.reset(), or a later panic could follow a dangling pointer.
  g_active.compare_exchange_strong(expected, nullptr);
  parts_->stop();
  parts_.reset();
}

// The count lives in the sink, so it reads 0 once the writer is stopped; ask before releasing the
// guard.
std::size_t WriterGuard::dropped_lines() const { return parts_ && parts_->sink ? parts_->sink->dropped() : 0; }

fs::path WriterGuard::current_file() const { return parts_ && parts_->file ? parts_->file->current() : fs::path(); }

bool WriterGuard::write_queued(std::chrono::milliseconds timeout) const {
  if (!parts_ || !parts_->logger || !parts_->file) return true;
  // Read before the flush is requested: if 4 is seen, the flush raises it to 5 and the wait ends.
  // Read afterwards, it might already be 5, and the wait would run to its timeout.
  const std::uint64_t seen = parts_->file->flushes();
  parts_->logger->flush();
  return parts_->file->wait_past(seen, timeout);
}

std::expected<WriterGuard, std::string> init(const fs::path& log_dir, InitOptions options) {
  if (g_installed.exchange(true)) return std::unexpected(std::string(kAlreadyInstalled));
  // Every error return after the claim goes through here, so that a later init can try again.
  auto fail = [](std::string text) {
    g_installed.store(false);
    return std::unexpected(std::move(text));
  };

  // 1. The folder; a failure here shows up when the file is opened.
  {
    std::error_code ec;
    fs::create_directories(log_dir, ec);
  }
  // 2. The daily file, after the retention rule.
  Clock clock = options.clock ? options.clock : Clock(&platform::time::now);
  auto writer = DailyFileWriter::open(log_dir, clock);
  if (!writer) return fail(std::string(kRetentionFailure) + ": " + writer.error());

  // 3. The writer thread behind a bounded queue.
  auto parts = std::make_shared<WriterGuard::Parts>();
  parts->file = std::make_shared<FileSink>(std::move(*writer));
  // A single thread keeps the lines in queue order. The callback runs on that new thread and
  // records its id for drain_for_panic.
  parts->pool = std::make_shared<spdlog::details::thread_pool>(
      options.queue_lines, 1, [] { g_writer_thread.store(std::this_thread::get_id()); });
  // ProcessSink checks the queue size before it enqueues, and several threads may pass that check
  // together. This policy then overwrites the oldest entry instead of blocking a caller.
  parts->logger = std::make_shared<spdlog::async_logger>("kestrova", parts->file, parts->pool,
                                                         spdlog::async_overflow_policy::overrun_oldest);
  parts->logger->set_pattern("%v");
  parts->logger->set_level(spdlog::level::trace);
  // Replaces spdlog's default handler, which prints its errors to stderr.
  parts->logger->set_error_handler([](const std::string&) {});

  // 4. The filter.
  std::optional<std::string> filter_text;
  // The outer optional tells whether the caller decided. If it is set but holds nullopt, the
  // filter gets no text and the environment is not consulted.
  if (options.filter) {
    filter_text = *options.filter;
  } else if (const char* v = std::getenv(kLevelVariable)) {
    filter_text = std::string(v);
  }
  LevelFilter filter = LevelFilter::from_variable(filter_text);

  // 5–6. Both outputs as the process-wide logger (the window bridges GLib's messages in).
  parts->sink = std::make_shared<ProcessSink>(filter, clock, options.console, options.colour, parts->pool,
                                              parts->logger, options.queue_lines);
  parts->previous_level = log::max_level();
  parts->previous_sink = log::set_sink(parts->sink);
  // The facade lets through the most verbose level the filter can accept; ProcessSink then decides
  // per target.
  log::set_max_level(filter.most_verbose());
  g_active.store(parts.get());
  detail::set_drain(&drain_for_panic);

  // 7. The panic hook.
  if (options.install_panic_hook) install_panic_hook();

  // 8.
  log::info(kTarget, kInitializedMessage, {{"log_dir", log_dir.string()}});
  return WriterGuard(std::move(parts));
}

}  // namespace kestrova::desktop::logging
