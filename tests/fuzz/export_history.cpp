// The export history (.kestrova/exports.json): what reads must write back and read the same.
#include <cstddef>
#include <cstdint>

#include "kestrova/project_store/exports.hpp"
#include "support/scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ex = kestrova::project_store::exports;
  using kestrova::fuzz::fail;
  const auto& root = kestrova::fuzz::fresh_folder();
  const auto dataset = root / "dataset";
  kestrova::fuzz::write_file(ex::export_history_path(dataset), kestrova::fuzz::as_text(data, size));

  auto history = ex::read_export_history(dataset);
  // Bytes the reader refuses end the run without a failure; the checks below are only for a
  // history that was read.
  if (!history) return 0;
  const auto copy = root / "copy";
  if (!ex::write(copy, *history)) fail("cannot write the export history back");
  auto again = ex::read_export_history(copy);
  // The root was emptied at the start, so this read can only see what the write above left in the
  // copy.
  if (!again || !(*again == *history)) fail("the written export history reads back as another");
  return 0;
}
