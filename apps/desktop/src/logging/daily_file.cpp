/*
 * Appends log lines to one file per UTC day and prunes old files before each new one is opened.
 * open checks the folder, prunes, and opens the current day's file; write then compares the day on
 * every line and repeats the prune and open when it changes. The current descriptor is also
 * published in a process-wide atomic, so that it can be read without a writer at hand.
 */
#include "logging/daily_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <vector>

#include "kestrova/platform/os_error.hpp"

namespace kestrova::desktop::logging {
namespace fs = std::filesystem;
namespace {

std::atomic<int> g_crash_fd{-1};

// Birth time where the file system keeps one, else the last change of contents.
std::pair<std::int64_t, std::int64_t> creation_time(const fs::path& p) {
  // When statx fails the result is {0, 0}, which sorts before real times, so such a file is among
  // the first to be deleted.
  struct statx sx {};
  if (statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) == 0) {
    if ((sx.stx_mask & STATX_BTIME) != 0) return {sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
    return {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  }
  return {0, 0};
}

}  // namespace

std::string log_file_name(platform::time::Timestamp t) {
  return std::string(kLogFilePrefix) + "." + platform::time::format_date_utc(t);
}

void apply_retention(const fs::path& dir, std::size_t keep) {
  struct Entry {
    std::pair<std::int64_t, std::int64_t> created;
    std::string name;
    fs::path path;
  };
  std::vector<Entry> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // is_regular_file follows links, so a link to a regular file has to be ruled out separately.
    if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    std::string name = it->path().filename().string();
    if (!name.starts_with(kLogFilePrefix)) continue;
    files.push_back(Entry{creation_time(it->path()), name, it->path()});
  }
  // A keep of 0 turns pruning off, and leaving here also keeps keep - 1 below from wrapping
  // around.
  if (keep == 0 || files.size() < keep) return;
  std::sort(files.begin(), files.end(),
            [](const Entry& a, const Entry& b) { return std::tie(a.created, a.name) < std::tie(b.created, b.name); });
  // With keep 14 and 16 files, 16 - 13 = 3 are deleted; the 13 left and the file about to be
  // opened make 14.
  std::size_t excess = files.size() - (keep - 1);
  for (std::size_t i = 0; i < excess; ++i) {
    std::error_code rec;
    fs::remove(files[i].path, rec);
  }
}

DailyFileWriter::DailyFileWriter(fs::path dir, Clock clock, std::size_t keep)
    : dir_(std::move(dir)), clock_(std::move(clock)), keep_(keep) {}

DailyFileWriter::~DailyFileWriter() {
  if (fd_ >= 0) {
    int expected = fd_;
    // Cleared only if it still holds this writer's descriptor; one published later by another
    // writer stays.
    g_crash_fd.compare_exchange_strong(expected, -1);
    ::close(fd_);
  }
}

std::expected<std::unique_ptr<DailyFileWriter>, std::string> DailyFileWriter::open(fs::path dir, Clock clock,
                                                                                   std::size_t keep) {
  std::unique_ptr<DailyFileWriter> w(new DailyFileWriter(std::move(dir), std::move(clock), keep));
  std::error_code ec;
  if (!fs::is_directory(w->dir_, ec)) return std::unexpected("log folder " + w->dir_.string() + " is not a folder");
  apply_retention(w->dir_, w->keep_);
  if (!w->open_for(log_file_name(w->clock_()))) {
    return std::unexpected("cannot open " + w->path_.string() + " for appending: " + platform::os_error_text(errno));
  }
  return w;
}

bool DailyFileWriter::open_for(const std::string& name) {
  fs::path path = dir_ / name;
  // O_APPEND with O_CREAT lets a restart on the same day continue that day's file instead of
  // overwriting it.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  path_ = path;
  // Leaving before fd_ is touched keeps the previous file open, which write relies on when a new
  // day's file cannot be opened.
  if (fd < 0) return false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  name_ = name;
  g_crash_fd.store(fd_);
  return true;
}

void DailyFileWriter::write(std::string_view line) {
  std::string name = log_file_name(clock_());
  if (name != name_) {
    apply_retention(dir_, keep_);
    // On failure keep appending to the old day's file rather than retrying (and pruning) per line.
    if (!open_for(name)) name_ = name;
  }
  if (fd_ < 0) return;
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // The system may take only part of a line: after 60 of 100 bytes, the next round writes the
    // remaining 40. An interrupted call is retried; another error drops the rest of the line.
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

int DailyFileWriter::crash_descriptor() { return g_crash_fd.load(); }

}  // namespace kestrova::desktop::logging
