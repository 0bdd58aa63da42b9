// The application settings (app-settings.json) and a project's settings
// (.kestrova/project-settings.json), read from the same bytes. Reading never fails; what it
// gives must save and read back unchanged.
#include <cstddef>
#include <cstdint>

#include "kestrova/project_store/settings.hpp"
#include "support/scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ps = kestrova::project_store::settings;
  using kestrova::fuzz::fail;
  // Both halves view the same bytes; each writes them to a file of its own.
  const auto text = kestrova::fuzz::as_text(data, size);
  const auto& root = kestrova::fuzz::fresh_folder();

  const auto app_dir = root / "app";
  kestrova::fuzz::write_file(app_dir / std::string(ps::kAppSettingsFileName), text);
  // The result is a plain value, not one that may be missing, so every input goes on to the save
  // and the second read.
  const ps::AppSettings app = ps::read_or_default<ps::AppSettings>(app_dir / std::string(ps::kAppSettingsFileName));
  (void)app.validate();
  // Saving elsewhere matters: in the same folder, a save that did nothing would leave the first
  // file in place and the comparison would pass.
  const auto app_copy = root / "app-copy";
  if (!ps::write_app_settings(app_copy, app)) fail("cannot write the application settings back");
  if (!(ps::read_or_default<ps::AppSettings>(app_copy / std::string(ps::kAppSettingsFileName)) == app))
    fail("the written application settings read back as others");

  const auto dataset = root / "dataset";
  kestrova::fuzz::write_file(ps::project_settings_path(dataset), text);
  const ps::ProjectSettings project = ps::load_project_settings(dataset);
  const auto dataset_copy = root / "dataset-copy";
  // Nothing has created the copy's folder yet, so the save has to do it or the run stops here.
  if (!ps::save_project_settings(dataset_copy, project)) fail("cannot write the project settings back");
  if (!(ps::load_project_settings(dataset_copy) == project)) fail("the written project settings read back as others");
  return 0;
}
