#pragma once
// The undo step lives with the editing engine now.
#include "editing/undo_entry.hpp"
