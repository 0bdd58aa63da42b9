#pragma once
// Internal: whole-file reads on raw descriptors and the "is it there" probe every reader shares.

#include <expected>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "kestrova/project_store/error.hpp"

namespace kestrova::project_store::detail {

// The whole file's bytes.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path);

// The whole file as UTF-8 text; bytes that are not UTF-8 fail with "stream did not contain valid UTF-8".
std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path);

// Lease and presence records are a few hundred bytes; anything larger is not one.
inline constexpr std::size_t kSmallRecordLimit = 64 * 1024;

// A record other devices can write: read only from a regular file reached without following a
// link as its last step, never waiting on a pipe, and at most `limit` bytes when given. Anything
// else fails, as unreadable.
std::expected<std::string, IoError> read_record_file(const std::filesystem::path& path,
                                                     std::optional<std::size_t> limit);

enum class Presence { missing, regular_file, other };

// What `path` names, following links. Only a name that does not exist (or a parent that is not a
// folder) is `missing`; any other failure to look is an error, so that an unreachable share is
// never mistaken for an empty one.
std::expected<Presence, IoError> probe(const std::filesystem::path& path);

}  // namespace kestrova::project_store::detail
