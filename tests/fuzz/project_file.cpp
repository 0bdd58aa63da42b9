// The project file (.kestrova/project.json) as a project's folder holds it: what opens must
// write back and open as the same project.
#include <cstddef>
#include <cstdint>

#include "kestrova/project_store/project.hpp"
#include "support/scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace project = kestrova::project_store::project;
  using kestrova::fuzz::fail;
  const auto& root = kestrova::fuzz::fresh_folder();
  const auto dataset = root / "dataset";
  kestrova::fuzz::write_file(project::project_file_path(dataset), kestrova::fuzz::as_text(data, size));

  auto opened = project::open_project(dataset);
  if (!opened || !*opened) return 0;
  const auto copy = root / "copy";
  if (auto written = project::write_project_file(copy, **opened); !written) fail("cannot write the project file back");
  auto again = project::open_project(copy);
  if (!again || !*again) fail("the written project file does not open", again ? "" : again.error().to_string());
  if (!(**again == **opened)) fail("the written project file opens as another project");
  return 0;
}
