#pragma once
// The export job's steps: stale staging folders beside the output swept, the export written into
// a fresh staging folder, then packed into archives or moved into place. A failed or cancelled
// export leaves no staging folder behind.

#include <expected>
#include <string_view>

#include "kestrova/domain/error.hpp"
#include "kestrova/export/config.hpp"
#include "kestrova/export/manifest.hpp"
#include "kestrova/export/writer.hpp"
#include "kestrova/platform/work.hpp"

namespace kestrova::export_ {

// `controls` stops the export and takes the writer's and the packer's counts; `reporter` hears
// each phase as it begins.
std::expected<ExportManifest, ErrorEnvelope> run_export(const ExportConfig& config, const ExportSnapshot& snapshot,
                                                        std::string_view app_version,
                                                        const platform::work::Controls& controls,
                                                        const ExportJobReporter& reporter);

}  // namespace kestrova::export_
