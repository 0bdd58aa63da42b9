#pragma once
// Every regular file below a folder with its size and age: the listing both disk caches prune by.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace kestrova::segmenter::session {

struct DiskFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // whole seconds since the epoch, 0 when unknown or before it
};

// Depth first, without following links; unreadable entries are skipped and a folder that cannot
// be listed adds nothing.
void collect_disk_files(const std::filesystem::path& folder, std::vector<DiskFile>& out);

}  // namespace kestrova::segmenter::session
