#include "kestrova/project_store/atomic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>

#include "kestrova/platform/fault.hpp"
#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/share_watch.hpp"
#include "kestrova/platform/ulid.hpp"
#include "kestrova/platform/utf8.hpp"

namespace kestrova::project_store::atomic {

namespace fs = std::filesystem;

namespace {

// Closes the descriptor on every path out.
using Fd = platform::fd_io::UniqueFd;

using platform::fd_io::open_retrying;
using ShareCall = platform::share_watch::Call;

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    if (const int injected = platform::fault::before_file_operation(); injected != 0)
      return std::unexpected(IoError::from_errno(injected));
    ssize_t n = 0;
    {
      const ShareCall call;
      n = ::write(fd, p, std::min(left, platform::share_watch::kMaxCallBytes));
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) return std::unexpected(IoError::custom(std::string(error::kWriteZeroMessage)));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

template <class Sync>
std::expected<void, IoError> sync_retrying(int fd, Sync sync) {
  if (const int injected = platform::fault::before_file_operation(); injected != 0)
    return std::unexpected(IoError::from_errno(injected));
  const ShareCall call;
  while (sync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
  return {};
}

bool is_folder(const fs::path& path) {
  const ShareCall call;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

fs::path parent_of(const fs::path& target) {
  fs::path parent = target.parent_path();
  if (parent.empty()) return fs::path(".");
  return parent;
}

std::string temp_name_for(const fs::path& target) {
  const fs::path name = target.filename();
  const std::string& text = name.native();
  std::string plain = (text.empty() || text == "." || text == "..") ? std::string("tmp") : platform::utf8::lossy(text);
  std::string out;
  out.reserve(plain.size() + platform::Ulid::kTextLength + 6);
  out += '.';
  out += plain;
  out += '.';
  out += platform::Ulid::generate().to_string();
  out += ".tmp";
  return out;
}

// open(2) for writing, behind the fault point.
int open_for_writing(const fs::path& path, int flags, mode_t mode) {
  if (const int injected = platform::fault::before_file_operation(); injected != 0) {
    errno = injected;
    return -1;
  }
  return open_retrying(path.c_str(), flags, mode);
}

int rename_checked(const fs::path& from, const fs::path& to) {
  if (const int injected = platform::fault::before_file_operation(); injected != 0) {
    errno = injected;
    return -1;
  }
  const ShareCall call;
  return ::rename(from.c_str(), to.c_str());
}

}  // namespace

namespace {
int make_folder(const fs::path& folder) {
  const ShareCall call;
  return ::mkdir(folder.c_str(), 0777);
}
}  // namespace

std::expected<void, IoError> create_dir_all(const fs::path& folder) {
  if (folder.empty()) return {};
  if (make_folder(folder) == 0) return {};
  const int first = errno;
  if (first == EEXIST) {
    if (is_folder(folder)) return {};
    return std::unexpected(IoError::from_errno(first));
  }
  if (first != ENOENT) return std::unexpected(IoError::from_errno(first));
  const fs::path parent = folder.parent_path();
  if (parent.empty() || parent == folder) return std::unexpected(IoError::from_errno(first));
  if (auto made = create_dir_all(parent); !made) return made;
  if (make_folder(folder) == 0) return {};
  // Another process may have made it meanwhile.
  const int again = errno;
  if (again == EEXIST && is_folder(folder)) return {};
  return std::unexpected(IoError::from_errno(again));
}

namespace {

std::expected<bool, AtomicWriteError> write_parts_unless(const fs::path& target, std::span<const std::string_view> parts,
                                                         Durability durability,
                                                         const std::function<bool()>& still_wanted) {
  const bool durable = durability == Durability::durable;
  const fs::path parent = parent_of(target);
  if (auto made = create_dir_all(parent); !made)
    return std::unexpected(AtomicWriteError::CreateParent{parent, std::move(made.error())});

  const fs::path temp = parent / temp_name_for(target);
  Fd file(open_for_writing(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (!file.valid()) return std::unexpected(AtomicWriteError::CreateTemp{parent, IoError::last()});

  for (const std::string_view part : parts) {
    if (auto written = write_all(file.get(), part); !written)
      return std::unexpected(AtomicWriteError::WriteTemp{temp, std::move(written.error())});
  }
  if (durable) {
    if (auto synced = sync_retrying(file.get(), ::fsync); !synced)
      return std::unexpected(AtomicWriteError::SyncTemp{temp, std::move(synced.error())});
  }
  file.close();

  if (still_wanted && !still_wanted()) {
    const ShareCall call;
    ::unlink(temp.c_str());
    return false;
  }
  if (rename_checked(temp, target) != 0)
    return std::unexpected(AtomicWriteError::Rename{temp, target, IoError::last()});

  if (durable) {
    // The new directory entry reaches the disk; a folder that cannot be synced is no failure.
    Fd dir(open_retrying(parent.c_str(), O_RDONLY | O_DIRECTORY));
    if (dir.valid()) (void)sync_retrying(dir.get(), ::fsync);
  }
  return true;
}

}  // namespace

std::expected<bool, AtomicWriteError> write_replacing_unless(const fs::path& target, std::string_view contents,
                                                            Durability durability,
                                                            const std::function<bool()>& still_wanted) {
  return write_parts_unless(target, std::span<const std::string_view>(&contents, 1), durability, still_wanted);
}

std::expected<void, AtomicWriteError> write_replacing_parts(const fs::path& target,
                                                            std::span<const std::string_view> parts,
                                                            Durability durability) {
  auto written = write_parts_unless(target, parts, durability, {});
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

std::expected<void, AtomicWriteError> write_replacing(const fs::path& target, std::string_view contents,
                                                      Durability durability) {
  auto written = write_replacing_unless(target, contents, durability, {});
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

namespace {

// Whether the log's last byte is something other than a line feed. A missing file needs nothing.
std::expected<bool, IoError> ends_in_cut_line(const fs::path& log) {
  Fd file(open_retrying(log.c_str(), O_RDONLY));
  if (!file.valid()) {
    if (errno == ENOENT) return false;
    return std::unexpected(IoError::last());
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(IoError::last());
  if (st.st_size <= 0) return false;
  char last = 0;
  for (;;) {
    const ssize_t n = ::pread(file.get(), &last, 1, st.st_size - 1);
    if (n == 1) break;
    if (n == 0) return std::unexpected(IoError::custom(std::string(error::kReadShortMessage)));
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
  return last != '\n';
}

}  // namespace

std::expected<void, AtomicWriteError> append_jsonl_line(const fs::path& log, std::string_view record) {
  const fs::path parent = parent_of(log);
  if (auto made = create_dir_all(parent); !made)
    return std::unexpected(AtomicWriteError::CreateParent{parent, std::move(made.error())});

  auto cut = ends_in_cut_line(log);
  if (!cut) return std::unexpected(AtomicWriteError::AppendLog{log, std::move(cut.error())});

  Fd file(open_for_writing(log, O_WRONLY | O_APPEND | O_CREAT, 0666));
  if (!file.valid()) return std::unexpected(AtomicWriteError::AppendLog{log, IoError::last()});

  std::string buffer;
  buffer.reserve(record.size() + 2);
  if (*cut) buffer += '\n';
  buffer += record;
  buffer += '\n';
  if (auto written = write_all(file.get(), buffer); !written)
    return std::unexpected(AtomicWriteError::AppendLog{log, std::move(written.error())});
  if (auto synced = sync_retrying(file.get(), ::fdatasync); !synced)
    return std::unexpected(AtomicWriteError::SyncTemp{log, std::move(synced.error())});
  return {};
}

}  // namespace kestrova::project_store::atomic
