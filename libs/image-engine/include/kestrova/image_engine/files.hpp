#pragma once
// Which files are images, and which of those are scientific rasters, by name alone.

#include <filesystem>
#include <string_view>

namespace kestrova::image_engine {

// jpg, jpeg, png, tif, tiff, dcm or dicom in any ASCII case. The file is not opened.
bool is_supported_image_extension(const std::filesystem::path& path);
// The same for a path's text, without making a path of it (a folder walk asks for every entry).
bool is_supported_image_name(std::string_view path_text);

}  // namespace kestrova::image_engine

namespace kestrova::image_engine::scientific {

// The last component ends with .tif, .tiff, .dcm or .dicom (so .ome.tif and .ome.tiff too).
bool is_scientific_image_extension(const std::filesystem::path& path);

}  // namespace kestrova::image_engine::scientific
