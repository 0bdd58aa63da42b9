#pragma once
// Whole-file replacement and whole-line appends: a reader or a crash sees the old content or
// the new one, never a mixture. None of these takes a lock; callers serialise writes to a file.
//
// Inside a dataset's project folder (a path with a ".kestrova" part) every write, folder and
// removal is reached beneath the dataset folder that holds it, as the dataset's reads are: a
// shared folder is written by other people, and a link there that leads out of it fails the
// write, naming the link ("it is reached through a link that leads out of the dataset folder"),
// instead of taking it to a file of this computer.

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/error.hpp"

namespace kestrova::project_store::atomic {

enum class Durability : bool { none = false, durable = true };

// Writes `contents` to ".{name}.{ULID}.tmp" beside `target` (creating missing parent folders),
// syncs it when durable, renames it over `target` and then syncs the folder. On failure the
// target keeps its old content; the temporary file stays behind only when the rename failed.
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

// The next part of a text made or read as it is written; an empty part ends it.
using NextChunk = std::function<std::expected<std::string_view, IoError>()>;

// As write_replacing, the contents being the chunks `next` gives: a file copied in pieces is
// never held whole. A failure of `next` fails the write as a failed write of the temporary file.
std::expected<void, AtomicWriteError> write_replacing_from(const std::filesystem::path& target, const NextChunk& next,
                                                           Durability durability);

// Pretty-printed JSON of `value`, replaced durably.
template <class T>
std::expected<void, AtomicWriteError> write_atomic_json(const std::filesystem::path& target, const T& value) {
  return write_replacing(target, platform::json::to_pretty(value), Durability::durable);
}

// Whether a write failed because a link on its way leads out of the dataset folder.
bool leads_out(const AtomicWriteError& error);

// Creates `target` holding `contents` only when nothing has its name, not even a link: true, or
// false when something had. Written aside and synced first, then linked in, so that the name is
// never seen without its contents (on a share without hard links it is created, then written).
std::expected<bool, AtomicWriteError> create_exclusive(const std::filesystem::path& target, std::string_view contents);

// Removes the file `target` (a link is removed itself, never followed).
std::expected<void, IoError> remove_file(const std::filesystem::path& target);

// Renames `from` to `to`, a name in the same folder.
std::expected<void, IoError> rename_in_folder(const std::filesystem::path& from, const std::filesystem::path& to);

// Appends `record` and a line feed in one write, first closing a last line that an earlier crash
// cut short, then syncs the file's data. `record` holds no line feed of its own. Only a regular
// file is appended to: a pipe there fails at once.
std::expected<void, AtomicWriteError> append_jsonl_line(const std::filesystem::path& log, std::string_view record);

// The folder open (O_RDONLY | O_DIRECTORY) for files to be made, replaced or removed in it with
// the *at calls, reached as the writes here reach it; made when missing if `create`.
std::expected<platform::fd_io::UniqueFd, IoError> open_folder(const std::filesystem::path& folder, bool create);

// Creates `folder` and every missing ancestor (0777 before the process mask); an existing folder
// is no error. On failure the error of the first folder that could not be made.
std::expected<void, IoError> create_dir_all(const std::filesystem::path& folder);

}  // namespace kestrova::project_store::atomic
