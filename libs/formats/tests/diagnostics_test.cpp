/*
 * Pins the exact JSON text that to_json gives for one diagnostic and for a list, so key order,
 * spacing and quote escaping all count.
 */
#include "kestrova/formats/diagnostics.hpp"

#include <gtest/gtest.h>

namespace kestrova::formats {
namespace {

TEST(ImportDiagnostic, SerialisesTheLineOnlyWhenPresent) {
  ImportDiagnostic plain =
      ImportDiagnostic::warning("data.yaml", "a \"remark\"");
  EXPECT_EQ(plain.severity, ImportSeverity::Warning);
  EXPECT_FALSE(plain.line);
  EXPECT_EQ(
      diagnostics::to_json(plain),
      R"({"severity":"warning","message":"a \"remark\"","file":"data.yaml"})");

  ImportDiagnostic at_line{ImportSeverity::Error, "bad", "labels/a.txt", 12};
  EXPECT_EQ(
      diagnostics::to_json(at_line),
      R"({"severity":"error","message":"bad","file":"labels/a.txt","line":12})");

  EXPECT_EQ(diagnostics::to_json(std::vector<ImportDiagnostic>{}), "[]");
  // The expected text is built from the single-item output checked above, leaving the brackets,
  // the comma and the input order as what is tested here.
  EXPECT_EQ(diagnostics::to_json(std::vector<ImportDiagnostic>{plain, at_line}),
            "[" + diagnostics::to_json(plain) + "," +
                diagnostics::to_json(at_line) + "]");
}

} // namespace
} // namespace kestrova::formats
