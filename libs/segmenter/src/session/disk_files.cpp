/*
 * Lists the regular files below a folder, at any depth, with their sizes and modification times.
 */
#include "kestrova/segmenter/session/disk_files.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace kestrova::segmenter::session {
namespace fs = std::filesystem;

// Appends to `out`; a folder that cannot be opened adds nothing.
void collect_disk_files(const fs::path& folder, std::vector<DiskFile>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path& path = it->path();
    struct stat info {};
    // lstat does not follow links, so a linked file or folder is left out.
    if (::lstat(path.c_str(), &info) != 0) continue;
    if (S_ISREG(info.st_mode)) {
      // Times before 1970 become 0.
      out.push_back({path, static_cast<std::uint64_t>(info.st_size), std::max<std::int64_t>(info.st_mtim.tv_sec, 0)});
    } else if (S_ISDIR(info.st_mode)) {
      collect_disk_files(path, out);
    }
  }
}

}  // namespace kestrova::segmenter::session
