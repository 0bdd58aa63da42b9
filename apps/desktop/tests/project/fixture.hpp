#pragma once
// The editing library's small corpus, under the names the command tests use.

#include "kestrova/editing/testing/corpus.hpp"

namespace kestrova::desktop::testing {

using editing::testing::box_on;
using editing::testing::image;
using editing::testing::index_handle;
using editing::testing::mask_on;
using editing::testing::project_file;

}  // namespace kestrova::desktop::testing
