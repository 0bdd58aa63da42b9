/*
 * Lists folders, examines paths and opens files without following a link in the last part of the
 * path. list_folder and examine return an empty optional for an absent path, apart from real
 * failures, so callers can treat it as normal. open_regular_file keeps the metadata read from the
 * descriptor, and read_exactly relies on that size.
 */
#include "kestrova/sync/share_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/share_watch.hpp"

namespace kestrova::sync {
namespace fs = std::filesystem;
using project_store::IoError;
using ShareCall = platform::share_watch::Call;

std::expected<std::optional<std::vector<FolderEntry>>, IoError> list_folder(const fs::path& folder) {
  const int fd = platform::fd_io::open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    const int err = errno;
    // With O_DIRECTORY and O_NOFOLLOW a link may fail as ELOOP or as ENOTDIR, so both codes are
    // handled.
    if (err == ENOENT || err == ELOOP) return std::nullopt;
    if (err == ENOTDIR) {
      // A link to a folder counts as no folder; any other file there is a failed listing.
      struct stat st{};
      if (const ShareCall call; ::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::nullopt;
      return std::unexpected(IoError::from_errno(ENOTDIR));
    }
    return std::unexpected(IoError::from_errno(err));
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // fdopendir takes over the descriptor just on success, so it is closed by hand here, after the
    // error is saved.
    const IoError e = IoError::last();
    ::close(fd);
    return std::unexpected(e);
  }
  std::vector<FolderEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure; a cleared errno tells them apart.
    errno = 0;
    const dirent* e = nullptr;
    {
      const ShareCall call;
      e = ::readdir(dir);
    }
    if (e == nullptr) {
      if (errno != 0) {
        const IoError failed = IoError::last();
        ::closedir(dir);
        return std::unexpected(failed);
      }
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    // Some file systems don't report a type; the entry itself is then examined, not a link's
    // target.
    if (type == DT_UNKNOWN) {
      struct stat st{};
      const ShareCall call;
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const IoError failed = IoError::last();
        ::closedir(dir);
        return std::unexpected(failed);
      }
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
    }
    out.push_back({std::string(name), type == DT_REG   ? EntryKind::File
                                      : type == DT_DIR ? EntryKind::Folder
                                                       : EntryKind::Other});
  }
  const ShareCall call;
  ::closedir(dir);
  return out;
}

std::expected<std::optional<struct stat>, IoError> examine(const fs::path& path) {
  struct stat st{};
  const ShareCall call;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(IoError::last());
  }
  return st;
}

std::optional<OpenFile> open_regular_file(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer. The type is checked
  // afterwards on the descriptor, so it describes the file that was really opened.
  OpenFile file{platform::fd_io::UniqueFd(
      platform::fd_io::open_retrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY))};
  if (!file.fd.valid()) return std::nullopt;
  {
    const ShareCall call;
    if (::fstat(file.fd.get(), &file.meta) != 0) return std::nullopt;
  }
  if (!S_ISREG(file.meta.st_mode)) return std::nullopt;
  return file;
}

bool read_exactly(const OpenFile& file, std::string& bytes) {
  bytes.resize(static_cast<std::size_t>(file.meta.st_size));
  auto got = platform::fd_io::read_full(file.fd.get(), std::as_writable_bytes(std::span(bytes)));
  // A file that shrank since it was opened gives fewer bytes and fails; bytes added later aren't
  // read.
  return got && *got == bytes.size();
}

}  // namespace kestrova::sync
