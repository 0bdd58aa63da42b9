#pragma once
// What an exporter returns when it did not fail.

#include <cstdint>
#include <vector>

#include "kestrova/formats/diagnostics.hpp"

namespace kestrova::formats {

struct ExportOutcome {
  std::vector<ImportDiagnostic>
      diagnostics; // warnings, in the order they arose
  std::uint64_t images_written =
      0; // images whose copy (and label file) were written
  std::uint64_t annotations_written =
      0;                  // annotations written into labels or the document
  bool cancelled = false; // the cancellation test stopped the export
  friend bool operator==(const ExportOutcome &,
                         const ExportOutcome &) = default;
};

} // namespace kestrova::formats
