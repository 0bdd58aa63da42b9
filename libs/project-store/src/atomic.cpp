#include "kestrova/project_store/atomic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "file_io.hpp"
#include "kestrova/platform/beneath.hpp"
#include "kestrova/platform/fault.hpp"
#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/share_watch.hpp"
#include "kestrova/platform/ulid.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/project.hpp"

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

// The fault point before a step; true when the step must fail (errno set).
bool injected_failure() {
  if (const int injected = platform::fault::before_file_operation(); injected != 0) {
    errno = injected;
    return true;
  }
  return false;
}

int make_folder(const fs::path& folder) {
  const ShareCall call;
  return ::mkdir(folder.c_str(), 0777);
}

// Folders of this computer's own choosing, made by their paths.
std::expected<void, IoError> create_plain_dir_all(const fs::path& folder) {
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
  if (auto made = create_plain_dir_all(parent); !made) return made;
  if (make_folder(folder) == 0) return {};
  // Another process may have made it meanwhile.
  const int again = errno;
  if (again == EEXIST && is_folder(folder)) return {};
  return std::unexpected(IoError::from_errno(again));
}

// A path inside a dataset's project folder: the dataset folder (the one holding the last
// ".kestrova" part) and the rest below it.
struct InDataset {
  fs::path root;
  fs::path relative;
};

std::optional<InDataset> in_dataset(const fs::path& path) {
  std::vector<fs::path> parts(path.begin(), path.end());
  const auto last = std::find(parts.rbegin(), parts.rend(), fs::path(project::kProjectFolderName));
  if (last == parts.rend()) return std::nullopt;
  const auto at = static_cast<std::size_t>(parts.rend() - last) - 1;
  InDataset out;
  for (std::size_t i = 0; i < at; ++i) out.root /= parts[i];
  for (std::size_t i = at; i < parts.size(); ++i) out.relative /= parts[i];
  if (out.root.empty()) out.root = ".";
  return out;
}

// A folder that could not be reached, and why.
struct FolderFailure {
  fs::path path;
  IoError cause;
};

IoError cause_of(int code) {
  return code == platform::beneath::kLeadsOut ? IoError::custom(std::string(platform::beneath::kLeadsOutMessage))
                                              : IoError::from_errno(code);
}

// The folder a file is written in, open: inside a dataset's project folder it is reached
// beneath the dataset folder (other people write a shared one, and a link there must not take a
// write out of it); anywhere else by its path. Made when missing if `create`.
std::expected<Fd, FolderFailure> reach_folder(const fs::path& folder, bool create) {
  if (const auto inside = in_dataset(folder)) {
    Fd root(open_retrying(inside->root.c_str(), O_PATH | O_DIRECTORY));
    // The dataset folder itself is the caller's own choice, made by its path.
    if (!root.valid() && errno == ENOENT && create) {
      if (auto made = create_plain_dir_all(inside->root); !made)
        return std::unexpected(FolderFailure{inside->root, made.error()});
      root = Fd(open_retrying(inside->root.c_str(), O_PATH | O_DIRECTORY));
    }
    if (!root.valid()) return std::unexpected(FolderFailure{inside->root, IoError::last()});
    fs::path failed;
    Fd fd(platform::beneath::open_folder(root.get(), inside->relative, create, &failed));
    if (!fd.valid()) {
      const int code = errno;
      return std::unexpected(FolderFailure{failed.empty() ? folder : inside->root / failed, cause_of(code)});
    }
    return fd;
  }
  if (create) {
    if (auto made = create_plain_dir_all(folder); !made) return std::unexpected(FolderFailure{folder, made.error()});
  }
  Fd fd(open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY));
  // A folder that may be written but not listed is still written in; it is only not synced.
  if (!fd.valid() && errno == EACCES) fd = Fd(open_retrying(folder.c_str(), O_PATH | O_DIRECTORY));
  if (!fd.valid()) return std::unexpected(FolderFailure{folder, IoError::last()});
  return fd;
}

std::string name_of(const fs::path& target) {
  std::string name = target.filename().native();
  return name.empty() ? std::string(".") : name;
}

}  // namespace

bool leads_out(const AtomicWriteError& error) {
  return error.source().code() == 0 && error.source().text() == platform::beneath::kLeadsOutMessage;
}

std::expected<platform::fd_io::UniqueFd, IoError> open_folder(const fs::path& folder, bool create) {
  auto opened = reach_folder(folder, create);
  if (!opened) return std::unexpected(std::move(opened.error().cause));
  return std::move(*opened);
}

std::expected<void, IoError> create_dir_all(const fs::path& folder) {
  if (folder.empty()) return {};
  if (!in_dataset(folder)) return create_plain_dir_all(folder);
  auto opened = reach_folder(folder, true);
  if (opened) return {};
  // The folder that failed on the way is named when it is not this one.
  FolderFailure& failure = opened.error();
  if (failure.path == folder) return std::unexpected(std::move(failure.cause));
  return std::unexpected(IoError::custom(fmt::format("{}: {}", error::display_path(failure.path), failure.cause.text())));
}

namespace {

// The target's folder, open for the write; made when missing.
std::expected<Fd, AtomicWriteError> folder_of(const fs::path& target) {
  auto folder = reach_folder(parent_of(target), true);
  if (!folder)
    return std::unexpected(AtomicWriteError::CreateParent{std::move(folder.error().path), std::move(folder.error().cause)});
  return std::move(*folder);
}

// A new file `name` in `dir` (never one that is there, nor a link), for this write only.
std::expected<Fd, AtomicWriteError> new_file(int dir, const fs::path& parent, const std::string& name) {
  Fd file(-1);
  if (!injected_failure()) {
    const ShareCall call;
    file = Fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  }
  if (!file.valid()) return std::unexpected(AtomicWriteError::CreateTemp{parent, IoError::last()});
  return file;
}

// A temporary file beside the target, written in full before it is put in place.
struct Staged {
  Fd folder;
  fs::path parent;
  std::string temp_name;
  fs::path temp() const { return parent / temp_name; }
  void remove() const {
    const ShareCall call;
    ::unlinkat(folder.get(), temp_name.c_str(), 0);
  }
};

// A new temporary file beside `target` holding the chunks `next` gives until it gives an empty
// one, synced when `durable`. A file that could not be filled is removed again.
std::expected<Staged, AtomicWriteError> stage(const fs::path& target, const NextChunk& next, bool durable) {
  auto folder = folder_of(target);
  if (!folder) return std::unexpected(std::move(folder.error()));
  Staged staged{std::move(*folder), parent_of(target), temp_name_for(target)};
  const fs::path temp = staged.temp();
  auto file = new_file(staged.folder.get(), staged.parent, staged.temp_name);
  if (!file) return std::unexpected(std::move(file.error()));
  const auto failed = [&](AtomicWriteError e) -> std::expected<Staged, AtomicWriteError> {
    file->close();
    staged.remove();
    return std::unexpected(std::move(e));
  };
  for (;;) {
    auto chunk = next();
    if (!chunk) return failed(AtomicWriteError::WriteTemp{temp, std::move(chunk.error())});
    if (chunk->empty()) break;
    if (auto written = write_all(file->get(), *chunk); !written)
      return failed(AtomicWriteError::WriteTemp{temp, std::move(written.error())});
  }
  if (durable) {
    if (auto synced = sync_retrying(file->get(), ::fsync); !synced)
      return failed(AtomicWriteError::SyncTemp{temp, std::move(synced.error())});
  }
  file->close();
  return staged;
}

std::expected<bool, AtomicWriteError> write_chunks_unless(const fs::path& target, const NextChunk& next,
                                                          Durability durability,
                                                          const std::function<bool()>& still_wanted) {
  const bool durable = durability == Durability::durable;
  auto staged = stage(target, next, durable);
  if (!staged) return std::unexpected(std::move(staged.error()));
  const int dir = staged->folder.get();

  if (still_wanted && !still_wanted()) {
    staged->remove();
    return false;
  }
  // The rename replaces whatever has the target's name, a link included, without following it.
  int renamed = -1;
  if (!injected_failure()) {
    const ShareCall call;
    renamed = ::renameat(dir, staged->temp_name.c_str(), dir, name_of(target).c_str());
  }
  if (renamed != 0) return std::unexpected(AtomicWriteError::Rename{staged->temp(), target, IoError::last()});

  // The new directory entry reaches the disk; a folder that cannot be synced is no failure.
  if (durable) (void)sync_retrying(dir, ::fsync);
  return true;
}

// The parts one after another, empty ones passed over.
NextChunk chunks_of(std::span<const std::string_view> parts) {
  return [parts, at = std::size_t{0}]() mutable -> std::expected<std::string_view, IoError> {
    while (at < parts.size() && parts[at].empty()) ++at;
    return at < parts.size() ? parts[at++] : std::string_view();
  };
}

std::expected<bool, AtomicWriteError> write_parts_unless(const fs::path& target, std::span<const std::string_view> parts,
                                                         Durability durability,
                                                         const std::function<bool()>& still_wanted) {
  return write_chunks_unless(target, chunks_of(parts), durability, still_wanted);
}

}  // namespace

std::expected<void, AtomicWriteError> write_replacing_from(const fs::path& target, const NextChunk& next,
                                                           Durability durability) {
  auto written = write_chunks_unless(target, next, durability, {});
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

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

// The exclusive create itself, then the contents: the fallback of a share without hard links,
// where a writer stopped between the two leaves an empty file.
std::expected<bool, AtomicWriteError> create_then_write(int dir, const fs::path& target, std::string_view contents) {
  const std::string name = name_of(target);
  auto file = new_file(dir, parent_of(target), name);
  if (!file) {
    if (file.error().source().code() == EEXIST) return false;
    return std::unexpected(std::move(file.error()));
  }
  if (auto written = write_all(file->get(), contents); !written) {
    const ShareCall call;
    ::unlinkat(dir, name.c_str(), 0);
    return std::unexpected(AtomicWriteError::WriteTemp{target, std::move(written.error())});
  }
  (void)sync_retrying(file->get(), ::fsync);
  // The new name reaches the disk too, or a crash could lose a claim its writer acted on.
  (void)sync_retrying(dir, ::fsync);
  return true;
}

// Answers of a file system that makes no hard links (some shares answer EINVAL).
bool without_hard_links(int code) {
  return code == EPERM || code == EOPNOTSUPP || code == ENOSYS || code == EMLINK || code == EACCES || code == EINVAL;
}

}  // namespace

std::expected<bool, AtomicWriteError> create_exclusive(const fs::path& target, std::string_view contents) {
  // The whole file is written aside, then linked in under its name, which fails when anything
  // has that name: whoever finds the name taken finds it whole, even from a writer that stopped.
  const std::string_view parts[] = {contents};
  auto staged = stage(target, chunks_of(parts), true);
  if (!staged) return std::unexpected(std::move(staged.error()));
  const int dir = staged->folder.get();
  int linked = -1;
  if (!injected_failure()) {
    const ShareCall call;
    linked = ::linkat(dir, staged->temp_name.c_str(), dir, name_of(target).c_str(), 0);
  }
  const int code = linked == 0 ? 0 : errno;
  staged->remove();
  if (linked == 0) {
    (void)sync_retrying(dir, ::fsync);
    return true;
  }
  // Gone before it was linked: taken away with the claims of a base that is no longer current.
  if (code == EEXIST || code == ENOENT) return false;
  if (without_hard_links(code)) return create_then_write(dir, target, contents);
  return std::unexpected(AtomicWriteError::Rename{staged->temp(), target, IoError::from_errno(code)});
}

std::expected<void, IoError> remove_file(const fs::path& target) {
  auto folder = reach_folder(parent_of(target), false);
  if (!folder) return std::unexpected(std::move(folder.error().cause));
  if (injected_failure()) return std::unexpected(IoError::last());
  const ShareCall call;
  if (::unlinkat(folder->get(), name_of(target).c_str(), 0) != 0) return std::unexpected(IoError::last());
  return {};
}

std::expected<void, IoError> rename_in_folder(const fs::path& from, const fs::path& to) {
  if (parent_of(from) != parent_of(to)) return std::unexpected(IoError::from_errno(EXDEV));
  auto folder = reach_folder(parent_of(from), false);
  if (!folder) return std::unexpected(std::move(folder.error().cause));
  if (injected_failure()) return std::unexpected(IoError::last());
  const ShareCall call;
  if (::renameat(folder->get(), name_of(from).c_str(), folder->get(), name_of(to).c_str()) != 0)
    return std::unexpected(IoError::last());
  return {};
}

namespace {

// The log open for appending beneath its folder: a link as its last part is followed only when
// it stays inside the dataset, and a pipe never blocks the open. Made when missing.
std::expected<Fd, IoError> open_log(int dir, const fs::path& log) {
  const std::string name = name_of(log);
  constexpr int kFlags = O_RDWR | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (injected_failure()) return std::unexpected(IoError::last());
  Fd file(-1);
  {
    const ShareCall call;
    file = Fd(::openat(dir, name.c_str(), kFlags | O_CREAT | O_NOFOLLOW, 0666));
  }
  if (!file.valid() && errno == ELOOP) {
    const auto inside = in_dataset(log);
    if (!inside) {
      file = Fd(open_retrying(log.c_str(), kFlags));
    } else {
      file = Fd(platform::beneath::open(inside->root, inside->relative, kFlags));
      if (!file.valid()) return std::unexpected(cause_of(errno));
    }
  }
  if (!file.valid()) return std::unexpected(IoError::last());
  struct stat st {};
  {
    const ShareCall call;
    if (::fstat(file.get(), &st) != 0) return std::unexpected(IoError::last());
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::custom(std::string(detail::kNotRegularMessage)));
  const int now = ::fcntl(file.get(), F_GETFL);
  if (now == -1 || ::fcntl(file.get(), F_SETFL, now & ~O_NONBLOCK) == -1) return std::unexpected(IoError::last());
  return file;
}

// Whether the log's last byte is something other than a line feed. An empty log needs nothing.
std::expected<bool, IoError> ends_in_cut_line(int file) {
  struct stat st {};
  if (const ShareCall call; ::fstat(file, &st) != 0) return std::unexpected(IoError::last());
  if (st.st_size <= 0) return false;
  char last = 0;
  for (;;) {
    ssize_t n = 0;
    {
      const ShareCall call;
      n = ::pread(file, &last, 1, st.st_size - 1);
    }
    if (n == 1) break;
    if (n == 0) return std::unexpected(IoError::custom(std::string(error::kReadShortMessage)));
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
  return last != '\n';
}

}  // namespace

std::expected<void, AtomicWriteError> append_jsonl_line(const fs::path& log, std::string_view record) {
  auto folder = folder_of(log);
  if (!folder) return std::unexpected(std::move(folder.error()));

  auto file = open_log(folder->get(), log);
  if (!file) return std::unexpected(AtomicWriteError::AppendLog{log, std::move(file.error())});
  auto cut = ends_in_cut_line(file->get());
  if (!cut) return std::unexpected(AtomicWriteError::AppendLog{log, std::move(cut.error())});

  std::string buffer;
  buffer.reserve(record.size() + 2);
  if (*cut) buffer += '\n';
  buffer += record;
  buffer += '\n';
  if (auto written = write_all(file->get(), buffer); !written)
    return std::unexpected(AtomicWriteError::AppendLog{log, std::move(written.error())});
  if (auto synced = sync_retrying(file->get(), ::fdatasync); !synced)
    return std::unexpected(AtomicWriteError::SyncTemp{log, std::move(synced.error())});
  return {};
}

}  // namespace kestrova::project_store::atomic
