#pragma once
// Removing what a plan names, and only inside the plan's own folders: the parent of each path is
// resolved, checked against the resolved roots, and the entry is then removed through folder
// descriptors without following any link.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/storage/env.hpp"
#include "commands/storage/plans.hpp"

namespace kestrova::desktop::commands::storage {

inline constexpr std::string_view kOutsideStorage = "outside Kestrova storage";
inline constexpr std::string_view kTarget = "desktop::commands::storage";
inline constexpr std::string_view kEntryFailedWarning = "storage cleanup could not remove an entry";

// The bytes a path holds on disk, its final link not followed: a file's size, a folder's
// contents, 0 for anything else or a path that cannot be examined.
std::uint64_t measure_entry(const std::filesystem::path& path);

// Removes `path` when its parent lies inside one of `roots` (roots that are links or not folders
// permit nothing), answering the bytes it freed as measure_entry counts them, summed by the same
// walk that removes. A path that is already gone counts as removed, freeing nothing.
std::expected<std::uint64_t, std::string> remove_contained(const std::filesystem::path& path,
                                                           const std::vector<std::filesystem::path>& roots);

struct DeleteOutcome {
  std::uint64_t freed_bytes = 0;
  std::uint64_t removed = 0;
  std::uint64_t passed_over = 0;  // entries of a copy whose slot another claim holds
  std::uint64_t failures = 0;
  std::optional<std::string> first_failure;
};

// Every entry in plan order. An entry of a local copy first claims that copy's slot (once per
// copy; granted claims go into `claimed` and stay held by the caller).
DeleteOutcome delete_plan(const Plan& plan, state::SlotSet& slots, std::vector<SlotGuard>& claimed);

}  // namespace kestrova::desktop::commands::storage
