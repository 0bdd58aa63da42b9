#pragma once
// The shared temporary folder, under the name these tests use.

#include "kestrova/testing/temp_dir.hpp"

namespace kestrova::desktop::test {

using test_support::TempDir;

}  // namespace kestrova::desktop::test
