#pragma once
// Files of a dataset opened by their path inside the dataset's folder, never through a link that
// leads out of it: a shared folder's files are written by other people, and a link there to a
// file of this computer must not bring that file into a copy, an export or a thumbnail.

#include <cerrno>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrova::platform::beneath {

// The errno of a path that leads out of its root.
inline constexpr int kLeadsOut = EXDEV;
inline constexpr std::string_view kLeadsOutMessage = "it is reached through a link that leads out of the dataset folder";

// Opens `relative`, a path inside the folder open as `root`, with `flags` (O_CLOEXEC added).
// Links are followed, at every step and at the last, only while they lead to a place inside
// root: a relative link, or an absolute one naming a place below root's own real path; ".."
// never climbs above root. -1 with errno on failure: kLeadsOut for a path that leads out (an
// absolute `relative` included), ELOOP past 40 links, else the failing call's own errno. With
// O_NOFOLLOW in `flags` a link as the last step is refused (ELOOP) even inside root. Meant for
// reading: `flags` must not create.
int open_at(int root, const std::filesystem::path& relative, int flags);

// open_at with the root opened by its path (the root's own links are the caller's and are
// followed).
int open(const std::filesystem::path& root, const std::filesystem::path& relative, int flags);

// The folder `relative` beneath `root`, opened (O_RDONLY | O_DIRECTORY) for files to be made,
// replaced or removed in it with the *at calls, so that no write follows a link out of root.
// With `create` each missing folder on the way is made (0777 before the process mask) in its
// parent, itself reached beneath root. Links on the way are followed as open_at follows them.
// -1 with errno on failure; `failed` (when given) is told the part of `relative` that failed:
// the link that leads out, or the folder that could not be made or opened.
int open_folder(int root, const std::filesystem::path& relative, bool create,
                std::filesystem::path* failed = nullptr);

// The same file's path for readers that take a path: root joined with the names met, every link
// replaced by where it leads, so the path holds no link that leads out. Whoever can change the
// folders in between may still swap one for a link before the reader opens it; readers that
// copy bytes out of the dataset open a descriptor instead.
std::expected<std::filesystem::path, int> resolve(const std::filesystem::path& root,
                                                  const std::filesystem::path& relative);

// What follows `root` in `path`, a path made by joining names onto root; `path` unchanged when
// it does not begin with root (an absolute one is then refused by open and resolve).
std::filesystem::path inside(const std::filesystem::path& root, const std::filesystem::path& path);

// The error's text in a message: kLeadsOutMessage for kLeadsOut, the system's text otherwise.
std::string error_text(int code);

}  // namespace kestrova::platform::beneath
