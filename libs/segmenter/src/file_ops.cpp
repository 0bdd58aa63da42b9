/*
 * Low-level file steps that restart after an interrupting signal and hand back the errno of a real
 * failure, plus the creation of a model's folder.
 */
#include "file_ops.hpp"

#include <unistd.h>

#include <vector>

namespace kestrova::segmenter::download::detail {

std::expected<void, int> write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // A write may accept only part of the data: if 4096 of 10000 bytes go out, the next round
    // sends the remaining 5904.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, int> sync_retrying(int fd) {
  while (::fsync(fd) != 0)
    if (errno != EINTR) return std::unexpected(errno);
  return {};
}

// A file shorter than limit still counts as success, so a caller that needs exactly limit bytes
// must check the size itself. A limit of 0 reads nothing.
std::expected<void, int> hash_prefix(int fd, std::uint64_t limit, platform::Sha256& digest) {
  std::vector<std::byte> block(kBlockBytes);
  std::uint64_t left = limit;
  while (left > 0) {
    const std::size_t want = left < block.size() ? static_cast<std::size_t>(left) : block.size();
    auto got = platform::fd_io::read_full(fd, std::span(block.data(), want));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    digest.update(std::span<const std::byte>(block.data(), *got));
    left -= *got;
    if (*got < want) break;
  }
  return {};
}

std::expected<std::filesystem::path, SegmenterError> make_model_folder(const std::filesystem::path& models_root,
                                                                       const ModelSpec& model) {
  std::filesystem::path folder = models_root / std::string(model.id);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(SegmenterError::io(folder, ec));
  return folder;
}

}  // namespace kestrova::segmenter::download::detail
