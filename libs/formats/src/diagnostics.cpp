/*
 * Builds import warnings and turns diagnostics, single or in a list, into compact JSON.
 */
#include "kestrova/formats/diagnostics.hpp"

#include "kestrova/platform/json.hpp"

namespace kestrova::formats::diagnostics {

// Takes the file first, whereas the struct holds the message first; both are strings, so swapped
// arguments would still compile.
ImportDiagnostic ImportDiagnostic::warning(std::string file,
                                           std::string message) {
  return ImportDiagnostic{ImportSeverity::Warning, std::move(message),
                          std::move(file), std::nullopt};
}

std::string to_json(const ImportDiagnostic &diagnostic) {
  return platform::json::to_compact(diagnostic);
}

std::string to_json(const std::vector<ImportDiagnostic> &diagnostics) {
  return platform::json::to_compact(diagnostics);
}

} // namespace kestrova::formats::diagnostics
