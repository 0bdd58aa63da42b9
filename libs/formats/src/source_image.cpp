/*
 * Copies one source image to a destination, keeping its permission bits. copy opens and checks the
 * source before it touches the destination, then hands both descriptors to copy_bytes, which tries
 * copy_file_range first and falls back to reading and writing. A CopyFailure says which side
 * failed, and copy_or_skip acts on that: a source that cannot be opened or is no regular file
 * becomes a warning, and other failures are returned as error codes.
 */
#include "kestrova/formats/source_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "kestrova/platform/beneath.hpp"
#include "kestrova/platform/fault.hpp"
#include "kestrova/platform/fd_io.hpp"

namespace kestrova::formats::source_image {
namespace fs = std::filesystem;
using platform::fd_io::UniqueFd;

namespace {

constexpr std::size_t kChunk = 1 << 20;

std::unexpected<CopyFailure> failed(bool source, int code) { return std::unexpected(CopyFailure{source, code}); }

// In the kernel when it can, else through one buffer.
std::expected<void, int> copy_bytes(int in, int out) {
  bool ranged = true;
  std::unique_ptr<char[]> buffer;
  for (std::uint64_t total = 0;;) {
    ssize_t n = 0;
    if (ranged) {
      // Null offsets make the kernel use and advance the files' own positions, so the next round
      // goes on where this one stopped.
      n = ::copy_file_range(in, nullptr, out, nullptr, kChunk * 16, 0);
      // Switches only while nothing has been copied; the same error later on is a real failure.
      if (n < 0 && total == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        ranged = false;
        continue;
      }
    } else {
      if (!buffer) buffer = std::make_unique<char[]>(kChunk);
      n = ::read(in, buffer.get(), kChunk);
      // A write may take less than asked: of 1000 bytes read, 600 may go first, then 400 from
      // offset 600.
      for (ssize_t done = 0; n > 0 && done < n;) {
        const ssize_t w = ::write(out, buffer.get() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        // A write of zero bytes is made an error, else this loop could spin forever.
        if (w <= 0) return std::unexpected(w < 0 ? errno : EIO);
        done += w;
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return {};
    total += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

std::expected<void, CopyFailure> copy(const fs::path& root, const fs::path& source, const fs::path& destination) {
  // Non-blocking: a pipe under an image's name must not hang the export.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  const UniqueFd in(root.empty() ? platform::fd_io::open_retrying(source.c_str(), flags)
                                 : platform::beneath::open(root, platform::beneath::inside(root, source), flags));
  if (!in.valid()) return failed(true, errno);
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return failed(true, errno);
  // Checked on the open descriptor, not the path, so the file checked is the file read.
  if (!S_ISREG(st.st_mode)) return failed(true, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);
  // Truncates an existing destination, so it waits until the source has passed its checks.
  UniqueFd out(platform::fd_io::open_retrying(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & 07777));
  if (!out.valid()) return failed(false, errno);
  // The mode given to open is cut by the umask and ignored for an existing file, so it is set
  // again.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return failed(false, errno);
  if (auto copied = copy_bytes(in.get(), out.get()); !copied) return failed(false, copied.error());
  // Some file systems report a failed write only at close.
  if (out.close() != 0) return failed(false, errno);
  return {};
}

// True means copied, false means skipped with a warning added, and an error means the destination
// side failed.
std::expected<bool, int> copy_or_skip(const fs::path& root, const fs::path& source, const fs::path& destination,
                                      std::string_view relative_path,
                                      std::vector<diagnostics::ImportDiagnostic>& warnings) {
  // A nonzero code is returned as though the operation itself had failed, before any file is
  // opened.
  if (const int injected = platform::fault::before_file_operation(); injected != 0) return std::unexpected(injected);
  auto copied = copy(root, source, destination);
  if (copied) return true;
  if (!copied.error().source) return std::unexpected(copied.error().code);
  warnings.push_back(diagnostics::ImportDiagnostic::warning(
      std::string(relative_path),
      fmt::format(fmt::runtime(kUnreadableWarning), platform::beneath::error_text(copied.error().code))));
  return false;
}

}  // namespace kestrova::formats::source_image
