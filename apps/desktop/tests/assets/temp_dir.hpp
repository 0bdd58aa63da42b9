#pragma once
// The shared temporary folder and file writer, with the size and time helpers asset tests need.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>

#include "kestrova/testing/temp_dir.hpp"

namespace kestrova::desktop::assets::testing {

using test_support::TempDir;

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  test_support::write_bytes(path, bytes);
}

inline void write_file_of_size(const std::filesystem::path& path, std::uint64_t size) {
  write_file(path, std::string(static_cast<std::size_t>(size), 'x'));
}

inline void set_mtime(const std::filesystem::path& path, std::int64_t seconds) {
  const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

}  // namespace kestrova::desktop::assets::testing
