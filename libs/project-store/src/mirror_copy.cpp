/*
 * Copies files between a share and its mirror so that a destination name appears only once its
 * content is complete. Each copy fills a partial file beside the destination, sets its mode and
 * modification time, and then renames it. copy_file does this for one file and syncs it before the
 * rename. CopyStager stops short of the rename and hands its copies to a StagedBatch, whose commit
 * syncs them together and renames them afterwards. The copied modification time is what
 * already_copied later compares to skip a file.
 */
#include "kestrova/project_store/mirror_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string>

#include "file_io.hpp"
#include "kestrova/platform/beneath.hpp"
#include "kestrova/platform/fault.hpp"
#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/sha256.hpp"
#include "kestrova/platform/share_watch.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/atomic.hpp"

namespace kestrova::project_store::mirror {
namespace fs = std::filesystem;
using platform::fd_io::UniqueFd;
using ShareCall = platform::share_watch::Call;

namespace {

// 0 to go on, else the errno the step fails with (the fault point of tests).
int faulted() { return platform::fault::before_file_operation(); }

// The errno of a failed look at a source, as its error: a way out of the shared folder is named.
IoError source_error(int code) {
  return code == platform::beneath::kLeadsOut ? IoError::custom(std::string(platform::beneath::kLeadsOutMessage))
                                              : IoError::from_errno(code);
}

// The item's source opened by its path, or beneath its root when it has one.
int open_source_fd(const PullItem& item, int flags) {
  // Callers read errno after an invalid descriptor, so nothing that may change it should be added
  // after the open.
  if (item.source_root.empty()) return platform::fd_io::open_retrying(item.source.c_str(), flags);
  return platform::beneath::open(item.source_root, platform::beneath::inside(item.source_root, item.source), flags);
}

// Looks at the source without opening it for reading. With regular_source_only a link is examined
// itself and then refused as not regular; otherwise it is followed.
std::expected<struct stat, IoError> stat_of(const PullItem& item) {
  struct stat st{};
  if (item.source_root.empty()) {
    const ShareCall call;
    if ((item.regular_source_only ? ::lstat(item.source.c_str(), &st) : ::stat(item.source.c_str(), &st)) != 0)
      return std::unexpected(IoError::last());
  } else {
    // An O_PATH descriptor is enough for fstat and does not need read permission on the file.
    const UniqueFd fd(open_source_fd(item, item.regular_source_only ? O_PATH | O_NOFOLLOW : O_PATH));
    if (!fd.valid()) return std::unexpected(source_error(errno));
    if (const ShareCall call; ::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last());
  }
  if (item.regular_source_only && !S_ISREG(st.st_mode))
    return std::unexpected(IoError::custom(std::string(detail::kNotRegularMessage)));
  return st;
}

// A pipe never blocks the open and whatever is not a regular file once open is refused (a
// share's file can be anything); with `regular_source_only` a link is not followed either.
std::expected<int, IoError> open_source(const PullItem& item) {
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | (item.regular_source_only ? O_NOFOLLOW : 0);
  UniqueFd fd(open_source_fd(item, flags));
  if (!fd.valid()) return std::unexpected(source_error(errno));
  struct stat st{};
  {
    const ShareCall call;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last());
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::custom(std::string(detail::kNotRegularMessage)));
  // O_NONBLOCK was needed for the open alone, so it is cleared again before the descriptor is
  // read.
  const int now = ::fcntl(fd.get(), F_GETFL);
  if (now == -1 || ::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK) == -1) return std::unexpected(IoError::last());
  // The caller owns the returned descriptor and has to close it; the callers here wrap it in a
  // UniqueFd at once.
  return fd.release();
}

// One call, marked for a waiter that watches the share's deadline.
template <class Call>
auto marked(Call call) {
  // The mark lives until the return value has been produced, so it covers the call and nothing
  // after it.
  const ShareCall watched;
  return call();
}

PullError copy_error(const fs::path& path, IoError e) { return PullError::Copy{path, std::move(e)}; }

// Copies the whole source into `out` (rewound first), in as few calls as the kernel allows.
std::expected<std::uint64_t, IoError> copy_whole(const PullItem& item, int out) {
  if (const int injected = faulted(); injected != 0) return std::unexpected(IoError::from_errno(injected));
  auto in_fd = open_source(item);
  if (!in_fd) return std::unexpected(in_fd.error());
  const UniqueFd in(*in_fd);
  // This is what makes the function repeatable: bytes left by a failed attempt are cut off and the
  // write position returns to the start. Without the truncation, a source that shrank between two
  // attempts would leave an old tail behind.
  if (const ShareCall call; ::ftruncate(out, 0) != 0 || ::lseek(out, 0, SEEK_SET) != 0)
    return std::unexpected(IoError::last());
  // On a watched thread each call moves at most what a slow share answers within its deadline.
  const std::size_t range = platform::share_watch::attached() ? platform::share_watch::kMaxCallBytes : kCopyChunkSize * 16;
  std::uint64_t total = 0;
  bool ranged = true;
  std::unique_ptr<std::byte[]> buffer;
  for (;;) {
    ssize_t n = 0;
    if (ranged) {
      const ShareCall call;
      n = ::copy_file_range(in.get(), nullptr, out, nullptr, range, 0);
      // These codes mean the kernel or the file systems cannot do the copy this way, so the loop
      // turns to plain reads and writes. The switch is made only while nothing has been copied;
      // later the same code is returned as an error.
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) && total == 0) {
        ranged = false;
        continue;
      }
    } else {
      // Allocated on the first fallback round, so a copy done by the kernel needs no buffer.
      if (!buffer) buffer = std::make_unique<std::byte[]>(kCopyChunkSize);
      auto got = platform::fd_io::read_full(in.get(), std::span(buffer.get(), kCopyChunkSize));
      if (!got) return std::unexpected(IoError::from_errno(got.error()));
      n = static_cast<ssize_t>(*got);
      // A write may take less than it was given. If 100 bytes were read and 60 written, the next
      // round sends the remaining 40 from offset 60.
      for (std::size_t done = 0; done < *got;) {
        ssize_t w = 0;
        {
          const ShareCall call;
          w = ::write(out, buffer.get() + done, *got - done);
        }
        if (w < 0 && errno == EINTR) continue;
        // A write that takes nothing would repeat this loop forever, so it is treated as an error.
        if (w <= 0) return std::unexpected(w < 0 ? IoError::last() : IoError::custom(std::string(error::kWriteZeroMessage)));
        done += static_cast<std::size_t>(w);
      }
    }
    if (n < 0) {
      // An interrupted kernel copy has not moved the file positions, so the call can simply be
      // made again.
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    // Zero bytes mean the end of the source on both routes. An empty source returns 0 on the first
    // round.
    if (n == 0) return total;
    total += static_cast<std::uint64_t>(n);
  }
}

// The streamed copy of a large source: one buffer, each read retried on its own.
std::expected<std::uint64_t, PullError> copy_streamed(const PullItem& item, const fs::path& partial, int out,
                                                      std::uint32_t attempts, const CancelTest& cancel) {
  const fs::path& source = item.source;
  auto in_fd = retry(attempts, [&] { return open_source(item); });
  if (!in_fd) return std::unexpected(copy_error(source, std::move(in_fd.error())));
  const UniqueFd in(*in_fd);
  auto buffer = std::make_unique<std::byte[]>(kCopyChunkSize);
  std::uint64_t total = 0;
  for (;;) {
    // Asked once per chunk, so a cancel takes effect after the chunk in hand is written. An empty
    // cancel function is allowed.
    if (cancel && cancel()) return std::unexpected(PullError::Cancelled{});
    auto got = retry(attempts, [&]() -> std::expected<std::size_t, IoError> {
      // Reads at an explicit offset, so a retried read asks for the same chunk again whatever the
      // failed one did to the file position.
      auto n = platform::fd_io::pread_full(in.get(), total, std::span(buffer.get(), kCopyChunkSize));
      if (!n) return std::unexpected(IoError::from_errno(n.error()));
      return *n;
    });
    // Read errors name the source, while the write errors below name the partial file. Writes are
    // not retried apart from interruptions.
    if (!got) return std::unexpected(copy_error(source, std::move(got.error())));
    if (*got == 0) return total;
    if (const int injected = faulted(); injected != 0)
      return std::unexpected(copy_error(partial, IoError::from_errno(injected)));
    for (std::size_t done = 0; done < *got;) {
      ssize_t w = 0;
      {
        const ShareCall call;
        w = ::write(out, buffer.get() + done, *got - done);
      }
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0)
        return std::unexpected(copy_error(
            partial, w < 0 ? IoError::last() : IoError::custom(std::string(error::kWriteZeroMessage))));
      done += static_cast<std::size_t>(w);
    }
    total += *got;
  }
}

// Both files' SHA-256, read in chunks; none when either read fails.
std::optional<std::string> digest_of(const PullItem& item, std::uint32_t attempts) {
  // The source is opened through the same checks as for a copy, so a file that could not be copied
  // is not hashed either.
  auto fd = retry(attempts, [&] { return open_source(item); });
  if (!fd) return std::nullopt;
  const UniqueFd in(*fd);
  auto buffer = std::make_unique<std::byte[]>(kCopyChunkSize);
  platform::Sha256 hash;
  for (std::uint64_t offset = 0;;) {
    auto got = retry(attempts, [&]() -> std::expected<std::size_t, IoError> {
      auto n = platform::fd_io::pread_full(in.get(), offset, std::span(buffer.get(), kCopyChunkSize));
      if (!n) return std::unexpected(IoError::from_errno(n.error()));
      return *n;
    });
    if (!got) return std::nullopt;
    // End of file finishes the hash; an empty file therefore has a digest as well, that of no
    // bytes.
    if (*got == 0) return hash.finish_hex();
    hash.update(std::span<const std::byte>(buffer.get(), *got));
    offset += *got;
  }
}

// The times must agree to the nanosecond. A destination file system that stores coarser times can
// fail this test and have the file copied again.
bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

// Tells failures that may pass by themselves, such as a dropped connection or an interrupted call,
// from lasting ones such as ENOENT or ENOSPC, which fall to the default.
bool is_transient(int code) noexcept {
  switch (code) {
    case ECONNRESET: case EHOSTUNREACH: case ENETUNREACH: case ECONNABORTED: case ENETDOWN:
    case EPIPE: case EAGAIN: case ETIMEDOUT: case EINTR:
      return true;
    default:
      return false;
  }
}

// The partial file sits in the destination's own folder because a rename cannot cross file
// systems. Its name is the whole file name plus the suffix, so "a.png" and "a.jpg" get different
// partial files. Bytes that are not UTF-8 are replaced in the name, and the sweep below converts
// names likewise before it looks for the suffix.
fs::path partial_path(const fs::path& destination) {
  const std::string name = destination.has_filename() ? platform::utf8::lossy(destination.filename().native()) : "";
  return destination.parent_path() / (name + std::string(kPartialSuffix));
}

namespace {

// Creates the destination's folder and opens it; a link there is refused, so nothing is written
// through it. A folder inside a dataset's project folder (the masks a send writes to a share) is
// reached beneath the dataset folder, as every write there is.
std::expected<int, PullError> open_destination_folder(const fs::path& destination, bool create) {
  // A bare file name has no parent path, and its folder is then the current one.
  const fs::path folder = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
  if (create) {
    if (const int injected = faulted(); injected != 0)
      return std::unexpected(copy_error(folder, IoError::from_errno(injected)));
    if (auto made = atomic::create_dir_all(folder); !made) return std::unexpected(copy_error(folder, made.error()));
  }
  // This open serves as the check: O_NOFOLLOW makes it fail when the folder's last component is a
  // link. The descriptor returned is the one reached through atomic::open_folder below.
  UniqueFd plain(platform::fd_io::open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (!plain.valid()) return std::unexpected(copy_error(folder, IoError::last()));
  auto reached = atomic::open_folder(folder, false);
  if (!reached) return std::unexpected(copy_error(folder, std::move(reached.error())));
  // Ownership passes to the caller, which closes the descriptor or stores it with the staged
  // folder.
  return reached->release();
}

std::string partial_name_of(const fs::path& destination) { return partial_path(destination).filename().native(); }

// Clean-up on a path that already has an error to report, so its own failure is ignored.
void remove_partial(int dir, const fs::path& destination) {
  const ShareCall call;
  (void)::unlinkat(dir, partial_name_of(destination).c_str(), 0);
}

// Syncs a staged partial file on its own. The descriptor that wrote it is closed by now, so it is
// opened again by name; fsync flushes the file's data whichever descriptor wrote it.
std::expected<void, PullError> sync_partial(int dir, const fs::path& destination) {
  const fs::path partial = partial_path(destination);
  if (const int injected = faulted(); injected != 0) return std::unexpected(copy_error(partial, IoError::from_errno(injected)));
  const UniqueFd out(
      marked([&] { return ::openat(dir, partial.filename().c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!out.valid()) return std::unexpected(copy_error(partial, IoError::last()));
  int synced = 0;
  while ((synced = marked([&] { return ::fsync(out.get()); })) != 0 && errno == EINTR) {
  }
  if (synced != 0) return std::unexpected(copy_error(partial, IoError::last()));
  return {};
}

// Both names are resolved against the same open folder, so the rename stays in it even if the
// folder's path has changed meanwhile. An existing destination is replaced in one step. On failure
// the partial file stays, and the caller removes it.
std::expected<void, PullError> rename_partial(int dir, const fs::path& destination) {
  if (const int injected = faulted(); injected != 0)
    return std::unexpected(copy_error(destination, IoError::from_errno(injected)));
  if (const ShareCall call;
      ::renameat(dir, partial_name_of(destination).c_str(), dir, destination.filename().c_str()) != 0)
    return std::unexpected(copy_error(destination, IoError::last()));
  return {};
}

// Every step before the rename: the partial file made fresh in `dir` (never written through a
// link), filled with the whole source, given its mode and, after the sync when `sync` is set,
// its modification time. On failure the partial file is gone.
std::expected<std::uint64_t, PullError> write_partial(const PullItem& item, int dir, std::uint32_t attempts,
                                                      const std::optional<struct stat>& source_meta,
                                                      const CancelTest& cancel, bool sync) {
  const fs::path partial = partial_path(item.destination);
  const std::string partial_name = partial.filename().native();

  // The source's metadata is taken before its bytes are read. If the source is modified during the
  // copy, the copy carries the older time, and the next comparison in already_copied sees the
  // difference. Metadata passed in saves a second look at the share.
  struct stat meta{};
  if (source_meta) {
    meta = *source_meta;
  } else {
    auto read = retry(attempts, [&] { return stat_of(item); });
    // Nothing has been created at this point, so this return does not go through fail.
    if (!read) return std::unexpected(copy_error(item.source, std::move(read.error())));
    meta = *read;
  }

  // From here on errors leave through this helper, which removes the partial file before passing
  // the error on.
  const auto fail = [&](PullError e) -> std::expected<std::uint64_t, PullError> {
    remove_partial(dir, item.destination);
    return std::unexpected(std::move(e));
  };

  if (const int injected = faulted(); injected != 0) return fail(copy_error(partial, IoError::from_errno(injected)));
  // Removes what an interrupted copy may have left; finding nothing is the usual case. The create
  // below uses O_EXCL and would fail on a leftover.
  if (const ShareCall call; ::unlinkat(dir, partial_name.c_str(), 0) != 0 && errno != ENOENT)
    return fail(copy_error(partial, IoError::last()));
  if (const int injected = faulted(); injected != 0) return fail(copy_error(partial, IoError::from_errno(injected)));
  const UniqueFd out(marked([&] {
    return ::openat(dir, partial_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  }));
  if (!out.valid()) return fail(copy_error(partial, IoError::last()));

  std::uint64_t bytes = 0;
  // A large file is streamed, so a failed read repeats one chunk and a cancel is noticed between
  // chunks. A file of up to and including the threshold is copied as a whole, repeated as a whole,
  // and not interrupted by cancel.
  if (static_cast<std::uint64_t>(meta.st_size) > kLargeFileThreshold) {
    auto copied = copy_streamed(item, partial, out.get(), attempts, cancel);
    if (!copied) return fail(std::move(copied.error()));
    bytes = *copied;
  } else {
    auto copied = retry(attempts, [&] { return copy_whole(item, out.get()); });
    // Errors of the whole-file copy are reported under the source path, whichever side failed.
    if (!copied) return fail(copy_error(item.source, std::move(copied.error())));
    bytes = *copied;
  }
  // The mode given at creation is narrowed by the umask, so the source's permission bits are set
  // explicitly here.
  if (const ShareCall call; ::fchmod(out.get(), meta.st_mode & 07777) != 0) return fail(copy_error(partial, IoError::last()));

  // CopyStager passes false and leaves the sync to the batch's commit.
  if (sync) {
    if (const int injected = faulted(); injected != 0) return fail(copy_error(partial, IoError::from_errno(injected)));
    int synced = 0;
    while ((synced = marked([&] { return ::fsync(out.get()); })) != 0 && errno == EINTR) {
    }
    if (synced != 0) return fail(copy_error(partial, IoError::last()));
  }

  // Set after the last write, since writing would move the time again. A failure is ignored
  // because the content is complete without it; the cost is that already_copied may not recognise
  // the file. The access time is left alone.
  if (faulted() == 0) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, meta.st_mtim};
    const ShareCall call;
    (void)::utimensat(dir, partial_name.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  return bytes;
}

}  // namespace

// Copies one file from start to finish and returns its size in bytes. The partial file is synced
// before the rename, so the new name does not point at content that has yet to reach the disk.
// source_meta, if given, should come from a recent already_copied of the same item.
std::expected<std::uint64_t, PullError> copy_file(const PullItem& item, std::uint32_t attempts,
                                                  const std::optional<struct stat>& source_meta,
                                                  const CancelTest& cancel) {
  auto opened = open_destination_folder(item.destination, true);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const UniqueFd dir(*opened);
  auto bytes = write_partial(item, dir.get(), attempts, source_meta, cancel, true);
  if (!bytes) return bytes;
  if (auto renamed = rename_partial(dir.get(), item.destination); !renamed) {
    remove_partial(dir.get(), item.destination);
    return std::unexpected(std::move(renamed.error()));
  }
  return bytes;
}

// Writes the partial file and stops before the sync and the rename, which StagedBatch::commit does
// later. Until then the destination keeps its old content or stays absent.
std::expected<StagedCopy, PullError> CopyStager::stage(const PullItem& item, std::uint32_t attempts,
                                                     const std::optional<struct stat>& source_meta,
                                                     const CancelTest& cancel) {
  const fs::path parent = item.destination.parent_path();
  // Folders stay open between calls, so many files going to one folder create and check it once.
  auto found = open_folders_.find(parent);
  if (found == open_folders_.end()) {
    auto opened = open_destination_folder(item.destination, true);
    if (!opened) return std::unexpected(std::move(opened.error()));
    struct stat st{};
    const dev_t device = ::fstat(*opened, &st) == 0 ? st.st_dev : 0;
    // The cap bounds the descriptors held by this cache. All entries are dropped at once, and a
    // folder needed again is just reopened.
    if (open_folders_.size() >= kMaxOpenFolders) open_folders_.clear();  // staged copies keep theirs
    found = open_folders_.emplace(parent, std::make_shared<const StagedFolder>(*opened, device)).first;
  }
  auto bytes = write_partial(item, found->second->fd.get(), attempts, source_meta, cancel, false);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The copy shares ownership of its folder, so the descriptor that commit needs stays open even
  // after the cache or the stager has let go of it.
  return StagedCopy{item.destination, *bytes, found->second};
}

// The root is opened before the batch's files are written, which matters for the error reporting
// described in commit. If the open or the fstat fails, device_ stays unset and commit syncs each
// file by itself.
StagedBatch::StagedBatch(const fs::path& root)
    : root_path_(root), root_(platform::fd_io::open_retrying(root.c_str(), O_RDONLY | O_DIRECTORY)) {
  struct stat st{};
  if (root_.valid() && ::fstat(root_.get(), &st) == 0) device_ = st.st_dev;
}

void StagedBatch::add(StagedCopy copy) {
  // The batch's age counts from its first copy and starts afresh after a commit has emptied it.
  if (copies_.empty()) first_added_ = std::chrono::steady_clock::now();
  bytes_ += copy.bytes;
  copies_.push_back(std::move(copy));
}

// Any one limit is enough: the number of files, their bytes, or the age. The age is skipped for an
// empty batch, which has no first copy to count from.
bool StagedBatch::full() const {
  return copies_.size() >= kStagedBatchFiles || bytes_ >= kStagedBatchBytes ||
         (!copies_.empty() && std::chrono::steady_clock::now() >= due());
}

// Reports a root that could not be opened as EBADF. Commit takes any failure here as a reason to
// sync the files singly, so it does not fail the batch.
std::expected<void, PullError> StagedBatch::sync_file_system() const {
  int failed = root_.valid() ? faulted() : EBADF;
  if (failed == 0)
    while ((failed = ::syncfs(root_.get()) == 0 ? 0 : errno) == EINTR) {
    }
  if (failed != 0) return std::unexpected(copy_error(root_path_, IoError::from_errno(failed)));
  return {};
}

// Syncing a file does not make its name durable; on Linux that takes an fsync of the folder
// holding it. The set names each folder once however many files it received. The first failure
// ends the pass, and the folders after it are not synced.
std::expected<void, PullError> sync_folders(const std::set<fs::path>& folders) {
  for (const fs::path& folder : folders) {
    if (const int injected = faulted(); injected != 0)
      return std::unexpected(copy_error(folder, IoError::from_errno(injected)));
    const UniqueFd dir(platform::fd_io::open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    // A folder that did not open starts at -1 and skips the loop, so the errno of the open is the
    // one reported. An interrupted fsync sets the value back to 0 and tries again.
    int synced = dir.valid() ? 0 : -1;
    while (synced == 0 && (synced = ::fsync(dir.get())) != 0 && errno == EINTR) synced = 0;
    if (synced != 0) return std::unexpected(copy_error(folder, IoError::last()));
  }
  return {};
}

// Returns one result per staged copy, in the order they were added, so callers can match them by
// position. A copy that fails loses its partial file and does not stop the ones after it.
std::vector<std::expected<std::uint64_t, PullError>> StagedBatch::commit() {
  std::vector<std::expected<std::uint64_t, PullError>> results;
  results.reserve(copies_.size());
  // One sync of the file system, issued once every partial file of the batch is written, makes
  // each of them durable as its own sync would (a write-back error since `root_` was opened is
  // reported to it), and the renames follow it. A few files are cheaper synced one by one than
  // by writing back whatever else the file system holds unwritten.
  const bool synced = device_ && copies_.size() >= kFileSystemSyncFiles && sync_file_system().has_value();
  for (const StagedCopy& copy : copies_) {
    const int dir = copy.folder->fd.get();
    // One syncfs covers a single file system. A copy whose folder lies on another device than the
    // root still needs its own sync before the rename.
    if (!synced || copy.folder->device != *device_) {
      if (auto own = sync_partial(dir, copy.destination); !own) {
        remove_partial(dir, copy.destination);
        results.emplace_back(std::unexpected(std::move(own.error())));
        continue;
      }
    }
    if (auto renamed = rename_partial(dir, copy.destination); !renamed) {
      remove_partial(dir, copy.destination);
      results.emplace_back(std::unexpected(std::move(renamed.error())));
      continue;
    }
    // Remembers the folders that received a new name. Commit does not clear this set, so it builds
    // up over several batches.
    renamed_in_.insert(copy.destination.parent_path());
    results.emplace_back(copy.bytes);
  }
  // Emptying the list releases the shared folders and makes the batch ready for the next round.
  copies_.clear();
  bytes_ = 0;
  return results;
}

// Tells whether the destination already matches the source, starting with the cheapest test. A
// missing destination is answered without looking at the source. Any failure counts as not copied,
// which leads to a fresh copy and not to a skipped file.
CopiedTest already_copied(const PullItem& item, std::uint32_t attempts, bool deep) {
  CopiedTest out;
  struct stat local{};
  if (::stat(item.destination.c_str(), &local) != 0) return out;
  auto remote = retry(attempts, [&] { return stat_of(item); });
  if (!remote) return out;
  // Filled in even when the answer turns out to be no, so the copy that follows can reuse it.
  out.source_meta = *remote;
  // Different sizes settle the matter before any hashing.
  if (local.st_size != remote->st_size) return out;
  if (deep) {
    const auto theirs = digest_of(item, attempts);
    // The local file is hashed only once the source's digest is known, and with a single attempt.
    const auto ours = theirs ? digest_of(PullItem{item.destination, {}}, 1) : std::nullopt;
    out.copied = theirs && ours && *theirs == *ours;
  } else {
    // The quick test trusts equal size and equal modification time, which write_partial copies
    // from the source. Content changed without touching either is found by the deep test alone.
    out.copied = same_time(local.st_mtim, remote->st_mtim);
  }
  return out;
}

// The single-file copy for callers outside a pull: it looks the source up itself, uses a fixed
// number of attempts and cannot be cancelled.
std::expected<std::uint64_t, PullError> copy_atomically(const fs::path& source, const fs::path& destination,
                                                        const fs::path& source_root) {
  return copy_file(PullItem{source, destination, false, true, true, source_root}, kCopyAtomicallyAttempts,
                   std::nullopt, [] { return false; });
}

namespace clean_partials {

// Removes partial files in a folder and its subfolders and adds the number deleted to removed. It
// cannot tell a leftover from a copy under way, so it must not run over a tree that is being
// written. A folder that does not open is passed over.
void sweep(const fs::path& folder, std::uint64_t& removed) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st{};
    // Links are skipped, so the sweep does not wander out of the tree through one.
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
    entries.emplace_back(std::string(name), S_ISDIR(st.st_mode));
  }
  ::closedir(dir);
  // The listing is complete and the handle closed before anything is deleted or entered. Deep
  // trees thus hold one folder open at a time, and no folder changes while it is being read.
  for (const auto& [name, is_folder] : entries) {
    if (is_folder) {
      sweep(folder / name, removed);
    } else if (platform::utf8::lossy(name).ends_with(kPartialSuffix)) {
      // A file that cannot be deleted is left in place and not counted.
      if (faulted() == 0 && ::unlink((folder / name).c_str()) == 0) ++removed;
    }
  }
}

}  // namespace clean_partials
}  // namespace kestrova::project_store::mirror
