#pragma once
// Whole-file replacement and whole-line appends: a reader or a crash sees the old content or
// the new one, never a mixture. None of these takes a lock; callers serialise writes to a file.

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/error.hpp"

namespace kestrova::project_store::atomic {

enum class Durability : bool { none = false, durable = true };

// Writes `contents` to ".{name}.{ULID}.tmp" beside `target` (creating missing parent folders),
// syncs it when durable, renames it over `target` and then syncs the folder. On failure the
// target keeps its old content and the temporary file may stay behind.
std::expected<void, AtomicWriteError> write_replacing(const std::filesystem::path& target, std::string_view contents,
                                                      Durability durability);

// As write_replacing, asking `still_wanted` once the temporary file is complete, just before the
// rename: false removes the temporary file, leaves the target alone and answers false.
std::expected<bool, AtomicWriteError> write_replacing_unless(const std::filesystem::path& target,
                                                            std::string_view contents, Durability durability,
                                                            const std::function<bool()>& still_wanted);

// As write_replacing, the contents being `parts` one after another: a large text made in parts
// is written without first being joined into one.
std::expected<void, AtomicWriteError> write_replacing_parts(const std::filesystem::path& target,
                                                            std::span<const std::string_view> parts,
                                                            Durability durability);

// Pretty-printed JSON of `value`, replaced durably.
template <class T>
std::expected<void, AtomicWriteError> write_atomic_json(const std::filesystem::path& target, const T& value) {
  return write_replacing(target, platform::json::to_pretty(value), Durability::durable);
}

// Appends `record` and a line feed in one write, first closing a last line that an earlier crash
// cut short, then syncs the file's data. `record` holds no line feed of its own.
std::expected<void, AtomicWriteError> append_jsonl_line(const std::filesystem::path& log, std::string_view record);

// Creates `folder` and every missing ancestor (0777 before the process mask); an existing folder
// is no error. On failure the error of the first folder that could not be made.
std::expected<void, IoError> create_dir_all(const std::filesystem::path& folder);

}  // namespace kestrova::project_store::atomic
