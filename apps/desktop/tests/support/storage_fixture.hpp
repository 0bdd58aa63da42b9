#pragma once
// Fixtures of the storage tests: an environment over a scratch folder, files of a given age,
// and local-copy records.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/storage/env.hpp"
#include "kestrova/project_store/mirror.hpp"
#include "project/temp_dir.hpp"

namespace kestrova::desktop::testing {

// Sets the path's own modification time (a final link is not followed) to `age` before `now`.
inline void set_age(const std::filesystem::path& path, platform::time::Timestamp now, std::chrono::nanoseconds age) {
  const auto at = now - age;
  const auto ns = at.time_since_epoch().count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1000000000);
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

inline void write_aged(const std::filesystem::path& path, std::string_view text, platform::time::Timestamp now,
                       std::chrono::nanoseconds age) {
  write_text(path, text);
  set_age(path, now, age);
}

inline commands::storage::Env env_over(const std::filesystem::path& root) {
  commands::storage::Env env;
  env.app_data_dir = root / "app";
  env.log_dir = root / "logs";
  env.temp_dir = root / "tmp";
  env.models_dir = root / "app/models";
  env.now = platform::time::now();
  return env;
}

// A copy's record under the default mirrors root of `app_data`; its dataset folder is made.
inline project_store::mirror::MirrorLink add_copy_record(const std::filesystem::path& app_data,
                                                         std::string remote_root = "/share/cats") {
  project_store::mirror::MirrorLink link;
  link.project_id = domain::ProjectId::generate();
  link.remote_root = std::move(remote_root);
  link.local_root =
      project_store::mirror::mirror_dataset_root(app_data / "mirrors", link.project_id).string();
  link.pull_state = project_store::mirror::PullState::Complete;
  (void)project_store::mirror::write_link(app_data, link);
  std::filesystem::create_directories(link.local_root);
  return link;
}

}  // namespace kestrova::desktop::testing
