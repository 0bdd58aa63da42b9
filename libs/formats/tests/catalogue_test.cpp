// The window lists formats from its own copy of the catalogue; it must hold every row, in the
// catalogue's order, with the same texts, and nothing else.
#include "kestrova/formats/catalogue.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "kestrova/domain/project.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/testing/build_paths.hpp"

namespace kestrova::formats::catalogue {
namespace {

namespace json = platform::json;

json::Value interface_rows() {
  const std::string path = std::string(kestrova::test_support::source_dir()) + "/apps/desktop/ui/src/bridge/formats.json";
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  EXPECT_TRUE(parsed && parsed->is_array()) << path;
  return parsed && parsed->is_array() ? std::move(*parsed) : json::Value::array();
}

TEST(Catalogue, InterfaceTableMatchesTheCatalogue) {
  const auto rows = interface_rows();
  ASSERT_EQ(rows.size(), formats().size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Format& f = formats()[i];
    const auto& row = rows[i];
    EXPECT_EQ(row.size(), 7u) << f.id;
    EXPECT_EQ(row.value("id", std::string()), f.id);
    EXPECT_EQ(row.value("label", std::string()), f.label) << f.id;
    EXPECT_EQ(row.value("shortLabel", std::string()), f.short_label) << f.id;
    EXPECT_EQ(row.value("description", std::string()), f.description) << f.id;
    EXPECT_EQ(row.value("detected", std::string()), f.detected) << f.id;
    EXPECT_EQ(row.value("family", std::string()), to_text(f.family)) << f.id;
    EXPECT_EQ(row.value("capability", std::string()), domain::project::to_text(f.capability)) << f.id;
  }
}

TEST(Catalogue, FindsAnIdExactlyAndNothingElse) {
  for (const Format& f : formats()) {
    ASSERT_NE(find(f.id), nullptr) << f.id;
    EXPECT_EQ(find(f.id)->id, f.id);
  }
  for (const std::string_view text : {"", "yolo", "YOLO_detection", "yolo-detection", "yolo_detection ", "coco"})
    EXPECT_EQ(find(text), nullptr) << text;
}

// What the rest of the system relies on: the YOLO rows read label lines and the COCO rows do not,
// and every format but pose leaves out what it cannot write with a warning.
TEST(Catalogue, RowsAgreeWithTheirFamily) {
  for (const Format& f : formats()) {
    EXPECT_EQ(f.dialect.has_value(), f.family == Family::Yolo) << f.id;
    EXPECT_EQ(f.skips.has_value(), f.capability != domain::Capability::Keypoints) << f.id;
    EXPECT_TRUE(f.id.starts_with(to_text(f.family))) << f.id;
    EXPECT_NE(f.import_dataset, nullptr) << f.id;
    EXPECT_NE(f.export_dataset, nullptr) << f.id;
  }
}

}  // namespace
}  // namespace kestrova::formats::catalogue
