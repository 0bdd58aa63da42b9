/*
 * Turns an export destination into a concrete output path, decides whether an export may write
 * there, and words file-system failures for people. resolve_destination judges the text of the
 * destination alone and touches no disk. check_destination starts from its result and then tests
 * the parent folder, a trial write, the position relative to the dataset and what already exists,
 * stopping at the first refusal. A refusal carries a code and a message; a passing check carries
 * only the overwrite flag.
 */
#include "kestrova/export/destination.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "kestrova/export/zip/parts.hpp"
#include "kestrova/platform/ulid.hpp"
#include "kestrova/platform/utf8.hpp"

namespace kestrova::export_ {
namespace {

namespace fs = std::filesystem;

ErrorEnvelope invalid_name(std::string message) { return ErrorEnvelope::make(std::string(kInvalidNameCode), std::move(message)); }

// Covers the control characters, NUL and DEL included, and the punctuation Windows forbids in
// names. Because NUL is refused here, resolve_destination has to look for it only in the parent
// folder.
bool refused_char(char32_t c) {
  if (c < 0x20) return true;
  if (c >= 0x7F && c <= 0x9F) return true;
  switch (c) {
    case '<': case '>': case ':': case '"': case '|': case '?': case '*': return true;
    default: return false;
  }
}

// Windows keeps these names for devices whatever their letter case, so "CON" matches as "con"
// does. The whole stem is compared: "com1" is refused, while "com10" and "console" pass.
bool reserved_device(std::string_view stem) {
  static constexpr std::string_view kNames[] = {"con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4",
                                                "com5", "com6", "com7", "com8", "com9", "lpt1", "lpt2", "lpt3",
                                                "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
  for (std::string_view n : kNames)
    if (platform::utf8::equals_ignoring_ascii_case(stem, n)) return true;
  return false;
}

std::expected<void, ErrorEnvelope> check_folder_name(std::string_view name) {
  if (platform::utf8::is_blank(name)) return std::unexpected(invalid_name("the folder name cannot be empty"));
  if (name == "." || name == "..") return std::unexpected(invalid_name("the folder name cannot be \".\" or \"..\""));
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return std::unexpected(invalid_name("the folder name cannot contain a path separator"));
  const std::string text = platform::utf8::lossy(name);
  // decode_at moves pos past the character it returns, which is why the loop header has no step of
  // its own.
  for (std::size_t pos = 0; pos < text.size();)
    if (refused_char(platform::utf8::decode_at(text, pos)))
      return std::unexpected(
          invalid_name("the folder name contains a character that is not allowed on some platforms: < > : \" | ? *"));
  // Windows strips trailing periods and spaces, so such a folder would end up under another name
  // there. back() needs at least one character, so the blank test must stay ahead of this line.
  if (name.back() == ' ' || name.back() == '.')
    return std::unexpected(invalid_name("the folder name cannot end with a period or a space"));
  // The stem ends at the first period, not the last, because a device name stays reserved with
  // extensions after it: "aux.v1.zip" gives "aux" and is refused. Without a period the whole name
  // is the stem.
  const std::string_view stem = name.substr(0, name.find('.'));
  if (reserved_device(stem))
    return std::unexpected(invalid_name(fmt::format("\"{}\" is a reserved name on Windows and cannot be used", stem)));
  return {};
}

DestinationCheck refuse(std::string code, std::string message) { return DestinationCheck{false, std::move(code), std::move(message), false}; }

// stat looks through symbolic links, so a link whose target is gone counts as absent.
bool exists_following_links(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Compares whole path components rather than characters, so "/data/settings" is not taken to lie
// under "/data/set". A path equal to the root counts as starting with it.
bool starts_with_components(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// fs::canonical needs a path that exists; when it fails, the caller gets the path back unresolved
// instead of an error.
fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  return ec ? path : out;
}

}  // namespace

std::string path_text(const fs::path& path) { return platform::utf8::lossy(path.native()); }

std::string file_stem_text(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name == "." || name == "..") return {};
  // Only the last extension goes: "set.tar.gz" becomes "set.tar". A name whose only period comes
  // first, such as ".hidden", is kept whole, since cutting there would leave nothing.
  const std::size_t dot = name.rfind('.');
  return platform::utf8::lossy(dot == std::string::npos || dot == 0 ? name : name.substr(0, dot));
}

std::expected<ResolvedDestination, ErrorEnvelope> resolve_destination(const ExportDestination& destination) {
  // No file-system call can name a path holding NUL: it would stop at it and find another file.
  const auto invalid_path = [] {
    return std::unexpected(ErrorEnvelope::make(std::string(kInvalidOutputCode), std::string(kInvalidDestinationPath)));
  };
  if (const auto* folder = std::get_if<FolderDestination>(&destination)) {
    if (auto ok = check_folder_name(folder->folder_name); !ok) return std::unexpected(std::move(ok.error()));
    if (folder->parent_dir.find('\0') != std::string::npos) return invalid_path();
    return ResolvedDestination{fs::path(folder->parent_dir) / folder->folder_name, false};
  }
  const auto& zip = std::get<ZipDestination>(destination);
  if (zip.archive_path.find('\0') != std::string::npos) return invalid_path();
  // An absent limit and a limit of 0 both pass; only a value from 1 up to just below
  // kMinPartSizeBytes is refused.
  if (zip.max_part_size_bytes && *zip.max_part_size_bytes != 0 && *zip.max_part_size_bytes < kMinPartSizeBytes)
    return std::unexpected(ErrorEnvelope::make(std::string(kInvalidPartSizeCode), std::string(kInvalidPartSizeMessage)));
  return ResolvedDestination{fs::path(zip.archive_path), true};
}

DestinationCheck blocked(std::string message) { return refuse(std::string(kOutputExistsCode), std::move(message)); }

DestinationCheck check_destination(const fs::path& dataset_root, const ExportDestination& destination) {
  auto resolved = resolve_destination(destination);
  if (!resolved) return refuse(std::move(resolved.error().code), std::move(resolved.error().message));
  const fs::path& output = resolved->output;
  // Turns away a bare name such as "out.zip", which has no parent folder to test, and "/", which
  // names nothing inside a folder.
  if (!output.has_relative_path() || !output.has_parent_path() || output.parent_path().empty())
    return refuse(std::string(kInvalidOutputCode), std::string(kInvalidDestinationPath));
  const fs::path parent = output.parent_path();
  std::error_code ec;
  if (!fs::is_directory(parent, ec))
    return refuse(std::string(kParentMissingCode), fmt::format("{} does not exist", path_text(parent)));
  // Creating a real file shows whether writing works, which permission bits alone cannot tell on
  // read-only volumes or under system privacy controls. The generated name together with O_EXCL
  // keeps the probe from opening a file that is already there.
  const fs::path probe = parent / (std::string(kWriteProbePrefix) + platform::Ulid::generate().to_string());
  const int fd = ::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) {
    const ErrorEnvelope e = friendly_io_error(path_text(parent), IoError::from_errno(errno));
    return refuse(e.code, e.message);
  }
  ::close(fd);
  ::unlink(probe.c_str());
  // The output itself may not exist yet, so the links are resolved on its parent and the folder
  // name is added afterwards. The dataset root is resolved in the same way; otherwise a link
  // leading into the dataset would hide that the output lands inside it.
  const fs::path canonical_parent = canonical_or_same(parent);
  const fs::path target = resolved->archive
                              ? canonical_parent
                              : canonical_parent / std::get<FolderDestination>(destination).folder_name;
  if (starts_with_components(target, canonical_or_same(dataset_root)))
    return refuse(std::string(kInsideRootCode), std::string(kInsideRootMessage));
  if (!resolved->archive) {
    // An existing folder blocks the export, while an existing archive below only sets the
    // overwrite flag. fmt::runtime puts off the check of the format string until the call, so its
    // placeholders must fit the single argument.
    if (exists_following_links(output)) return blocked(fmt::format(fmt::runtime(kOutputDirExists), path_text(output)));
    return DestinationCheck{true, std::nullopt, std::nullopt, false};
  }
  // An export split into parts may have left its first part rather than a file at the plain
  // archive path, so either one counts as something to overwrite.
  const bool overwrite = exists_following_links(output) || exists_following_links(export_zip::part_archive_path(output, 1));
  return DestinationCheck{true, std::nullopt, std::nullopt, overwrite};
}

// Picks the code and wording from the errno value and keeps the system's own text in the message
// for diagnosis. The path is whatever the caller wants shown; check_destination passes the parent
// folder, not its probe file.
ErrorEnvelope friendly_io_error(std::string_view path, const IoError& error) {
  const std::string text = error.text();
  switch (error.code()) {
    case ENOENT:
      return ErrorEnvelope::make("export.destination_not_found",
                                 fmt::format("{} no longer exists \u2014 it may have been moved, unmounted, or is a cloud "
                                            "placeholder that is not downloaded. ({})",
                                            path, text));
    case EPERM:
    case EACCES:
      return ErrorEnvelope::make(
          "export.permission_denied",
          fmt::format("Kestrova is not allowed to write to {}. On macOS, grant it access in System Settings \u203a "
                      "Privacy & Security \u203a Files and Folders, or choose a different folder. ({})",
                      path, text));
    case EEXIST: return ErrorEnvelope::make(std::string(kOutputExistsCode), fmt::format("{} already exists. ({})", path, text));
    case EROFS: return ErrorEnvelope::make("export.read_only_volume", fmt::format("{} is on a read-only volume. ({})", path, text));
    case EINVAL:
    case ENAMETOOLONG:
      return ErrorEnvelope::make(std::string(kInvalidNameCode),
                                 fmt::format("{} has a name the filesystem rejected. ({})", path, text));
    case ENOSPC: return ErrorEnvelope::make("export.storage_full", fmt::format("The drive is out of space. ({})", text));
    default: return ErrorEnvelope::make("export.write_failed", fmt::format("Could not write to {}: {}", path, text));
  }
}

}  // namespace kestrova::export_
