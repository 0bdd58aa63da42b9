#pragma once
// Whole-file and chunked reads that report the operating system's error number.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::formats::yolo::file_bytes {

// What read_all refuses before it reads a byte; never an errno value.
inline constexpr int kNotRegularFile = -1;
inline constexpr int kLargerThanLimit = -2;

// The whole file. It is opened without waiting on a pipe or a device and read only when it is a
// regular file (else kNotRegularFile) of at most `limit` bytes when one is given (else
// kLargerThanLimit).
std::expected<std::string, int> read_all(const std::filesystem::path& path,
                                         std::optional<std::size_t> limit = std::nullopt);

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
