#pragma once
// Small file steps shared by download and installation.

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/sha256.hpp"
#include "kestrova/segmenter/download.hpp"

namespace kestrova::segmenter::download::detail {

inline std::error_code errno_code(int e) { return {e, std::generic_category()}; }

inline std::filesystem::path part_path(const std::filesystem::path& folder, std::string_view name) {
  return folder / (std::string(name) + std::string(kPartSuffix));
}

// Writes every byte, again when a signal interrupts; the errno of a failed write.
std::expected<void, int> write_all(int fd, std::span<const std::byte> bytes);
// fsync, again when a signal interrupts.
std::expected<void, int> sync_retrying(int fd);
// Feeds up to `limit` bytes of the open file to the digest, in blocks, stopping at its end.
std::expected<void, int> hash_prefix(int fd, std::uint64_t limit, platform::Sha256& digest);
// Creates the model folder and its parents.
std::expected<std::filesystem::path, SegmenterError> make_model_folder(const std::filesystem::path& models_root,
                                                                       const ModelSpec& model);
inline void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace kestrova::segmenter::download::detail
