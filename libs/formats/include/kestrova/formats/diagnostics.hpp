#pragma once
// One remark of an import or an export: how grave, what, where.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrova/platform/json_record.hpp"

namespace kestrova::formats::diagnostics {

enum class ImportSeverity : std::uint8_t { Error, Warning };

struct ImportDiagnostic {
  ImportSeverity severity = ImportSeverity::Error;
  std::string message;
  std::string file;
  std::optional<std::uint64_t> line; // set only for line-oriented files

  // Severity warning, no line.
  static ImportDiagnostic warning(std::string file, std::string message);

  friend bool operator==(const ImportDiagnostic &,
                         const ImportDiagnostic &) = default;
};

// {"severity":…,"message":…,"file":…[,"line":n]}, compact; the line key only
// when present.
std::string to_json(const ImportDiagnostic &diagnostic);
// A JSON array of diagnostics in list order.
std::string to_json(const std::vector<ImportDiagnostic> &diagnostics);

} // namespace kestrova::formats::diagnostics

namespace kestrova::formats {
using diagnostics::ImportDiagnostic;
using diagnostics::ImportSeverity;
} // namespace kestrova::formats

namespace kestrova::platform::json {

template <> struct Enum<formats::diagnostics::ImportSeverity> {
  using E = formats::diagnostics::ImportSeverity;
  static constexpr EnumText<E> values[] = {{E::Error, "error"},
                                           {E::Warning, "warning"}};
};

template <> struct Record<formats::diagnostics::ImportDiagnostic> {
  using T = formats::diagnostics::ImportDiagnostic;
  static constexpr std::string_view name = "ImportDiagnostic";
  static constexpr auto fields = std::tuple{
      field("severity", &T::severity), field("message", &T::message),
      field("file", &T::file), optional_field("line", &T::line, Absent::omit)};
};

} // namespace kestrova::platform::json
