#pragma once
// Whole-file and chunked reads that report the operating system's error number.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kestrova::formats::yolo::file_bytes {

std::expected<std::string, int> read_all(const std::filesystem::path &path);

// Calls `chunk` with successive pieces of the file, each at most `size` bytes.
std::expected<void, int>
read_chunks(const std::filesystem::path &path, std::size_t size,
            const std::function<void(std::string_view)> &chunk);

} // namespace kestrova::formats::yolo::file_bytes
