#pragma once
// 8-bit RGBA to PNG in memory: libpng's fast level, a filter chosen per row, no ancillary chunks.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace kestrova::image_engine::scientific::detail {

std::expected<std::vector<unsigned char>, std::string> encode_rgba_png(const std::vector<unsigned char>& rgba,
                                                                       std::uint32_t width, std::uint32_t height);

}  // namespace kestrova::image_engine::scientific::detail
