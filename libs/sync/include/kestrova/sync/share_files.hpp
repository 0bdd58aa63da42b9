#pragma once
// Looking at files a sync reads from the other side without trusting them: a link is never
// followed and a pipe never waited on, and each call is marked for the share deadline.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kestrova/platform/fd_io.hpp"
#include "kestrova/project_store/error.hpp"

namespace kestrova::sync {

enum class EntryKind { File, Folder, Other };  // Other: a link, a pipe, a device …

struct FolderEntry {
  std::string name;
  EntryKind kind = EntryKind::Other;
};

// The folder's entries in listing order; none when there is no folder there, or only a link to
// one. A failure part-way is an error: nothing of a half listing is given.
std::expected<std::optional<std::vector<FolderEntry>>, project_store::IoError> list_folder(
    const std::filesystem::path& folder);

// The file's status, without following a link; none when absent.
std::expected<std::optional<struct stat>, project_store::IoError> examine(const std::filesystem::path& path);

// A regular file, opened without following a link or blocking on a pipe, with its status.
struct OpenFile {
  platform::fd_io::UniqueFd fd;
  struct stat meta {};
};

// None for anything but a regular file, or one that can't be opened or examined.
std::optional<OpenFile> open_regular_file(const std::filesystem::path& path);

// Exactly the `meta.st_size` bytes the file held when it was opened, into `bytes`; false when
// fewer could be read.
bool read_exactly(const OpenFile& file, std::string& bytes);

}  // namespace kestrova::sync
