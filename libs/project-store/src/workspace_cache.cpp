// Reading the current generation through the local, content-addressed corpus copies.

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "file_io.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/project_store/atomic.hpp"
#include "kestrova/project_store/workspace.hpp"
#include "workspace_internal.hpp"

namespace kestrova::project_store::workspace {

namespace fs = std::filesystem;
using error::display_path;

namespace {

// The digest comes from the manifest and becomes part of a file name, so only 64 characters from
// 0-9 and a-f pass. A digest holding '/' or '.', one of 63 characters or one in upper case is
// refused.
bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// Works on the text alone and never looks at the disk. None means that the file can have no copy:
// read_file_cached then reads it directly, and read_copy_texts has no path to keep for it. Two
// files with the same digest share one copy.
std::optional<fs::path> cache_path(const fs::path& copy_folder, const GenerationFile& file) {
  if (!is_lower_hex_digest(file.sha256)) return std::nullopt;
  return copy_folder / (file.sha256 + std::string(kCopyExtension));
}

namespace {

// read_file_verified through the copy named by the digest in `copy_folder`. The copy is mapped:
// copies are only ever replaced by renaming, so the mapping stays whole.
std::expected<detail::FileText, ProjectStoreError> read_file_cached(const fs::path& workspace_dir,
                                                                    const GenerationFile& file,
                                                                    const fs::path& copy_folder) {
  const auto copy = cache_path(copy_folder, file);
  if (!copy) {
    auto own = read_file_verified(workspace_dir, file);
    if (!own) return std::unexpected(std::move(own.error()));
    return detail::FileText(std::move(*own));
  }

  // A missing or unreadable copy is simply rebuilt below.
  if (auto mapped = detail::MappedBytes::map(*copy)) {
    // The name only claims a digest, so the whole copy is hashed on each read. A cut-off or
    // altered copy is logged and falls through to the rebuild instead of reaching the parser.
    if (sha256(mapped->view()) == file.sha256) return detail::FileText(std::move(*mapped));
    platform::log::warn(kLogTarget, kCopyDamagedWarning, {{"path", display_path(*copy)}});
  }

  auto own = read_file_verified(workspace_dir, file);
  if (!own) return std::unexpected(std::move(own.error()));
  // Durability can be given up here: a copy lost or torn in a crash fails the hash at the next
  // read and is rebuilt. A failed store is only logged, because the verified bytes are already in
  // hand and are what the caller gets.
  if (auto stored = atomic::write_replacing(*copy, *own, atomic::Durability::none); !stored)
    platform::log::warn(kLogTarget, kCopyStoreFailedWarning, {{"error", stored.error().to_string()}});
  return detail::FileText(std::move(*own));
}

}  // namespace

// Entries are matched as whole paths, so `keep` must be built from the same `copy_folder`, as
// cache_path does. An empty `keep` removes every copy; files with another extension stay.
void prune_cache(const fs::path& copy_folder, const std::vector<fs::path>& keep) {
  std::error_code ec;
  fs::directory_iterator it(copy_folder, ec);
  if (ec) return;
  // Stepping with `ec` reports a failed listing instead of throwing, so a prune that stops half
  // way costs only some leftover copies and never the read that called it.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    if (path.extension() != kCopyExtension) continue;
    if (std::find(keep.begin(), keep.end(), path) != keep.end()) continue;
    // Removed as a file: a folder of that name is left alone and reported.
    if (::unlink(path.c_str()) != 0)
      platform::log::warn(kLogTarget, kCopyRemoveFailedWarning,
                          {{"error", IoError::last().text()}, {"path", display_path(path)}});
  }
}

namespace {

// The current generation's texts through the copies, the copies of older generations pruned;
// none when there is no manifest.
struct CopyTexts {
  GenerationManifest manifest;
  detail::FileText images, annotations;
};

std::expected<std::optional<CopyTexts>, ProjectStoreError> read_copy_texts(const fs::path& dataset_root,
                                                                          const fs::path& copy_folder) {
  auto manifest = read_generation_manifest(dataset_root);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  // Success with an empty optional, distinct from an error: the callers take it as the sign to use
  // the readers that need no manifest.
  if (!*manifest) return std::optional<CopyTexts>{};
  CopyTexts out{std::move(**manifest), {}, {}};
  const GenerationManifest& m = out.manifest;
  // Checked before either file is read, so a manifest that fails costs no large read and leaves
  // the existing copies unpruned.
  if (auto ok = detail::check_schema(m); !ok) return std::unexpected(std::move(ok.error()));

  const fs::path ws = workspace_folder(dataset_root);
  auto images = read_file_cached(ws, m.images, copy_folder);
  if (!images) return std::unexpected(std::move(images.error()));
  auto annotations = read_file_cached(ws, m.annotations, copy_folder);
  if (!annotations) return std::unexpected(std::move(annotations.error()));
  out.images = std::move(*images);
  out.annotations = std::move(*annotations);

  // Reached only once both texts are held, so a failed read removes no copy. With a usable digest
  // for the images but not for the annotations, the list holds one path; equal digests put the
  // same path in twice, which does no harm.
  std::vector<fs::path> keep;
  for (const GenerationFile* file : {&m.images, &m.annotations})
    if (auto path = cache_path(copy_folder, *file)) keep.push_back(std::move(*path));
  prune_cache(copy_folder, keep);
  return std::optional<CopyTexts>(std::move(out));
}

}  // namespace

std::expected<std::optional<Corpus>, ProjectStoreError> read_materialized_cached(const fs::path& dataset_root,
                                                                                 const fs::path& copy_folder,
                                                                                 const ImagesParsed& images_parsed) {
  auto texts = read_copy_texts(dataset_root, copy_folder);
  if (!texts) return std::unexpected(std::move(texts.error()));
  // The caller's `images_parsed` is not handed on along this path.
  if (!*texts) return read_materialized(dataset_root);
  CopyTexts& t = **texts;
  // The views borrow from `t`, so both texts must stay held until this call has returned.
  auto parts = detail::parse_corpus_parts(workspace_folder(dataset_root), t.manifest, t.images.view(),
                                          t.annotations.view(), images_parsed);
  if (!parts) return std::unexpected(std::move(parts.error()));
  // The texts go before the annotations are joined, so the two are never held with both copies.
  t.images.release();
  t.annotations.release();
  return std::optional<Corpus>(detail::join_corpus(std::move(*parts)));
}

// Gives the same grouped form from either layout: a generation is read in groups directly, and
// without a manifest the flat corpus is converted. An empty optional means that neither was found.
std::expected<std::optional<GroupedCorpus>, ProjectStoreError> read_materialized_grouped(const fs::path& dataset_root) {
  auto manifest = read_generation_manifest(dataset_root);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (*manifest) {
    auto corpus = read_generation_grouped(dataset_root, **manifest);
    if (!corpus) return std::unexpected(std::move(corpus.error()));
    return std::optional<GroupedCorpus>(std::move(*corpus));
  }
  // The older layout is read whole, then grouped.
  auto flat = read_materialized(dataset_root);
  if (!flat) return std::unexpected(std::move(flat.error()));
  if (!*flat) return std::optional<GroupedCorpus>{};
  return std::optional<GroupedCorpus>(grouped(std::move(**flat)));
}

std::expected<std::optional<GroupedCorpus>, ProjectStoreError> read_materialized_cached_grouped(
    const fs::path& dataset_root, const fs::path& copy_folder, const ImagesParsed& images_parsed) {
  auto texts = read_copy_texts(dataset_root, copy_folder);
  if (!texts) return std::unexpected(std::move(texts.error()));
  if (!*texts) return read_materialized_grouped(dataset_root);
  CopyTexts& t = **texts;
  const fs::path ws = workspace_folder(dataset_root);
  // Images and annotations are parsed in separate calls, unlike in read_materialized_cached, so
  // that the first text can be let go before the second is parsed.
  auto images = detail::parse_images(ws, t.manifest, t.images.view(), images_parsed);
  if (!images) return std::unexpected(std::move(images.error()));
  t.images.release();  // before the annotations are parsed, as a direct read lets its text go
  // The path is that of the workspace file, though the bytes may come from a copy.
  auto runs = detail::parse_annotation_runs(ws / t.manifest.annotations.path, t.annotations.view());
  if (!runs) return std::unexpected(std::move(runs.error()));
  t.annotations.release();
  return std::optional<GroupedCorpus>(detail::grouped_of(std::move(*images), std::move(*runs)));
}

}  // namespace kestrova::project_store::workspace
