/*
 * Builds the names of numbered archive parts and of unfinished archives purely from the path text,
 * without touching the disk. It also opens an existing file to learn whether that is an archive
 * holding the manifest entry.
 */
#include "kestrova/export/zip/parts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kestrova/export/zip/zip_writer.hpp"
#include "kestrova/platform/utf8.hpp"

namespace kestrova::export_zip {

std::filesystem::path part_archive_path(const std::filesystem::path& archive, std::uint64_t n) {
  std::string name = archive.filename().native();
  if (name.empty() || name == "." || name == ".." || !platform::utf8::is_valid(name)) name = "export.zip";
  std::string stem = name;
  // The suffix matches in any letter case, so "Data.ZIP" with n = 1 becomes "Data-part1.zip".
  if (stem.size() >= 4 && platform::utf8::equals_ignoring_ascii_case(std::string_view(stem).substr(stem.size() - 4), ".zip"))
    stem.resize(stem.size() - 4);
  const std::string part = stem + "-part" + std::to_string(n) + ".zip";
  const std::filesystem::path folder = archive.has_filename() ? archive.parent_path() : archive;
  return folder.empty() ? std::filesystem::path(part) : folder / part;
}

std::filesystem::path partial_path(const std::filesystem::path& final_path) {
  std::filesystem::path out = final_path;
  out.replace_extension(std::string(kPartialExtension));
  return out;
}

bool is_earlier_export_archive(const std::filesystem::path& path) {
  // O_NOFOLLOW makes a final symbolic link fail here, and O_NONBLOCK keeps a FIFO without a writer
  // from blocking the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st{};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const bool ours = regular && archive_has_entry(fd, kManifestEntry);
  ::close(fd);
  return ours;
}

}  // namespace kestrova::export_zip
