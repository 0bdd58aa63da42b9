// The recogniser of an earlier export's archive over any file: it must answer, never read past
// the file or loop, and say yes only when the directory really names the manifest.
#include <cstddef>
#include <cstdint>

#include "kestrova/export/zip/parts.hpp"
#include "support/scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& root = kestrova::fuzz::fresh_folder();
  const auto file = root / "probe.zip";
  kestrova::fuzz::write_file(file, kestrova::fuzz::as_text(data, size));
  const bool ours = kestrova::export_zip::is_earlier_export_archive(file);
  if (ours && size < 22 + 46 + 20) kestrova::fuzz::fail("a file too small for a directory entry was recognised");
  return 0;
}
