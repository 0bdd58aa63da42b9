#pragma once
// The editing library's small corpus and the shared scratch folder, under the names these tests
// use, and a lenient reader.

#include <filesystem>
#include <string>
#include <string_view>

#include "kestrova/editing/testing/corpus.hpp"
#include "kestrova/testing/temp_dir.hpp"

namespace kestrova::sync::testing {

using editing::testing::box_on;
using editing::testing::image;
using editing::testing::mask_on;
using editing::testing::project_file;
using ScratchDir = test_support::TempDir;

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  test_support::write_bytes(path, text);
}

// The file's bytes; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) { return test_support::read_text_or_empty(path); }

}  // namespace kestrova::sync::testing
