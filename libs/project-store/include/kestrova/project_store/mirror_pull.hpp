#pragma once
// What a download copies: every file of a shared project, as absolute source and destination
// paths in a fixed order, with the refusal of paths that would leave the local copy or collide
// on a case-insensitive disk. The error is shared by planning, copying and executing.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kestrova/project_store/error.hpp"
#include "kestrova/project_store/workspace.hpp"

namespace kestrova::project_store::mirror {

inline constexpr std::string_view kNoProjectAtRoot = "no project at this root";

struct PullItem {
  std::filesystem::path source;       // absolute, in the shared folder
  std::filesystem::path destination;  // absolute, in the local copy
  bool always_copy = false;           // project files below .kestrova: copied every time
  bool required = false;              // a missing source fails the download
  bool regular_source_only = false;   // a source that is a link or no regular file is refused
  std::filesystem::path source_root;  // when set, the source is opened beneath it: a link out is refused
  friend bool operator==(const PullItem&, const PullItem&) = default;
};

struct PullPlan {
  std::vector<PullItem> items;
  std::optional<workspace::GenerationManifest> manifest;  // published into the copy last
  std::uint64_t image_count = 0;
};

class PullError {
 public:
  struct CaseCollision {
    std::string first;
    std::string second;
  };
  struct UnsafePath {
    std::string path;
  };
  struct Cancelled {};
  struct Store {
    ProjectStoreError source;
  };
  struct Copy {
    std::filesystem::path path;
    IoError source;
  };
  using Variant = std::variant<CaseCollision, UnsafePath, Cancelled, Store, Copy>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  PullError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit from each variant

  const Variant& variant() const noexcept { return value_; }
  template <class V>
  bool is() const noexcept { return std::holds_alternative<V>(value_); }
  template <class V>
  const V* get_if() const noexcept { return std::get_if<V>(&value_); }

  std::string to_string() const;

 private:
  Variant value_;
};

// A path as Rust's debug form writes it: in double quotes, with backslash escapes.
std::string quoted_path(const std::filesystem::path& path);

// Reads the shared folder's project and corpus; creates nothing. Every item's source is to be
// read beneath `remote_root` (its `source_root`).
std::expected<PullPlan, PullError> plan_pull(const std::filesystem::path& remote_root,
                                             const std::filesystem::path& local_root);

// Appends the ".txt" label files under `remote_dir` (depth first, skipping links and dot names)
// as items to the same place under `local_dir`; `remote_dir` lies in the shared folder
// `remote_root`, and nothing reached through a link out of that is listed.
void collect_tree(const std::filesystem::path& remote_root, const std::filesystem::path& remote_dir,
                  const std::filesystem::path& local_dir, std::vector<PullItem>& items);

}  // namespace kestrova::project_store::mirror
