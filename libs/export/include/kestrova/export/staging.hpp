#pragma once
// The hidden staging folder an export is written into beside its output, and the sweep of
// staging folders left by exports that died. A staging folder holds the marker file
// ".kestrova-staging", locked (flock) by the job that owns it; the sweep removes only folders it
// can tell are ours and that nobody holds.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "kestrova/project_store/error.hpp"

namespace kestrova::export_ {

inline constexpr std::string_view kStagingInfix = ".staging-";

// ".{stem}.staging-{ULID}"; the stem "export" when empty.
std::string staging_folder_name(std::string_view stem);

// True when a name has the shape of a staging folder's: a leading ".", then ".staging-" after
// it, and a ULID text after its last occurrence.
bool is_staging_name(std::string_view name);

// The owner's hold on a staging folder: its marker, locked until released or dropped.
class StagingHold {
 public:
  StagingHold() = default;
  explicit StagingHold(int marker_fd) : fd_(marker_fd) {}
  StagingHold(StagingHold&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StagingHold& operator=(StagingHold&& other) noexcept;
  ~StagingHold();
  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

// Creates the folder (it must not exist yet) and its marker, which is locked before it gets its
// name: a sweep never finds it unheld.
std::expected<StagingHold, project_store::error::IoError> create_staging(const std::filesystem::path& staging);

// Removes the whole tree, links never followed, the marker last; failures are ignored.
void remove_staging(const std::filesystem::path& staging);

// Removes the marker of a folder that has become an output.
void remove_marker(const std::filesystem::path& folder);

// Removes every staging folder in `folder` that is ours and whose marker nobody holds, whatever
// its age: its export has ended, in this process or another. A marker not yet named counts only
// after a minute, since its creator locks it a moment after making it. Never fails.
void sweep_stale_staging(const std::filesystem::path& folder);

}  // namespace kestrova::export_
