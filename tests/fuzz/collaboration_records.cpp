// The records devices leave for each other beside a dataset: a lease, a presence record and a
// pending conflict, read from the same text. Whatever reads must write back (in the pretty form
// the files use) to text that reads as the same record and writes the same text again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/conflict_records.hpp"
#include "kestrova/project_store/conflicts.hpp"
#include "kestrova/project_store/leases.hpp"
#include "kestrova/project_store/presence.hpp"
#include "support/scratch.hpp"

namespace {

namespace json = kestrova::platform::json;
using kestrova::fuzz::fail;

template <class T>
void read_and_round_trip(std::string_view text) {
  auto value = json::from_text<T>(text);
  if (!value) return;
  const std::string once = json::to_pretty(*value);
  auto again = json::from_text<T>(once);
  if (!again) fail("written record does not read back", once + "\n" + again.error().text());
  if (!(*again == *value)) fail("written record reads back as another value", once);
  if (json::to_pretty(*again) != once) fail("writing the record is not stable", once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kestrova::fuzz::as_text(data, size);
  namespace store = kestrova::project_store;
  read_and_round_trip<store::leases::Lease>(text);
  read_and_round_trip<store::presence::PresenceRecord>(text);
  read_and_round_trip<store::conflicts::PendingConflict>(text);
  if (auto conflict = json::from_text<store::conflicts::PendingConflict>(text);
      conflict && store::conflicts::serialize(*conflict) != json::to_pretty(*conflict))
    fail("the conflict writer differs from the record writer");
  return 0;
}
