#pragma once
// Content digests of image files for a scan: one file streamed through a fixed buffer, or a list
// of files on a few short-lived threads that take the files one at a time.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrova/platform/work.hpp"

namespace kestrova::validator::scan {

inline constexpr std::size_t kHashBufferBytes = 8192;
inline constexpr std::size_t kMaxHashThreads = 4;
inline constexpr std::uint64_t kHashProgressEvery = 25;

// The lower-case hex SHA-256 of the bytes left to read from `fd`; none when a read fails.
std::optional<std::string> hash_descriptor(int fd);
// The same of a file opened by its path; none when it cannot be opened or read.
std::optional<std::string> hash_file(const std::filesystem::path& path);

// One entry per path, at the path's position; an empty entry for a file that could not be read.
using HashResults = std::vector<std::optional<std::string>>;
using HashFn = std::function<std::optional<std::string>(const std::filesystem::path&)>;
// The digest of an image file already open as `fd`; `path` names it.
using OpenFileHashFn = std::function<std::optional<std::string>(int fd, const std::filesystem::path& path)>;
inline std::optional<std::string> hash_open_file(int fd, const std::filesystem::path&) { return hash_descriptor(fd); }

// The hardware threads this process may run on (its CPU affinity); 1 when unknown.
std::size_t available_threads();
// min(available, files, 4), at least 1.
std::size_t hash_worker_count(std::size_t files, std::size_t available);

// What the work on one item gives: its digest, if any, and whether the calling thread hears of it.
struct ItemDone {
  std::optional<std::string> digest;
  bool report = false;
};

// The engine under hash_files and the scan's look-up: `work(i)` for every index below `count`,
// on `workers` threads (the calling one when 1) taking one index at a time, and `reported(i)` on
// the calling thread for each item whose work asked for it, its digest already in place. None
// when a cancel was seen (polled before each item on one thread, after each on several). A fault
// in a worker (or a worker that cannot start) or in `reported` is rethrown once every started
// worker has ended.
std::optional<HashResults> hash_items(std::size_t count, const platform::work::Controls& controls,
                                      const std::function<ItemDone(std::size_t)>& work,
                                      const std::function<void(std::size_t)>& reported, std::size_t workers);

// None when a cancel was seen (even when every file was hashed). Progress (the files finished,
// of all) every 25 files and at the end, on the calling thread. `hash` and `threads` are for
// tests.
std::optional<HashResults> hash_files(std::span<const std::filesystem::path> paths,
                                      const platform::work::Controls& controls, const HashFn& hash = hash_file,
                                      std::optional<std::size_t> threads = std::nullopt);

}  // namespace kestrova::validator::scan
