#pragma once
// The editing library's open project to edit, under the names the command tests use.

#include "kestrova/editing/testing/editing_fixture.hpp"
#include "project/fixture.hpp"
#include "project/temp_dir.hpp"

namespace kestrova::desktop::testing {

using editing::testing::EditingFixture;
using editing::testing::operation;
using editing::testing::quoted;

}  // namespace kestrova::desktop::testing
