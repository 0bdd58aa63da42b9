#pragma once
// What a shared folder holds, asked before a local copy is made of it (the preflight) and while
// a project from it is open (the liveness check). Neither ever fails or waits on a share that
// stopped answering: every problem becomes a state.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/platform/json_record.hpp"
#include "kestrova/project_store/mirror.hpp"

namespace kestrova::project_store::mirror {

inline constexpr std::string_view kRenameProbePrefix = ".kestrova-rename-probe.";
inline constexpr std::string_view kRenameProbeTempSuffix = ".tmp";
inline constexpr std::string_view kRenameProbeContent = "probe";
inline constexpr std::string_view kRenameProbeWarning = "atomic-rename probe failed on the remote root";
// At most this many image files are measured for the size estimate.
inline constexpr std::uint64_t kEstimateSamples = 24;

enum class RemoteState : std::uint8_t { Ready, NotInitialized, NeedsRepair, Unreachable };

struct RemotePreflight {
  std::string remote_root;
  RemoteState state = RemoteState::Unreachable;
  std::optional<domain::ProjectId> project_id;
  std::uint64_t image_count = 0;
  std::uint64_t estimated_bytes = 0;
  std::optional<bool> atomic_rename_ok;
  std::optional<MirrorLink> existing_mirror;
  // Not initialised because something other than a file stands where the project file belongs
  // (a folder, a pipe, a link out): the read's error, which names it. Not sent to the page.
  std::optional<std::string> project_file_error;
  friend bool operator==(const RemotePreflight&, const RemotePreflight&) = default;
};

struct RemoteLiveness {
  std::string remote_root;
  RemoteState state = RemoteState::Unreachable;
  std::optional<domain::ProjectId> project_id;
  std::uint64_t image_count = 0;
  std::optional<MirrorLink> existing_mirror;
  friend bool operator==(const RemoteLiveness&, const RemoteLiveness&) = default;
};

// The probe under the deadline, then the project, the corpus, a size estimate and the rename
// probe; each file-system call waits at most the deadline, and one that does not answer makes
// the answer unreachable.
RemotePreflight preflight(const std::filesystem::path& app_data_dir, const std::filesystem::path& remote_root,
                          std::chrono::nanoseconds deadline);

// The quick check: reachable, a project, which one, how many images, and this computer's copy
// of that project (whatever folder it came from).
RemoteLiveness liveness(const std::filesystem::path& app_data_dir, const std::string& remote_root,
                        std::chrono::nanoseconds deadline);

// n × (sum ÷ measured) over at most 24 records sampled every ⌈n ÷ 24⌉; 0 when none measured.
std::uint64_t estimate_image_bytes(const std::filesystem::path& remote_root, std::string_view images_path,
                                   std::span<const domain::ImageRecord> images);

// Writes, renames and reads back a probe file in R/.kestrova, then removes it: none when that
// folder is missing, false (with a warning) when a step fails.
std::optional<bool> probe_atomic_rename(const std::filesystem::path& remote_root);

}  // namespace kestrova::project_store::mirror

namespace kestrova::platform::json {

template <>
struct Enum<project_store::mirror::RemoteState> {
  using E = project_store::mirror::RemoteState;
  static constexpr EnumText<E> values[] = {{E::Ready, "ready"},
                                           {E::NotInitialized, "notInitialized"},
                                           {E::NeedsRepair, "needsRepair"},
                                           {E::Unreachable, "unreachable"}};
};

template <>
struct Record<project_store::mirror::RemotePreflight> {
  using P = project_store::mirror::RemotePreflight;
  static constexpr std::string_view name = "RemotePreflight";
  static constexpr auto fields =
      std::tuple{field("remoteRoot", &P::remote_root),
                 field("state", &P::state),
                 optional_field("projectId", &P::project_id, Absent::omit),
                 field("imageCount", &P::image_count),
                 field("estimatedBytes", &P::estimated_bytes),
                 optional_field("atomicRenameOk", &P::atomic_rename_ok, Absent::omit),
                 optional_field("existingMirror", &P::existing_mirror, Absent::omit)};
};

template <>
struct Record<project_store::mirror::RemoteLiveness> {
  using L = project_store::mirror::RemoteLiveness;
  static constexpr std::string_view name = "RemoteLiveness";
  static constexpr auto fields = std::tuple{field("remoteRoot", &L::remote_root), field("state", &L::state),
                                            optional_field("projectId", &L::project_id, Absent::omit),
                                            field("imageCount", &L::image_count),
                                            optional_field("existingMirror", &L::existing_mirror, Absent::omit)};
};

}  // namespace kestrova::platform::json
