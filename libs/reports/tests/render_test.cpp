/*
 * Checks the text that the CSV and HTML writers produce, first the small helpers and then whole
 * documents. The helper tests use tables of inputs and exact outputs. The whole-document tests
 * share the SmallReport fixture, which runs compute_report on one image and four findings, so they
 * also cover the counting and sorting in between. Comparisons are made on complete strings where
 * possible, so a change to the markup or the styles has to be repeated here.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "kestrova/reports/csv.hpp"
#include "kestrova/reports/html.hpp"
#include "kestrova/reports/report.hpp"

namespace kestrova::reports {
namespace {

using validator::Finding;
using validator::Severity;

// The parse results are dereferenced without a check, so these texts must stay valid ids.
const domain::ImageId kImage = *domain::ImageId::parse("img_01HZX3K7Q8M9N0P1R2S3T4V5W6");
// Differs from kImage in its last character and belongs to no image record, so looking up its path
// finds nothing.
const domain::ImageId kGone = *domain::ImageId::parse("img_01HZX3K7Q8M9N0P1R2S3T4V5W7");
const domain::AnnotationId kAnn = *domain::AnnotationId::parse("ann_01HZX3K7Q8M9N0P1R2S3T4V5W6");

// Builds a finding without an annotation id; a test that needs one sets it afterwards. Leaving out
// the image gives a finding about no particular image.
Finding finding(std::string rule, Severity s, std::string message, std::string recommendation,
                std::optional<domain::ImageId> image = std::nullopt) {
  Finding f;
  f.rule_id = std::move(rule);
  f.severity = s;
  f.message = std::move(message);
  f.recommendation = std::move(recommendation);
  f.image_id = image;
  return f;
}

TEST(CsvField, FormulaGuardThenQuoting) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The cases separate the two steps. A leading tab is guarded but needs no quotes, a leading
  // carriage return gets both, and a tab or an equals sign further in gets neither. In -a,b the
  // apostrophe has to end up inside the quotes.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\"", "\"\"\"\""},
      {"=SUM(A1)", "'=SUM(A1)"},
      {"+1", "'+1"},
      {"-2", "'-2"},
      {"@x", "'@x"},
      {"-a,b", "\"'-a,b\""},
      {"\tlead", "'\tlead"},
      {"\rlead", "\"'\rlead\""},
      {"mid\ttab", "mid\ttab"},
      {"two\nlines", "\"two\nlines\""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"x=1", "x=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(csv::escape_field(c.in), c.out) << c.in;
}

// Apostrophes stay as they are. The second check shows that existing entities are not recognised:
// their ampersand is escaped again.
TEST(HtmlText, SpecialCharactersBecomeEntitiesOnce) {
  EXPECT_EQ(html::escape_html("Tom & \"Jerry\" <b>'s</b>"), "Tom &amp; &quot;Jerry&quot; &lt;b&gt;'s&lt;/b&gt;");
  EXPECT_EQ(html::escape_html("&amp;"), "&amp;amp;");
}

TEST(HtmlNumbers, OneDecimalTiesToEven) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // 1.25, 0.75 and -0.25 are exact in binary and therefore true ties, which go to the even digit:
  // 1.2, 0.8 and -0.2. 0.05 is stored slightly above its decimal value, so it is no tie and rounds
  // up to 0.1.
  const std::pair<double, const char*> cases[] = {{1.25, "1.2"},  {0.75, "0.8"}, {2.0, "2.0"},   {0.05, "0.1"},
                                                  {640, "640.0"}, {-0.25, "-0.2"}, {kInf, "inf"}, {-kInf, "-inf"},
                                                  {std::numeric_limits<double>::quiet_NaN(), "NaN"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(html::one_decimal(v), text) << v;
}

TEST(HtmlSection, StatisticsAndBars) {
  // The spread of 640 gives buckets 64 wide. 640 goes to the first and 1280, at index 10, is moved
  // to the last; both hold one sample, the largest count, so both bars are 100% high.
  const std::vector<double> widths = {640, 1280};
  EXPECT_EQ(html::histogram_section("Image width (px)", histogram::Histogram::compute(widths)),
            "<h3>Image width (px)</h3><p class=\"stats\">min 640.0 &middot; max 1280.0 &middot; mean 960.0 &middot; "
            "median 1280.0 &middot; n=2</p><div class=\"histogram\">"
            "<div class=\"bar\" style=\"height:100%\" title=\"640.0-704.0: 1 \"></div>"
            "<div class=\"bar\" style=\"height:0%\" title=\"704.0-768.0: 0 \"></div>"
            "<div class=\"bar\" style=\"height:0%\" title=\"768.0-832.0: 0 \"></div>"
            "<div class=\"bar\" style=\"height:0%\" title=\"832.0-896.0: 0 \"></div>"
            "<div class=\"bar\" style=\"height:0%\" title=\"896.0-960.0: 0 \"></div>"
            "<div class=\"bar\" style=\"height:0%\" title=\"960.0-1024.0: 0 \"></div>"
            "<div class=\"bar\" style=\"height:0%\" title=\"1024.0-1088.0: 0 \"></div>"
            "<div class=\"bar\" style=\"height:0%\" title=\"1088.0-1152.0: 0 \"></div>"
            "<div class=\"bar\" style=\"height:0%\" title=\"1152.0-1216.0: 0 \"></div>"
            "<div class=\"bar\" style=\"height:100%\" title=\"1216.0-1280.0: 1 \"></div></div>");
  // A default histogram has no samples and gives the short form. The angle brackets in the title
  // come back unchanged because the title is treated as markup.
  EXPECT_EQ(html::histogram_section("Box <area>", {}), "<h3>Box <area></h3><p class=\"muted\">No data.</p>");

  // Filled by hand to get chosen counts. sample_count must not be 0 here, or the section would
  // stop at the no-data text and have no bars.
  histogram::Histogram h;
  h.sample_count = 6;
  const std::uint64_t counts[] = {3, 1, 2, 0, 0, 0, 0, 0, 0, 0};
  for (auto c : counts) h.buckets.push_back({0, 1, c});
  const std::string s = html::histogram_section("t", h);
  std::vector<std::string> heights;
  // Collects the number between "height:", which is 7 characters long, and the next percent sign,
  // once for each bar.
  for (std::size_t at = s.find("height:"); at != std::string::npos; at = s.find("height:", at + 1))
    heights.push_back(s.substr(at + 7, s.find('%', at) - at - 7));
  // With 3 as the largest count, 1 is 33.3 and 2 is 66.7 percent, rounded to the nearest whole
  // number.
  EXPECT_EQ(heights, (std::vector<std::string>{"100", "33", "67", "0", "0", "0", "0", "0", "0", "0"}));
}

TEST(HtmlSection, HalfwayRatioAndInfiniteRatio) {
  // The ratio is exactly 1.25, so the tie rule of one_decimal shows up in the statistics as 1.2.
  const std::vector<double> ratio = {1280.0 / 1024.0};
  EXPECT_NE(html::histogram_section("r", histogram::Histogram::compute(ratio)).find("min 1.2 &middot; max 1.2"),
            std::string::npos);
  // An infinite maximum makes the bucket width infinite. The first bucket then starts at 0 times
  // infinity, which is NaN, and that appears in the titles of the bars while the statistics still
  // show inf.
  const std::vector<double> inf = {std::numeric_limits<double>::infinity(), 1.0};
  const std::string s = html::histogram_section("r", histogram::Histogram::compute(inf));
  EXPECT_NE(s.find("max inf &middot; mean inf"), std::string::npos) << s;
  EXPECT_NE(s.find("NaN"), std::string::npos) << s;
}

// A report with one image, one class and four findings, built by the real computation. The test
// framework creates a new fixture for each test, so a test may change or replace the report
// without affecting the others.
class SmallReport : public ::testing::Test {
 protected:
  SmallReport() {
    auto a = *domain::ImageRecord::make("train/a.jpg", 640, 480);
    // Replaces the id that the record was made with, so that the findings and the annotation map
    // can refer to this image by a known one.
    a.id = kImage;
    a.split = domain::image::DatasetSplit::Train;
    images = {a};
    // The image is present with no annotations, which is why the class count is 0 and the box
    // distributions have no data.
    annotations[kImage] = {};
    // The name holds an ampersand and quotes so that the page shows whether class names are
    // escaped.
    const std::vector<domain::ClassDef> classes = {{0, "cat & \"dog\"", "#000000"}};
    // The order is deliberately not by severity, so the stored order of the CSV and the sorted
    // order of the page differ. Together they cover a known image, an image without a record and
    // no image at all, as well as text that needs the formula guard, quoting or entities.
    std::vector<Finding> findings = {
        finding("q.info", Severity::Info, "fine", "", kImage),
        finding("g.err", Severity::Error, "-bad, really", "fix <it>", kImage),
        finding("g.warn", Severity::Warning, "hm", "look", kGone),
        finding("g.err", Severity::Error, "no image", "r"),
    };
    // Index 3 is the finding without an image, so its CSV row has an annotation id but neither a
    // path nor an image id.
    findings[3].annotation_id = kAnn;
    report = compute_report(std::span<const domain::ImageRecord>(images), annotations,
                            std::span<const domain::ClassDef>(classes), std::move(findings));
    // Set after the computation, because assigning its result replaces the whole report. This text
    // appears in the note under the page heading.
    report.scanned_at = "2025-03-02T09:30:00.250+00:00";
  }
  std::vector<domain::ImageRecord> images;
  std::map<domain::ImageId, std::vector<domain::Annotation>> annotations;
  ReportData report;
};

// The g.warn row keeps its image id although the path is empty. The message -bad, really gets both
// the apostrophe and the quotes, while <it> stays as it is, since entities belong to the HTML
// writer only.
TEST_F(SmallReport, CsvKeepsTheStoredOrder) {
  EXPECT_EQ(csv::to_csv(report),
            "ruleId,severity,imagePath,imageId,annotationId,message,recommendation\n"
            "q.info,info,train/a.jpg,img_01HZX3K7Q8M9N0P1R2S3T4V5W6,,fine,\n"
            "g.err,error,train/a.jpg,img_01HZX3K7Q8M9N0P1R2S3T4V5W6,,\"'-bad, really\",fix <it>\n"
            "g.warn,warning,,img_01HZX3K7Q8M9N0P1R2S3T4V5W7,,hm,look\n"
            "g.err,error,,,ann_01HZX3K7Q8M9N0P1R2S3T4V5W6,no image,r\n");
  // Without findings the header line is still written, with its line break.
  report.findings.clear();
  EXPECT_EQ(csv::to_csv(report), "ruleId,severity,imagePath,imageId,annotationId,message,recommendation\n");
}

TEST_F(SmallReport, HtmlPage) {
  // The sections with data are produced by histogram_section, which has its own test, so this text
  // fixes their place and titles but not their content. Everything else is literal. The two errors
  // come first in stored order, rules with equal counts follow rule id order, and the statuses
  // without images are missing while the empty splits are listed.
  const std::string expected =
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
      "  <h1>Kestrova dataset report</h1>\n"
      "  <p class=\"muted\">1 images, 0 annotations. Findings from the scan of 2025-03-02T09:30:00.250+00:00.</p>\n"
      "\n"
      "  <div class=\"summary\">\n"
      "    <div>2<span>Errors</span></div>\n"
      "    <div>1<span>Warnings</span></div>\n"
      "    <div>1<span>Info</span></div>\n"
      "  </div>\n"
      "\n"
      "  <h2>Classes</h2>\n"
      "  <table><tr><th>Class</th><th>Annotations</th></tr><tr><td>cat &amp; &quot;dog&quot;</td><td>0</td></tr></table>\n"
      "\n"
      "  <h2>Splits</h2>\n"
      "  <table><tr><th>Split</th><th>Images</th></tr><tr><td>Train</td><td>1</td></tr><tr><td>Validation</td><td>0</td></tr>"
      "<tr><td>Test</td><td>0</td></tr><tr><td>Unassigned</td><td>0</td></tr></table>\n"
      "\n"
      "  <h2>Review progress</h2>\n"
      "  <table><tr><th>Status</th><th>Images</th></tr><tr><td>Unreviewed</td><td>1</td></tr></table>\n"
      "\n"
      "  <h2>Distributions</h2>\n"
      "  " + html::histogram_section("Image width (px)", report.image_width_distribution) + "\n"
      "  " + html::histogram_section("Image height (px)", report.image_height_distribution) + "\n"
      "  " + html::histogram_section("Image aspect ratio", report.image_aspect_ratio_distribution) + "\n"
      "  <h3>Box area (px\u00b2)</h3><p class=\"muted\">No data.</p>\n"
      "  <h3>Box aspect ratio</h3><p class=\"muted\">No data.</p>\n"
      "  " + html::histogram_section("Annotations per image", report.annotations_per_image_distribution) + "\n"
      "\n"
      "  <h2>Findings by rule</h2>\n"
      "  <table><tr><th>Rule</th><th>Count</th></tr><tr><td>g.err</td><td>2</td></tr><tr><td>g.warn</td><td>1</td></tr>"
      "<tr><td>q.info</td><td>1</td></tr></table>\n"
      "\n"
      "  <h2>Findings</h2>\n"
      "  <table><tr><th>Severity</th><th>Rule</th><th>Image</th><th>Message</th><th>Recommendation</th></tr>"
      "<tr class=\"sev-error\"><td>Error</td><td>g.err</td><td>train/a.jpg</td><td>-bad, really</td><td>fix &lt;it&gt;</td></tr>"
      "<tr class=\"sev-error\"><td>Error</td><td>g.err</td><td></td><td>no image</td><td>r</td></tr>"
      "<tr class=\"sev-warning\"><td>Warning</td><td>g.warn</td><td></td><td>hm</td><td>look</td></tr>"
      "<tr class=\"sev-info\"><td>Info</td><td>q.info</td><td>train/a.jpg</td><td>fine</td><td></td></tr></table>\n"
      "</body>\n"
      "</html>\n";
  EXPECT_EQ(html::to_html(report), expected);
  // Pins one of the generated sections to literal text. Searching the expected string is enough,
  // since the check above has already compared it with the page.
  EXPECT_NE(expected.find("<h3>Image width (px)</h3><p class=\"stats\">min 640.0 &middot; max 640.0 &middot; "
                          "mean 640.0 &middot; median 640.0 &middot; n=1</p>"),
            std::string::npos);
}

TEST_F(SmallReport, WithoutAScanNoNoteAndEmptyTables) {
  // The annotation map still has its entry for kImage, but its list is empty, so the total is 0.
  // The new report also has no scan time, which removes the note.
  report = compute_report(std::span<const domain::ImageRecord>(), annotations, std::span<const domain::ClassDef>(), {});
  const std::string page = html::to_html(report);
  EXPECT_NE(page.find("<p class=\"muted\">0 images, 0 annotations.</p>"), std::string::npos);
  EXPECT_NE(page.find("<div>0<span>Errors</span></div>"), std::string::npos);
  // All statuses are at 0 and left out, so only the heading row remains; the rules table is empty
  // because there are no findings.
  EXPECT_NE(page.find("<table><tr><th>Status</th><th>Images</th></tr></table>"), std::string::npos);
  EXPECT_NE(page.find("<table><tr><th>Rule</th><th>Count</th></tr></table>"), std::string::npos);
  EXPECT_NE(page.find("<h3>Image width (px)</h3><p class=\"muted\">No data.</p>"), std::string::npos);
}

}  // namespace
}  // namespace kestrova::reports
