// The strict JSON layer over the domain's records: an annotation, an image record, a geometry,
// a list of annotations, free-form JSON, and the generation's JSON Lines files. Whatever reads
// must write back to text that reads as the same record and writes the same text again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/geometry.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/workspace.hpp"
#include "support/scratch.hpp"

namespace {

namespace json = kestrova::platform::json;
namespace domain = kestrova::domain;
using kestrova::fuzz::fail;

// The value must come from a reader. Values are compared first and texts second, since each
// comparison can miss what the other sees.
template <class T>
void round_trip(const T& value) {
  const std::string once = json::to_compact(value);
  auto again = json::from_text<T>(once);
  // fail does not return, so the dereference below is reached only with a value.
  if (!again) fail("written text does not read back", once + "\n" + again.error().text());
  if (!(*again == value)) fail("written text reads back as another value", once);
  // Equal values may still write different text: -0.0 equals 0.0, for instance. Comparing the
  // texts catches that.
  const std::string twice = json::to_compact(*again);
  if (twice != once) fail("writing is not stable", once + "\n" + twice);
}

// Text that does not read as a T is no failure; the other readers still get their turn at it.
template <class T>
void read_and_round_trip(std::string_view text) {
  if (auto value = json::from_text<T>(text)) round_trip(*value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A view of the fuzzer's own buffer, with no copy and no terminating zero: readers must stop at
  // its size.
  const std::string_view text = kestrova::fuzz::as_text(data, size);

  if (auto annotation = domain::annotation::read_json(text)) {
    round_trip(*annotation);
    // Two ways to write one record must agree byte for byte, or files would depend on which one
    // wrote them.
    if (domain::annotation::to_json(*annotation) != json::to_compact(*annotation))
      fail("the annotation's own writer differs from the record writer");
  }
  if (auto image = domain::image::read_json(text)) {
    round_trip(*image);
    if (domain::image::to_json(*image) != json::to_compact(*image))
      fail("the image record's own writer differs from the record writer");
  }
  read_and_round_trip<domain::geometry::Geometry>(text);
  if (auto list = domain::annotation::read_json_list(text)) round_trip(*list);

  // Free-form values are compared through their text alone: the second writing must equal the
  // first.
  if (auto value = json::parse(text)) {
    const std::string once = json::to_compact(*value);
    auto again = json::parse(once);
    if (!again) fail("written free-form text does not parse", once + "\n" + again.error().text());
    if (json::to_compact(*again) != once) fail("writing free-form JSON is not stable", once);
  }

  namespace ws = kestrova::project_store::workspace;
  const std::string name = std::string(ws::kImagesFileName);
  (void)ws::read_jsonl_bytes<domain::ImageRecord>(name, text);
  (void)ws::read_jsonl_bytes<domain::Annotation>(std::string(ws::kAnnotationsFileName), text);
  return 0;
}
