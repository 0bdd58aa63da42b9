#pragma once
// The YOLO importer shared by the four dialects: resolution, enumeration, batches of probed
// images and label texts, the line loop, the records, progress and cancellation.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "kestrova/domain/error.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/formats/import/resolution.hpp"
#include "kestrova/formats/import/yolo_lines.hpp"
#include "kestrova/platform/work.hpp"
#include "kestrova/formats/import_result.hpp"
#include "kestrova/formats/yolo/assets.hpp"

namespace kestrova::formats::import {

inline constexpr std::string_view kUnreadableImageMessage = "unreadable or corrupt image: {}";
inline constexpr std::string_view kInvalidDimensionsMessage = "invalid image dimensions: {}";
inline constexpr std::string_view kLabelUnreadableMessage = "label file could not be read: {}";
// A name no path of this project can hold: the image is left out rather than kept under a
// replaced name that opens nothing.
inline constexpr std::string_view kNameNotTextMessage = "file name is not valid UTF-8, so the image was left out";
inline constexpr std::string_view kTooDeepMessage = "folder is nested too deeply to be read, so its images were left out";

// Seams for tests: called on the importing thread right before a batch is probed.
struct YoloImportHooks {
  std::function<void(std::span<const formats::yolo::assets::YoloAsset> batch)> before_probe;
};

std::expected<formats::ImportResult, domain::ErrorEnvelope> import_yolo(const std::filesystem::path& root,
                                                                      const Source& source, YoloDialect dialect,
                                                                      const domain::UserId& creator,
                                                                      const platform::work::Controls& controls,
                                                                      const YoloImportHooks& hooks = {});

// A label file's lines, split at line feeds with a carriage return before one removed; a final
// line feed starts no further line.
template <class F>
void for_each_label_line(std::string_view text, F&& f) {
  std::uint64_t number = 0;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(++number, line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
}

}  // namespace kestrova::formats::import
