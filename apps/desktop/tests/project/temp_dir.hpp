#pragma once
// The shared temporary folder and file writer, under the names these tests use, and a lenient
// reader.

#include <filesystem>
#include <string>
#include <string_view>

#include "kestrova/testing/temp_dir.hpp"

namespace kestrova::desktop::testing {

using ScratchDir = test_support::TempDir;

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  test_support::write_bytes(path, text);
}

// The file's bytes; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) { return test_support::read_text_or_empty(path); }

}  // namespace kestrova::desktop::testing
