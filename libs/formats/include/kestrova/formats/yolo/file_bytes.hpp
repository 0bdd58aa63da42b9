#pragma once
// Whole-file and chunked reads that report the operating system's error number.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::formats::yolo::file_bytes {

std::expected<std::string, int> read_all(const std::filesystem::path& path);

// Calls `chunk` with successive pieces of the file, each at most `size` bytes.
std::expected<void, int> read_chunks(const std::filesystem::path& path, std::size_t size,
                                     const std::function<void(std::string_view)>& chunk);

// A label file read in bounded memory: every line longer than `max_line` bytes (its line feed,
// and a carriage return before it, not counted) is left empty in `text` and its number (from 1)
// listed, so that neither a huge line nor its parts are ever held whole.
struct LabelText {
  std::string text;
  std::vector<std::uint64_t> overlong_lines;
  bool utf8 = true;  // every byte read, the left-out ones included, was valid UTF-8
};
std::expected<LabelText, int> read_label_file(const std::filesystem::path& path, std::size_t max_line);

}  // namespace kestrova::formats::yolo::file_bytes
