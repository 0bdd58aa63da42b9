// The stored findings of the last scan (.kestrova/reports/findings.json), which anyone who can
// write the project folder can change: the strict reader either refuses the bytes or gives
// findings that, written back, read the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kestrova/validator/scan/findings.hpp"
#include "support/scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace validation = kestrova::validator::scan;
  using kestrova::fuzz::fail;
  auto findings = validation::parse_stored_findings(kestrova::fuzz::as_text(data, size));
  if (!findings) return 0;
  const std::string text = validation::findings_file_text(*findings);
  auto again = validation::parse_stored_findings(text);
  if (!again || !(*again == *findings)) fail("the written findings read back as others", text);
  return 0;
}
