#pragma once
// The scan's copy of the open project, taken under its lock.

#include <cstddef>
#include <optional>
#include <vector>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/editing/open_project.hpp"
#include "kestrova/validator/scan/scan.hpp"

namespace kestrova::desktop::commands::validation {

using validator::scan::MaskToCheck;
using validator::scan::ScanSnapshot;

// Copies everything the scan needs; reads nothing from disk. A large project is copied on a few
// threads. `threads` is for tests.
ScanSnapshot take_snapshot(const editing::OpenProject& project, std::optional<std::size_t> threads = std::nullopt);

// The masks of the annotations, each id once, under the first annotation that names it.
std::vector<MaskToCheck> masks_to_check(const editing::AnnotationLists& annotations,
                                        const editing::TextMap<image_engine::mask::MaskTiles>& mask_cache);

}  // namespace kestrova::desktop::commands::validation
