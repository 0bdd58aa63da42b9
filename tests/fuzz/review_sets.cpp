// The review-set file (.kestrova/review-sets.json): what reads must validate or not, and write
// back to a file that reads the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/review_sets.hpp"
#include "support/scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rs = kestrova::project_store::review_sets;
  namespace json = kestrova::platform::json;
  using kestrova::fuzz::fail;
  const auto& root = kestrova::fuzz::fresh_folder();
  kestrova::fuzz::write_file(rs::review_sets_path(root), kestrova::fuzz::as_text(data, size));

  auto sets = rs::read_review_sets(root);
  if (!sets) return 0;
  (void)rs::validate(sets->sets);
  const std::string text = json::to_pretty(*sets);
  auto again = json::from_text<rs::ReviewSets>(text);
  if (!again || !(*again == *sets)) fail("the written review sets read back as others", text);
  return 0;
}
