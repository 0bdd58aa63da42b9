#pragma once
// The flow both COCO exporters run: the images folder, then per image the cancel test, the
// checked copy, its entry and its annotations, the progress call; then the categories and one
// write of "annotations.json".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrova/formats/coco/export.hpp"

namespace kestrova::formats::coco::export_::flow {

std::expected<std::filesystem::path, CocoExportError> make_images_dir(const std::filesystem::path& out_dir);

// Copies one image to its export path and gives its entry; refuses an empty or escaping path
// before anything of it is opened. The source is read beneath the context's dataset folder; one
// that cannot be read gives no entry and a warning: the image is left out.
std::expected<std::optional<CocoImageOut>, CocoExportError> copy_image(const domain::ImageRecord& image,
                                                                       std::uint32_t id,
                                                                       const std::filesystem::path& images_root,
                                                                       const std::filesystem::path& images_dir,
                                                                       const ExportPaths& out_paths,
                                                                       const ExportCtx& ctx,
                                                                       std::vector<ImportDiagnostic>& warnings);

std::vector<CocoCategoryOut> categories_of(std::span<const domain::ClassDef> classes);

std::expected<void, CocoExportError> write_document(const std::filesystem::path& out_dir, const std::string& text);

// `convert(annotation, image_id, number, image, warnings)` gives the entry, or nothing after
// adding its warning; `to_text(document)` serialises the finished document.
template <class Document, class Convert, class ToText>
std::expected<ExportOutcome, CocoExportError> run(std::span<const domain::ImageRecord> images,
                                                  const AnnotationsByImage& annotations_by_image,
                                                  std::span<const domain::ClassDef> classes,
                                                  const std::filesystem::path& images_root,
                                                  const std::filesystem::path& out_dir, const ExportPaths& out_paths,
                                                  const ExportCtx& ctx, Convert&& convert, ToText&& to_text) {
  auto images_dir = make_images_dir(out_dir);
  if (!images_dir) return std::unexpected(std::move(images_dir.error()));
  ExportOutcome outcome;
  Document document;
  document.images.reserve(images.size());
  std::uint32_t number = 1;
  for (std::size_t i = 0; i < images.size(); ++i) {
    if (ctx.cancelled()) {
      outcome.cancelled = true;
      return outcome;
    }
    const auto& image = images[i];
    const auto image_id = static_cast<std::uint32_t>(i + 1);
    auto entry = copy_image(image, image_id, images_root, *images_dir, out_paths, ctx, outcome.diagnostics);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (!*entry) {
      ctx.report(i + 1, images.size());
      continue;
    }
    document.images.push_back(std::move(**entry));
    if (const auto found = annotations_by_image.find(image.id); found != annotations_by_image.end()) {
      for (const auto& annotation : found->second) {
        auto written = convert(annotation, image_id, number, image, outcome.diagnostics);
        if (!written) continue;
        document.annotations.push_back(std::move(*written));
        ++number;
        ++outcome.annotations_written;
      }
    }
    ++outcome.images_written;
    ctx.report(i + 1, images.size());
  }
  document.categories = categories_of(classes);
  auto written = write_document(out_dir, to_text(document));
  if (!written) return std::unexpected(std::move(written.error()));
  return outcome;
}

}  // namespace kestrova::formats::coco::export_::flow
