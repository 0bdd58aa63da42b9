// The metadata-only questions about a model folder, and its removal.

#include <fmt/format.h>

#include "kestrova/segmenter/download.hpp"

namespace kestrova::segmenter::download {
namespace fs = std::filesystem;

namespace {

std::string part_name(std::string_view name) { return std::string(name) + std::string(kPartSuffix); }

// Nothing is returned when the length cannot be read, which keeps a missing file apart from an
// empty one of length 0.
std::optional<std::uint64_t> file_length(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);  // follows links
  if (ec) return std::nullopt;
  return size;
}

}  // namespace

bool is_folder_name(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The explicit length of 3 keeps the NUL in the set; built from the literal alone, the view
  // would end before it.
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool is_installed(const fs::path& models_root, const ModelSpec& model) {
  const fs::path folder = models_root / std::string(model.id);
  for (const registry::ModelFile& f : model.files) {
    // One missing or wrongly sized file makes the whole model count as not installed. Contents are
    // not read.
    const auto size = file_length(folder / std::string(f.name));
    if (!size || *size != f.size) return false;
  }
  return true;
}

std::uint64_t installed_bytes(const fs::path& models_root, const ModelSpec& model) {
  const fs::path folder = models_root / std::string(model.id);
  std::uint64_t total = 0;
  for (const registry::ModelFile& f : model.files) {
    total += file_length(folder / std::string(f.name)).value_or(0);
    // Unfinished downloads take up disk space too, so they are added to the sum.
    total += file_length(folder / part_name(f.name)).value_or(0);
  }
  return total;
}

std::string hex(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : digest) {
    // High half first: the byte 0x3e becomes "3e", and 32 bytes give 64 characters.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::expected<void, SegmenterError> remove(const fs::path& models_root, std::string_view id) {
  const fs::path folder = models_root / std::string(id);
  // This must come before anything touches the disk: an id of ".." would otherwise point
  // remove_all at the parent of models_root.
  if (!is_folder_name(id)) return std::unexpected(SegmenterError::io(folder, std::string(kNotAModelFolder)));
  std::error_code ec;
  (void)fs::symlink_status(folder, ec);
  // The link itself is examined, not its target, so a dangling link is still removed below. A
  // folder that does not exist counts as removed.
  if (ec) return {};
  fs::remove_all(folder, ec);
  if (ec) return std::unexpected(SegmenterError::io(folder, ec));
  return {};
}

}  // namespace kestrova::segmenter::download
