// The window shows rule titles from its own table; it must name every rule of the catalogue,
// with the same title, and nothing else.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "kestrova/platform/json.hpp"
#include "kestrova/testing/build_paths.hpp"
#include "kestrova/validator/catalogue.hpp"

namespace {

namespace json = kestrova::platform::json;

// Reads the table from the source tree and maps rule id to title. ASSERT macros cannot be used in
// a function that returns a value, so a missing or malformed table records a failure and gives an
// empty map, which then also fails the size check in the test.
std::map<std::string, std::string> interface_titles() {
  const std::string path = std::string(kestrova::test_support::source_dir()) + "/apps/desktop/ui/src/bridge/rule-titles.json";
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  EXPECT_TRUE(parsed.has_value()) << path;
  std::map<std::string, std::string> titles;
  if (!parsed || !parsed->is_array()) return titles;
  for (const auto& row : *parsed) {
    const auto id = row.value("id", std::string());
    EXPECT_FALSE(titles.contains(id)) << "listed twice: " << id;
    titles[id] = row.value("title", std::string());
  }
  return titles;
}

TEST(CatalogueTitles, InterfaceTableMatchesTheCatalogue) {
  const auto titles = interface_titles();
  // Equal sizes together with each catalogue id being found below leave no room for an extra id in
  // the table, so the loop need only run one way.
  EXPECT_EQ(titles.size(), kestrova::validator::RULE_CATALOGUE.size());
  for (const auto& rule : kestrova::validator::RULE_CATALOGUE) {
    const auto found = titles.find(std::string(rule.id));
    // Must be an ASSERT: the next line dereferences the iterator, which is not allowed at end().
    ASSERT_NE(found, titles.end()) << "missing from the interface: " << rule.id;
    EXPECT_EQ(found->second, rule.title) << rule.id;
  }
}

}  // namespace
