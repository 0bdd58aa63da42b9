// Installing a model from files the user already has: each is copied beside its final name,
// checked, then renamed, exactly as a download leaves it.

#include <fcntl.h>

#include "file_ops.hpp"
#include "kestrova/segmenter/download.hpp"

namespace kestrova::segmenter::download {
namespace fs = std::filesystem;
using namespace detail;

// Works through the model's files in order and stops at the first failure; files already renamed
// stay in place. Paths that match no model file are ignored.
std::expected<void, SegmenterError> install_from_files(const fs::path& models_root, const ModelSpec& model,
                                                       const std::vector<fs::path>& paths) {
  auto folder = make_model_folder(models_root, model);
  if (!folder) return std::unexpected(std::move(folder.error()));
  for (const registry::ModelFile& file : model.files) {
    const fs::path* source = nullptr;
    for (const fs::path& p : paths) {
      // Only the last path component is compared, and exactly; if two paths share a name, the
      // first is used.
      if (p.filename() == fs::path(std::string(file.name))) {
        source = &p;
        break;
      }
    }
    if (source == nullptr)
      return std::unexpected(
          error::DownloadFailed{std::string(file.name), "no file named " + std::string(file.name) + " was provided",
                                error::DownloadFailure::NotProvided});
    const fs::path part = part_path(*folder, file.name);
    std::error_code ec;
    // Overwriting lets a part file left by an earlier attempt be replaced.
    fs::copy_file(*source, part, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(SegmenterError::io(part, ec));
    platform::Sha256 digest;
    {
      // The copy is hashed, not the source, so the bytes checked are the ones that get renamed.
      // The block closes the descriptor before the file is removed or renamed.
      platform::fd_io::UniqueFd in(platform::fd_io::open_retrying(part.c_str(), O_RDONLY));
      if (!in.valid()) return std::unexpected(SegmenterError::io(part, errno_code(errno)));
      if (auto r = hash_prefix(in.get(), UINT64_MAX, digest); !r)
        return std::unexpected(SegmenterError::io(part, errno_code(r.error())));
    }
    std::string actual = hex(digest.finish());
    // This compares text, so the expected checksum must use the same letter case as hex()
    // produces.
    if (actual != file.sha256) {
      remove_quietly(part);
      return std::unexpected(
          error::ChecksumMismatch{std::string(file.name), std::string(file.sha256), std::move(actual)});
    }
    const fs::path final_path = *folder / std::string(file.name);
    // Both names lie in one folder, so the rename needs no second copy and replaces an already
    // installed file.
    fs::rename(part, final_path, ec);
    if (ec) return std::unexpected(SegmenterError::io(final_path, ec));
  }
  return {};
}

}  // namespace kestrova::segmenter::download
