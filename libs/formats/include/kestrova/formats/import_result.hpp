#pragma once
// What every importer returns: the records it could build and its remarks, moved whole to the
// caller.

#include <vector>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/domain/project.hpp"
#include "kestrova/formats/diagnostics.hpp"

namespace kestrova::formats {

struct ImportResult {
  std::vector<domain::ImageRecord> images;            // in the order they were built
  std::vector<domain::Annotation> annotations;        // in the order they were built
  std::vector<domain::ClassDef> classes;              // created by this import
  std::vector<diagnostics::ImportDiagnostic> diagnostics;  // in the order they were made
  // The caller's cancel check stopped the import; the lists hold what was built before.
  bool cancelled = false;
};

}  // namespace kestrova::formats
