#pragma once
// The other version of an image that a local copy could not merge: what the shared folder holds
// for it, kept beside the open project until the user picks a side.

#include <vector>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/image.hpp"

namespace kestrova::editing {

struct PendingConflict {
  domain::ImageRecord image;
  std::vector<domain::Annotation> annotations;
  bool masks_complete = false;  // every mask folder of those annotations was fetched
  friend bool operator==(const PendingConflict&, const PendingConflict&) = default;
};

}  // namespace kestrova::editing
