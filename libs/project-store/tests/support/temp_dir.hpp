#pragma once
// The shared temporary-folder helpers, and a folder listing these tests use.

#include <filesystem>
#include <string>
#include <vector>

#include "kestrova/testing/temp_dir.hpp"

namespace kestrova::project_store::testing {

using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

// Names of the entries of `folder`, sorted.
std::vector<std::string> list_names(const std::filesystem::path& folder);

}  // namespace kestrova::project_store::testing
