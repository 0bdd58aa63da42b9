// Reading one generation file, verified: the bytes kept are the bytes that were digested.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "file_io.hpp"
#include "workspace_internal.hpp"
#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/huge_pages.hpp"
#include "kestrova/platform/sha256.hpp"
#include "kestrova/platform/share_watch.hpp"
#include "kestrova/project_store/project.hpp"

namespace kestrova::project_store {

namespace fs = std::filesystem;
using workspace::GenerationFile;

namespace {

// The file a manifest entry names, its path built part by part so that no part can step out of
// the workspace folder.
std::expected<fs::path, ProjectStoreError> generation_file_path(const fs::path& workspace_dir,
                                                                const GenerationFile& file) {
  fs::path location = workspace_dir;
  std::string_view rest = file.path;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty()) continue;
    if (part == ".." || part.find('\0') != std::string_view::npos)
      return std::unexpected(ProjectStoreError::Read{workspace_dir / file.path, IoError::from_errno(EINVAL)});
    location /= part;
  }
  return location;
}

// The dataset folder a workspace folder lies in, which its files are read beneath; the folder
// itself when it is not a dataset's.
fs::path dataset_root_of(const fs::path& workspace_dir) {
  const fs::path project = workspace_dir.parent_path();
  if (workspace_dir.filename() == workspace::kWorkspaceFolderName && project.filename() == project::kProjectFolderName)
    return project.parent_path();
  return workspace_dir;
}

constexpr std::size_t kDigestChunkBytes = std::size_t{4} << 20;
// A file up to this size is read once, its digest taken as its bytes arrive: junk of that size
// costs what a real file of that size costs. A larger one is digested as a stream first, so that
// junk of any size is refused before it is held.
constexpr std::uint64_t kSinglePassBytes = std::uint64_t{512} << 20;

// The file's digest, taken as it is read a few megabytes at a time from the start.
std::expected<std::string, IoError> streamed_digest(int fd) {
  std::vector<std::byte> chunk(kDigestChunkBytes);
  platform::Sha256 digest;
  for (std::uint64_t offset = 0;;) {
    const auto got = platform::fd_io::pread_full(fd, offset, chunk);
    if (!got) return std::unexpected(IoError::from_errno(got.error()));
    digest.update(std::span<const std::byte>(chunk.data(), *got));
    offset += *got;
    if (*got < chunk.size()) return digest.finish_hex();
  }
}

struct Digested {
  std::string bytes;
  std::string digest;
};

// Exactly `size` bytes from the start, each chunk digested as it arrives, so that the bytes kept
// are the bytes digested. A file that ends early or goes on past `size` changed while it was read.
std::expected<Digested, IoError> read_digesting(int fd, std::uint64_t size) {
  Digested out;
  const auto length = static_cast<std::size_t>(size);
  // A corpus file of megabytes fills fresh memory: on 2 MiB pages it takes a fault per page.
  if (length >= platform::memory::kHugePageBytes) {
    out.bytes.reserve(length);
    platform::memory::advise_huge_pages(out.bytes.data(), out.bytes.capacity());
  }
  platform::Sha256 digest;
  int failure = 0;
  bool ended_early = false;
  out.bytes.resize_and_overwrite(length, [&](char* data, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
      const std::size_t want = std::min(kDigestChunkBytes, n - done);
      const auto got = platform::fd_io::pread_full(fd, done, std::as_writable_bytes(std::span(data + done, want)));
      if (!got) {
        failure = got.error();
        return done;
      }
      digest.update(std::string_view(data + done, *got));
      done += *got;
      if (*got < want) {
        ended_early = true;
        return done;
      }
    }
    return n;
  });
  if (failure != 0) return std::unexpected(IoError::from_errno(failure));
  std::byte past{};
  const auto more = platform::fd_io::pread_full(fd, size, std::span(&past, 1));
  if (!more) return std::unexpected(IoError::from_errno(more.error()));
  if (ended_early || *more != 0) return std::unexpected(IoError::custom(std::string(workspace::kChangedWhileReadMessage)));
  out.digest = digest.finish_hex();
  return out;
}

}  // namespace

namespace detail {

std::expected<VerifiedFile, ProjectStoreError> read_verified(const fs::path& workspace_dir, const GenerationFile& file,
                                                             bool keep_bytes) {
  auto location = generation_file_path(workspace_dir, file);
  if (!location) return std::unexpected(std::move(location.error()));
  const fs::path root = dataset_root_of(workspace_dir);
  auto opened = open_regular(&root, *location);
  if (!opened) return std::unexpected(ProjectStoreError::Read{*location, std::move(opened.error())});
  if (!*opened) return std::unexpected(ProjectStoreError::Read{*location, IoError::from_errno(ENOENT)});
  const platform::fd_io::UniqueFd fd(std::move(**opened));
  VerifiedFile out{std::move(*location), {}};
  const auto mismatch = [&](std::string&& actual) {
    return std::unexpected(ProjectStoreError::ChecksumMismatch{out.location, file.sha256, std::move(actual)});
  };
  struct stat st {};
  if (const platform::share_watch::Call call; ::fstat(fd.get(), &st) != 0)
    return std::unexpected(ProjectStoreError::Read{out.location, IoError::last()});
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!keep_bytes || size > kSinglePassBytes) {
    auto actual = streamed_digest(fd.get());
    if (!actual) return std::unexpected(ProjectStoreError::Read{out.location, std::move(actual.error())});
    if (*actual != file.sha256) return mismatch(std::move(*actual));
    if (!keep_bytes) return out;
  }
  // Only these bytes are kept, so only their own digest counts, even after a streamed check.
  auto read = read_digesting(fd.get(), size);
  if (!read) return std::unexpected(ProjectStoreError::Read{out.location, std::move(read.error())});
  if (read->digest != file.sha256) return mismatch(std::move(read->digest));
  out.bytes = std::move(read->bytes);
  return out;
}

}  // namespace detail

namespace workspace {

std::expected<std::string, ProjectStoreError> read_file_verified(const fs::path& workspace_dir,
                                                                 const GenerationFile& file) {
  auto read = detail::read_verified(workspace_dir, file, true);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->bytes);
}

}  // namespace workspace

}  // namespace kestrova::project_store
