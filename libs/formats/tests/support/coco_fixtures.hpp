#pragma once
// Fixtures of the COCO tests: PNG files that carry only what a size probe reads, annotation files,
// and the independent checker every export is run through.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "kestrova/testing/build_paths.hpp"
#include "kestrova/testing/temp_dir.hpp"

namespace kestrova::formats::coco::testing {

// A PNG of the given size: signature, header, one data chunk and the end, with correct checksums.
inline std::string png_bytes(std::uint32_t width, std::uint32_t height) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  const auto be32 = [](std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  };
  std::string out("\x89PNG\r\n\x1a\n", 8);
  const auto chunk = [&](std::string_view type, std::string_view data) {
    be32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type) + std::string(data);
    out += body;
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : body) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    be32(out, c ^ 0xFFFFFFFFu);
  };
  std::string header;
  be32(header, width);
  be32(header, height);
  header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, no interlace
  chunk("IHDR", header);
  chunk("IDAT", std::string("\x78\x01\x01\x00\x00\xff\xff\x00\x00\x00\x01", 11));
  chunk("IEND", "");
  return out;
}

inline void write_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height) {
  test_support::write_bytes(path, png_bytes(width, height));
}

// Runs tests/formats/coco_check.py over an export folder; empty when it passed, else its output.
inline std::string coco_check(const std::filesystem::path& export_dir) {
  const std::filesystem::path script = std::filesystem::path(kestrova::test_support::source_dir()) / "tests/formats/coco_check.py";
  const std::filesystem::path log = export_dir.parent_path() / (export_dir.filename().string() + ".check.log");
  const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + export_dir.string() + "' > '" +
                              log.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::string output = test_support::read_bytes(log);
  std::filesystem::remove(log);
  return status == 0 ? std::string() : "coco_check failed (" + std::to_string(status) + "): " + output;
}

}  // namespace kestrova::formats::coco::testing
