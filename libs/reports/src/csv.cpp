/*
 * Renders a report's findings as CSV text, one record per finding in stored order under a fixed
 * header. to_csv looks up the image path, lays out the fields in header order and passes each
 * through escape_field, which adds the formula guard first and the quoting second.
 */
#include "kestrova/reports/csv.hpp"

namespace kestrova::reports::csv {

std::string escape_field(std::string_view value) {
  std::string out;
  if (!value.empty()) {
    const char first = value.front();
    // A spreadsheet may evaluate a cell that starts with one of these; the apostrophe makes it
    // plain text.
    if (first == '=' || first == '+' || first == '-' || first == '@' || first == '\t' || first == '\r') out += '\'';
  }
  out += value;
  // Tests the guarded text, so the quotes enclose the apostrophe too: -a,b becomes "'-a,b".
  if (out.find_first_of("\n\r\",") == std::string::npos) return out;
  std::string quoted = "\"";
  for (char c : out) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string to_csv(const ReportData& report) {
  std::string out(kHeader);
  out += '\n';
  for (const validator::Finding& f : report.findings) {
    // Stays empty when the finding names no image or its id has no entry in image_paths.
    std::string_view path;
    if (f.image_id)
      if (auto it = report.image_paths.find(*f.image_id); it != report.image_paths.end()) path = it->second;
    const std::string fields[] = {f.rule_id,
                                  std::string(validator::to_text(f.severity)),
                                  std::string(path),
                                  f.image_id ? f.image_id->to_string() : std::string(),
                                  f.annotation_id ? f.annotation_id->to_string() : std::string(),
                                  f.message,
                                  f.recommendation};
    bool first = true;
    for (const std::string& field : fields) {
      if (!first) out += ',';
      first = false;
      out += escape_field(field);
    }
    out += '\n';
  }
  return out;
}

}  // namespace kestrova::reports::csv
