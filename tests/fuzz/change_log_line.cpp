// The change log: the input as one line, and as a device's whole log file read from its end in
// chunks. An event that reads must write back to a line that reads as the same event.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kestrova/project_store/events.hpp"
#include "support/scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ev = kestrova::project_store::events;
  using kestrova::fuzz::fail;
  const auto text = kestrova::fuzz::as_text(data, size);
  const auto& root = kestrova::fuzz::fresh_folder();
  const auto log = root / ".kestrova" / std::string(ev::kChangesFolder) / "events-dev_01HZX3K7QW5V8M2N4P6R9T0ABC.jsonl";

  if (auto event = ev::parse_event_line(text, log)) {
    const std::string line = ev::event_line(*event);
    auto again = ev::parse_event_line(line, log);
    if (!again) fail("a written event line does not read back", line);
    if (ev::event_line(*again) != line) fail("writing an event line is not stable", line);
  }

  kestrova::fuzz::write_file(log, text);
  auto events = ev::read_recent_change_events(root, 50);
  if (events && events->size() > 50) fail("read more events than asked for");
  return 0;
}
