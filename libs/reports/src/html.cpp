/*
 * Renders a report as one self-contained HTML page with inline styles and no scripts. to_html
 * appends the sections to a single string from top to bottom: summary counts, tables,
 * distributions, then findings sorted by severity. Text that comes from the dataset or from
 * findings goes through escape_html at the point where it is added, because row and
 * histogram_section insert their text as markup. Numbers in the distributions go through
 * one_decimal, which also gives non-finite values a readable form.
 */
#include "kestrova/reports/html.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace kestrova::reports::html {
namespace {

// The sev- class names here must match what validator::to_text returns for a severity, since
// to_html builds the row classes from it. The body and html elements opened here are closed at the
// end of to_html.
constexpr std::string_view kHead =
    "<!doctype html>\n"
    "<html>\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<title>Kestrova dataset report</title>\n"
    "<style>\n"
    "  body { font-family: -apple-system, BlinkMacSystemFont, \"Segoe UI\", sans-serif; margin: 2rem; color: #1a1a1a; }\n"
    "  h1 { margin-bottom: 0.25rem; }\n"
    "  h2 { margin-top: 2.5rem; border-bottom: 1px solid #ddd; padding-bottom: 0.25rem; }\n"
    "  .muted { color: #777; }\n"
    "  .summary { display: flex; gap: 2rem; margin: 1rem 0; }\n"
    "  .summary div { font-size: 1.5rem; font-weight: 600; }\n"
    "  .summary span { display: block; font-size: 0.8rem; font-weight: 400; color: #777; }\n"
    "  table { border-collapse: collapse; width: 100%; margin-top: 0.5rem; }\n"
    "  th, td { text-align: left; padding: 4px 8px; border-bottom: 1px solid #eee; font-size: 0.9rem; }\n"
    "  .histogram { display: flex; align-items: flex-end; height: 80px; gap: 2px; margin: 0.5rem 0; }\n"
    "  .bar { flex: 1; background: #7A5FB0; min-height: 1px; }\n"
    "  .stats { font-size: 0.8rem; color: #777; }\n"
    "  .sev-error { background: #fdecea; }\n"
    "  .sev-warning { background: #fff8e1; }\n"
    "  .sev-info { background: #f0f4ff; }\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "  <h1>Kestrova dataset report</h1>\n";

std::string_view split_name(domain::image::DatasetSplit s) {
  using S = domain::image::DatasetSplit;
  switch (s) {
    case S::Train:
      return "Train";
    case S::Validation:
      return "Validation";
    case S::Test:
      return "Test";
    case S::Unassigned:
      return "Unassigned";
  }
  // Reached only for a value that has no case above; the table row then has an empty name.
  return "";
}

std::string_view status_name(domain::WorkflowStatus s) {
  using W = domain::WorkflowStatus;
  switch (s) {
    case W::Unreviewed:
      return "Unreviewed";
    case W::InReview:
      return "InReview";
    case W::Approved:
      return "Approved";
    case W::NeedsChanges:
      return "NeedsChanges";
    case W::Skipped:
      return "Skipped";
    case W::Conflict:
      return "Conflict";
  }
  return "";
}

std::string_view severity_label(validator::Severity s) {
  switch (s) {
    case validator::Severity::Info:
      return "Info";
    case validator::Severity::Warning:
      return "Warning";
    case validator::Severity::Error:
      return "Error";
  }
  return "";
}

// Adds a two-cell table row. The name is inserted unescaped, so callers pass either a fixed label
// or text that has already been through escape_html.
void row(std::string& out, std::string_view name, std::uint64_t count) {
  out += "<tr><td>";
  out += name;
  out += "</td><td>";
  out += std::to_string(count);
  out += "</td></tr>";
}

std::uint64_t severity_count(const ReportData& r, validator::Severity s) {
  // Uses find because the report is const and a severity without findings has no entry in the map;
  // such a severity counts as 0.
  const auto it = r.findings_by_severity.find(s);
  return it == r.findings_by_severity.end() ? 0 : it->second;
}

}  // namespace

// Formats with exactly one decimal and a point, whatever the locale. Non-finite values are handled
// first so that their spelling is fixed here: NaN loses its sign, infinity keeps it.
std::string one_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // to_chars rounds the exact binary value, an exact tie to the even digit.
  char buffer[400];
  // The largest double has 309 digits before the point, so with a sign, the point and one decimal
  // the text needs at most 312 characters and fits the buffer.
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
  return std::string(buffer, r.ptr);
}

// Replaces the characters that matter in element text and in double-quoted attributes. Apostrophes
// pass through, so the result does not fit inside a single-quoted attribute. Escaping twice
// changes the text again: &amp; becomes &amp;amp;, so apply it once.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Draws one distribution as a heading, a line of statistics and a bar for each bucket. The title
// is inserted as markup; to_html passes fixed literals.
std::string histogram_section(std::string_view title, const histogram::Histogram& h) {
  if (h.sample_count == 0) return fmt::format("<h3>{}</h3><p class=\"muted\">No data.</p>", title);
  std::string out = fmt::format(
      "<h3>{}</h3><p class=\"stats\">min {} &middot; max {} &middot; mean {} &middot; median {} &middot; n={}</p>"
      "<div class=\"histogram\">",
      title, one_decimal(h.min), one_decimal(h.max), one_decimal(h.mean), one_decimal(h.median), h.sample_count);
  std::uint64_t largest = 0;
  for (const auto& b : h.buckets) largest = std::max(largest, b.count);
  // Avoids 0/0 when every bucket is empty, which a histogram built by hand can have even with a
  // nonzero sample_count.
  const double m = largest == 0 ? 1.0 : static_cast<double>(largest);
  for (const auto& b : h.buckets) {
    // Heights are percentages of the fullest bucket, not of the sample count: counts 3, 1 and 2
    // give 100, 33 and 67. An empty bucket gets 0% and still shows as a line through the
    // min-height of the bar style.
    const auto height = static_cast<std::uint64_t>(std::round(static_cast<double>(b.count) / m * 100.0));
    out += fmt::format("<div class=\"bar\" style=\"height:{}%\" title=\"{}-{}: {} \"></div>", height,
                       one_decimal(b.range_start), one_decimal(b.range_end), b.count);
  }
  out += "</div>";
  return out;
}

std::string to_html(const ReportData& r) {
  using validator::Severity;
  std::string out(kHead);
  std::string note;
  // The leading space separates the note from the sentence before it; with no scan time, or an
  // empty one, nothing is added.
  if (r.scanned_at && !r.scanned_at->empty()) note = " Findings from the scan of " + escape_html(*r.scanned_at) + ".";
  out += fmt::format("  <p class=\"muted\">{} images, {} annotations.{}</p>\n\n", r.image_count, r.annotation_count,
                     note);
  out += "  <div class=\"summary\">\n";
  out += fmt::format("    <div>{}<span>Errors</span></div>\n", severity_count(r, Severity::Error));
  out += fmt::format("    <div>{}<span>Warnings</span></div>\n", severity_count(r, Severity::Warning));
  out += fmt::format("    <div>{}<span>Info</span></div>\n", severity_count(r, Severity::Info));
  out += "  </div>\n\n";

  out += "  <h2>Classes</h2>\n  <table><tr><th>Class</th><th>Annotations</th></tr>";
  for (const auto& c : r.counts_by_class) row(out, escape_html(c.class_name), c.annotation_count);
  out += "</table>\n\n";
  out += "  <h2>Splits</h2>\n  <table><tr><th>Split</th><th>Images</th></tr>";
  // Splits without images keep their row with a 0, unlike the statuses below, which are left out
  // at 0.
  for (const auto& s : r.counts_by_split) row(out, split_name(s.split), s.image_count);
  out += "</table>\n\n";
  out += "  <h2>Review progress</h2>\n  <table><tr><th>Status</th><th>Images</th></tr>";
  for (const auto& s : r.counts_by_workflow_status)
    if (s.image_count != 0) row(out, status_name(s.status), s.image_count);
  out += "</table>\n\n";

  out += "  <h2>Distributions</h2>\n";
  // Holds pointers so that the histograms are not copied; the order here is the order on the page.
  const std::pair<std::string_view, const histogram::Histogram*> sections[] = {
      {"Image width (px)", &r.image_width_distribution},
      {"Image height (px)", &r.image_height_distribution},
      {"Image aspect ratio", &r.image_aspect_ratio_distribution},
      {"Box area (px\u00b2)", &r.box_size_distribution},
      {"Box aspect ratio", &r.box_aspect_ratio_distribution},
      {"Annotations per image", &r.annotations_per_image_distribution}};
  for (const auto& [title, h] : sections) {
    out += "  ";
    out += histogram_section(title, *h);
    out += '\n';
  }
  out += '\n';

  out += "  <h2>Findings by rule</h2>\n  <table><tr><th>Rule</th><th>Count</th></tr>";
  for (const auto& rule : r.findings_by_rule) row(out, escape_html(rule.rule_id), rule.count);
  out += "</table>\n\n";

  out += "  <h2>Findings</h2>\n  <table><tr><th>Severity</th><th>Rule</th><th>Image</th><th>Message</th>"
         "<th>Recommendation</th></tr>";
  // Sorts pointers because the report is const and its findings must keep their stored order for
  // the other writers. The pointers stay valid as long as r.findings is unchanged, which holds for
  // this call.
  std::vector<const validator::Finding*> ordered;
  ordered.reserve(r.findings.size());
  for (const auto& f : r.findings) ordered.push_back(&f);
  // Puts the higher severity values first, and being stable keeps findings of equal severity in
  // stored order.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const validator::Finding* a, const validator::Finding* b) { return a->severity > b->severity; });
  for (const validator::Finding* f : ordered) {
    // A view into the report's own string. It stays empty, and so does the cell, when the finding
    // has no image or the image is not in image_paths.
    std::string_view path;
    if (f->image_id)
      if (auto it = r.image_paths.find(*f->image_id); it != r.image_paths.end()) path = it->second;
    out += "<tr class=\"sev-";
    // The lower-case text completes the style class, such as sev-error; the visible cell uses
    // severity_label instead.
    out += validator::to_text(f->severity);
    out += "\"><td>";
    out += severity_label(f->severity);
    out += "</td><td>";
    out += escape_html(f->rule_id);
    out += "</td><td>";
    out += escape_html(path);
    out += "</td><td>";
    out += escape_html(f->message);
    out += "</td><td>";
    out += escape_html(f->recommendation);
    out += "</td></tr>";
  }
  out += "</table>\n</body>\n</html>\n";
  return out;
}

}  // namespace kestrova::reports::html
