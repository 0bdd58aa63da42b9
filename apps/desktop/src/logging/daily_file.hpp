#pragma once
// Daily log files "kestrova.log.YYYY-MM-DD" (UTC dates) with a cap on how many are kept.

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kestrova/platform/time.hpp"

namespace kestrova::desktop::logging {

inline constexpr std::string_view kLogFilePrefix = "kestrova.log";
inline constexpr std::size_t kLogFilesKept = 14;

using Clock = std::function<platform::time::Timestamp()>;

// "kestrova.log.2026-12-14" for any time of that UTC day.
std::string log_file_name(platform::time::Timestamp t);

// When at least `keep` regular files named with the prefix exist, deletes the oldest by creation
// time (then by name) until keep - 1 remain, making room for a new file. Other files are never
// touched; a file that cannot be deleted is skipped.
void apply_retention(const std::filesystem::path& dir, std::size_t keep);

// Appends whole lines to the file of the clock's current day; at the first write of a new day
// applies the retention rule and opens that day's file. Used by one thread at a time.
class DailyFileWriter {
 public:
  static std::expected<std::unique_ptr<DailyFileWriter>, std::string> open(std::filesystem::path dir, Clock clock,
                                                                           std::size_t keep = kLogFilesKept);
  ~DailyFileWriter();
  DailyFileWriter(const DailyFileWriter&) = delete;
  DailyFileWriter& operator=(const DailyFileWriter&) = delete;

  // One line (ending in a line feed) in one write. A failed write loses the line.
  void write(std::string_view line);

  const std::filesystem::path& current_path() const { return path_; }

  // The descriptor of the current file, for the crash handler's last line; -1 when none.
  static int crash_descriptor();

 private:
  DailyFileWriter(std::filesystem::path dir, Clock clock, std::size_t keep);
  bool open_for(const std::string& name);

  std::filesystem::path dir_;
  Clock clock_;
  std::size_t keep_;
  std::string name_;
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace kestrova::desktop::logging
