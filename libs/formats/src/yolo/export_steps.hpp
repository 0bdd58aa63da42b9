#pragma once
// The file steps of every YOLO exporter: folders, image copies, whole-file
// writes, and the check that keeps record and export paths inside their
// folders.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/formats/yolo/export.hpp"

namespace kestrova::formats::yolo::export_::steps {

// The folder and every missing parent; an existing folder is no error.
std::expected<void, YoloExportError> create_dirs(const std::filesystem::path& dir);

// The output folder's `images` and `labels` folders.
std::expected<void, YoloExportError> create_output_folders(const std::filesystem::path& out_dir);

// The export path of an image: its entry in the map, else its relative path.
// Refused with CopyImage (EINVAL) when either path is empty or leaves its
// folder.
std::expected<std::string, YoloExportError> export_path_of(const domain::ImageRecord& image,
                                                           const ExportPaths& export_paths);

// Byte for byte, with the source's permission bits, replacing the destination, the source read
// beneath the context's dataset folder. False, with a warning added, when the source cannot be
// read: the image is left out.
std::expected<bool, YoloExportError> copy_image(const domain::ImageRecord& image,
                                                const std::filesystem::path& source_dir,
                                                const std::filesystem::path& destination, const ExportCtx& ctx,
                                                std::vector<ImportDiagnostic>& warnings);

// Create or replace `file` with `content` in one write.
std::expected<void, YoloExportError> write_file(const std::filesystem::path& file, std::string_view content);

// Creates the parents, copies the image and writes its label file. False when the image was
// left out (copy_image).
std::expected<bool, YoloExportError> write_image(const domain::ImageRecord& image,
                                                 const std::filesystem::path& source_dir,
                                                 const std::filesystem::path& out_dir, const std::string& export_path,
                                                 std::string_view label, const ExportCtx& ctx,
                                                 std::vector<ImportDiagnostic>& warnings);

}  // namespace kestrova::formats::yolo::export_::steps
