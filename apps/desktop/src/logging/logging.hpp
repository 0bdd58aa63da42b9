#pragma once
// Process-wide structured logging: every event of the log facade goes, as a JSON line, to the
// daily files of the log folder through a writer thread (callers never wait for the disk), and
// as a human-readable line to the console stream.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "logging/daily_file.hpp"

namespace kestrova::desktop::logging {

inline constexpr std::string_view kTarget = "desktop::logging";
inline constexpr std::string_view kInitializedMessage = "structured logging initialized";
inline constexpr std::string_view kRetentionFailure = "log directory was created before configuring file retention";
inline constexpr std::string_view kAlreadyInstalled = "failed to set global default subscriber";
inline constexpr std::size_t kQueueLines = 128000;

struct InitOptions {
  // The human-readable copy. Always coloured: the copy is for a developer's terminal.
  std::FILE* console = stdout;
  bool colour = true;
  // The filter text; by default the value of KESTROVA_LOG, read now.
  std::optional<std::optional<std::string>> filter;
  Clock clock;  // default: the system clock
  // Off in tests that log more than once per process.
  bool install_panic_hook = true;
  std::size_t queue_lines = kQueueLines;
};

// While it exists, the writer thread runs. Releasing it writes the queued lines, stops the
// thread and uninstalls the logger.
class WriterGuard {
 public:
  struct Parts;
  explicit WriterGuard(std::shared_ptr<Parts> parts);
  WriterGuard(WriterGuard&&) noexcept;
  WriterGuard& operator=(WriterGuard&&) noexcept;
  ~WriterGuard();

  std::size_t dropped_lines() const;  // lines lost to a full queue
  std::filesystem::path current_file() const;
  // Writes the lines queued so far, waiting at most `timeout`, while the writer runs on: for a
  // process that ends without tearing the writer down (work still runs). True when written.
  bool write_queued(std::chrono::milliseconds timeout) const;

 private:
  void release();
  std::shared_ptr<Parts> parts_;
};

// Once per process (a second call while a guard lives fails with kAlreadyInstalled). Fails with
// kRetentionFailure when the folder cannot be made or today's file cannot be opened.
std::expected<WriterGuard, std::string> init(const std::filesystem::path& log_dir, InitOptions options = {});

}  // namespace kestrova::desktop::logging
