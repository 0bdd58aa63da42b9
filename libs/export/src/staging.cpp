/*
 * Creates, recognizes and removes the hidden folders in which exports are built. A marker file
 * inside, locked while the export runs, tells a folder in use from an abandoned one. The creator
 * gets a hold that owns the locked descriptor, and the sweep removes a folder after it has taken
 * that same lock itself. Cleanup is best effort and reports no errors.
 */
#include "kestrova/export/staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <utility>
#include <vector>

#include "kestrova/export/zip/pack.hpp"
#include "kestrova/platform/fault.hpp"
#include "kestrova/platform/ulid.hpp"
#include "kestrova/platform/utf8.hpp"

namespace kestrova::export_ {
namespace {

namespace fs = std::filesystem;
using project_store::error::IoError;
constexpr const char* kMarker = export_zip::kStagingMarker.data();
// The marker's name until it is locked.
const std::string kUnnamedMarker = std::string(export_zip::kStagingMarker) + ".new";
constexpr std::chrono::seconds kUnnamedMarkerAge{60};

// Removes everything inside the open folder `dir` (taking it over), links never followed.
void clear_folder(int dir, bool keep_marker) {
  DIR* stream = ::fdopendir(dir);
  if (stream == nullptr) {
    ::close(dir);
    return;
  }
  const int fd = ::dirfd(stream);
  // Names are collected before anything is deleted, because removing entries while readdir runs
  // can make it skip some.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(stream)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || (keep_marker && name == export_zip::kStagingMarker)) continue;
    names.emplace_back(name);
  }
  for (const std::string& name : names) {
    struct stat st{};
    // Without following links, a link to a folder counts as a plain entry and is unlinked itself,
    // so its target stays untouched.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // The marker is kept at the top level alone; a file of that name deeper down is content and
      // goes too.
      if (sub >= 0) clear_folder(sub, false);
      ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(fd, name.c_str(), 0);
    }
  }
  ::closedir(stream);
}

// Removes the staging folder `name` inside the open folder `parent`, marker last.
void remove_in(int parent, const char* name) {
  const int dir = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  // clear_folder closes the descriptor it is given, so a duplicate is kept for the marker. While
  // the content is being cleared the marker stays, and a removal cut short leaves a folder that a
  // later sweep still recognizes.
  const int again = ::dup(dir);
  clear_folder(dir, true);
  if (again >= 0) {
    ::unlinkat(again, kMarker, 0);
    ::close(again);
  }
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

std::string staging_folder_name(std::string_view stem) {
  return "." + std::string(stem.empty() ? std::string_view("export") : stem) + std::string(kStagingInfix) +
         platform::Ulid::generate().to_string();
}

// Searching from the right finds the infix that staging_folder_name added, even if the stem
// contains it as well. The rest must parse as a ULID, so a hidden folder that merely has the infix
// is not taken.
bool is_staging_name(std::string_view name) {
  if (name.empty() || name.front() != '.') return false;
  const std::string_view rest = name.substr(1);
  const std::size_t at = rest.rfind(kStagingInfix);
  if (at == std::string_view::npos) return false;
  const std::string_view id = rest.substr(at + kStagingInfix.size());
  return id.size() == platform::Ulid::kTextLength && platform::Ulid::parse(id).has_value();
}

StagingHold& StagingHold::operator=(StagingHold&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StagingHold::~StagingHold() { release(); }

void StagingHold::release() {
  if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  fd_ = -1;
}

// The parent has to exist, and a folder already there is an error. If a later step fails the
// folder stays behind, and the caller has to call remove_staging, as run_export does.
std::expected<StagingHold, IoError> create_staging(const fs::path& staging) {
  if (const int injected = platform::fault::before_file_operation(); injected != 0)
    return std::unexpected(IoError::from_errno(injected));
  if (::mkdir(staging.c_str(), 0777) != 0) return std::unexpected(IoError::last());
  if (const int injected = platform::fault::before_file_operation(); injected != 0)
    return std::unexpected(IoError::from_errno(injected));
  // Made under another name and locked first: the lock goes with the file when it is renamed.
  const fs::path unnamed = staging / kUnnamedMarker;
  const int fd = ::open(unnamed.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::last());
  // From here on the hold owns the descriptor and closes it on the error returns below.
  StagingHold hold(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::unexpected(IoError::last());
  if (::rename(unnamed.c_str(), (staging / export_zip::kStagingMarker).c_str()) != 0)
    return std::unexpected(IoError::last());
  return hold;
}

void remove_staging(const fs::path& staging) {
  if (platform::fault::before_file_operation() != 0) return;
  // A bare name has an empty parent path, which open would reject, so the current folder is used.
  const fs::path parent = staging.parent_path().empty() ? fs::path(".") : staging.parent_path();
  const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  remove_in(dir, staging.filename().c_str());
  ::close(dir);
}

void remove_marker(const fs::path& folder) {
  if (platform::fault::before_file_operation() != 0) return;
  ::unlink((folder / export_zip::kStagingMarker).c_str());
}

void sweep_stale_staging(const fs::path& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  // closedir closes the stream's descriptor, and `dir` is still needed for the calls relative to
  // it.
  DIR* stream = ::fdopendir(::dup(dir));
  if (stream == nullptr) {
    ::close(dir);
    return;
  }
  std::vector<std::string> candidates;
  while (const dirent* e = ::readdir(stream))
    if (is_staging_name(platform::utf8::lossy(e->d_name))) candidates.emplace_back(e->d_name);
  ::closedir(stream);
  for (const std::string& name : candidates) {
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Only a folder with our marker, a regular file nobody holds, is ours to remove; one whose
    // export ended before the marker got its name is too.
    const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    // O_NONBLOCK keeps the open from hanging if a FIFO has the marker's name; the regular-file
    // test then rules it out.
    int marker = ::openat(sub, kMarker, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    bool unnamed = false;
    // Just a missing marker leads to the second name; after another error the folder is left
    // alone.
    if (marker < 0 && errno == ENOENT) {
      marker = ::openat(sub, kUnnamedMarker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      unnamed = true;
    }
    ::close(sub);
    if (marker < 0) continue;
    struct stat ms{};
    // An unnamed marker is unlocked for a moment between its creation and its lock: only one left
    // alone for a while belongs to an export that ended.
    const bool ours = ::fstat(marker, &ms) == 0 && S_ISREG(ms.st_mode) &&
                      (!unnamed || ms.st_mtime + kUnnamedMarkerAge.count() < ::time(nullptr)) &&
                      ::flock(marker, LOCK_EX | LOCK_NB) == 0;
    // `marker` keeps the lock until the removal is done. flock locks belong to the open file, so
    // an export in this same process is respected too.
    if (ours && platform::fault::before_file_operation() == 0) remove_in(dir, name.c_str());
    ::close(marker);
  }
  ::close(dir);
}

}  // namespace kestrova::export_
