/*
 * Stores a dataset's review sets as one JSON file under the dataset root and edits them in memory.
 * The editing functions change a caller's vector and touch no disk; write_review_sets then
 * validates that vector, compares revisions and saves it. A caller therefore reads first, keeps
 * the revision it saw, edits, and hands both back. The rules held across the sets are a non-blank
 * name, names distinct apart from letter case, and an image listed at most once.
 */
#include "kestrova/project_store/review_sets.hpp"

#include <cerrno>
#include <unordered_set>

#include <fmt/format.h>

#include "file_io.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/atomic.hpp"

namespace kestrova::project_store::review_sets {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace log = platform::log;

namespace {

constexpr std::string_view kProjectFolder = ".kestrova";

// Stops at UINT64_MAX, because wrapping to 0 would make a later revision look like an early one.
std::uint64_t saturating_increment(std::uint64_t v) { return v == UINT64_MAX ? v : v + 1; }

// ASCII letters folded, every other byte compared as it is.
bool ascii_case_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Removes the listed images from every set that `keep` does not exempt, keeping the order of
// the images that stay.
template <class Exempt>
void take_out(std::vector<ReviewSet>& sets, const std::vector<domain::ImageId>& images, Exempt&& exempt) {
  // Spares building the lookup and walking the sets when there is nothing to move.
  if (images.empty()) return;
  // Hashed once, so each set is filtered in a single pass instead of searching the list for every
  // image it holds.
  const std::unordered_set<domain::ImageId> moving(images.begin(), images.end());
  for (auto& set : sets) {
    if (exempt(set)) continue;
    std::erase_if(set.image_ids, [&](const domain::ImageId& id) { return moving.contains(id); });
  }
}

}  // namespace

// Turns the sets inside out, from image to set id. If an image were listed twice the later set
// would win, but validate refuses such sets before they are saved.
MembershipMap ReviewSets::membership() const {
  MembershipMap out;
  for (const auto& set : sets)
    for (const auto& image : set.image_ids) out.insert_or_assign(image, set.id);
  return out;
}

std::string ReviewSetError::to_string() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Store>) {
          return v.source.to_string();
        } else if constexpr (std::is_same_v<V, StaleRevision>) {
          return fmt::format(
              "the review sets changed on another machine while you were editing them (you started from revision "
              "{}, the file is now at {}); reload and split again",
              v.expected, v.actual);
        } else if constexpr (std::is_same_v<V, EmptyName>) {
          return "a review set needs a name";
        } else if constexpr (std::is_same_v<V, DuplicateName>) {
          return fmt::format("there is already a review set called \"{}\"", v.name);
        } else if constexpr (std::is_same_v<V, OverlappingImage>) {
          return "an image cannot be in two review sets at once";
        } else {
          // The last branch is checked at compile time, so a new alternative in the variant does
          // not build until it has its own message.
          static_assert(std::is_same_v<V, NotFound>);
          return fmt::format("review set {} not found", v.id.to_string());
        }
      },
      value_);
}

// The variant's index picks the code, so the table must follow the order of the alternatives in
// Variant. The assertion below catches a missing entry, not two swapped ones.
std::string_view ReviewSetError::code() const {
  static constexpr std::string_view kCodes[] = {"reviewSets.write_failed",   "reviewSets.stale_revision",
                                                "reviewSets.empty_name",     "reviewSets.duplicate_name",
                                                "reviewSets.overlapping_image", "reviewSets.not_found"};
  static_assert(std::size(kCodes) == std::variant_size_v<Variant>);
  return kCodes[value_.index()];
}

fs::path review_sets_path(const fs::path& root) { return root / kProjectFolder / kFileName; }

std::expected<ReviewSets, ProjectStoreError> read_review_sets(const fs::path& root) {
  const fs::path path = review_sets_path(root);
  // The read gets the same byte limit that write_file enforces, so a file saved here is not too
  // big to load again.
  auto text = project_store::detail::read_dataset_text(root, path, kMaxFileBytes);
  if (!text) {
    // Only a file that is not there means "no sets"; an unreadable one must not pass for empty,
    // or the next write would replace every set in it.
    if (text.error().code() == ENOENT) return ReviewSets::empty();
    return std::unexpected(ProjectStoreError::Read{path, std::move(text.error())});
  }
  auto parsed = json::from_text<ReviewSets>(*text);
  if (!parsed) {
    log::warn(kLogTarget, kParseWarning,
              {{"error", parsed.error().text()}, {"path", error::display_path(path)}});
    return ReviewSets::empty();
  }
  // Checked after parsing, since the version is itself a field of the file.
  if (parsed->schema_version > kSchemaVersion) {
    log::warn(kLogTarget, kNewerVersionWarning, {{"version", parsed->schema_version}});
    return ReviewSets::empty();
  }
  return std::move(*parsed);
}

// Reports the first broken rule in list order and changes nothing. Each set has its name checked
// before its images.
std::expected<void, ReviewSetError> validate(const std::vector<ReviewSet>& sets) {
  std::unordered_set<std::string> names;
  std::unordered_set<domain::ImageId> images;
  for (const auto& set : sets) {
    const std::string_view trimmed = platform::utf8::trim(set.name);
    if (trimmed.empty()) return std::unexpected(ReviewSetError::EmptyName{});
    // The key is trimmed and lowercased, so "Batch A" and " batch a " collide, while the error
    // carries the trimmed name with its own capitals.
    if (!names.insert(platform::utf8::to_lower(trimmed)).second)
      return std::unexpected(ReviewSetError::DuplicateName{std::string(trimmed)});
    for (const auto& image : set.image_ids)
      if (!images.insert(image).second) return std::unexpected(ReviewSetError::OverlappingImage{});
  }
  return {};
}

// Saves only if the file still has the revision the caller started from. With expected_revision 4
// and 4 on disk, the new file gets 5; with 6 on disk, nothing is written and StaleRevision carries
// 4 and 6. The returned value holds the new revision, which the caller needs for its next save.
std::expected<ReviewSets, ReviewSetError> write_review_sets(const fs::path& root, std::vector<ReviewSet> sets,
                                                            std::uint64_t expected_revision) {
  if (auto valid = validate(sets); !valid) return std::unexpected(std::move(valid.error()));
  auto current = read_review_sets(root);
  // A failed read ends the save, because without the stored revision there is nothing to compare
  // against.
  if (!current) return std::unexpected(ReviewSetError::Store{std::move(current.error())});
  if (current->revision != expected_revision)
    return std::unexpected(ReviewSetError::StaleRevision{expected_revision, current->revision});
  ReviewSets next;
  next.schema_version = kSchemaVersion;
  next.revision = saturating_increment(expected_revision);
  next.sets = std::move(sets);
  if (auto written = write_file(root, next); !written) return std::unexpected(ReviewSetError::Store{std::move(written.error())});
  return next;
}

// Writes what it is given, with no validation or revision check; write_review_sets does both
// before calling it.
std::expected<void, ProjectStoreError> write_file(const fs::path& root, const ReviewSets& sets) {
  const fs::path path = review_sets_path(root);
  const std::string text = json::to_pretty(sets);
  // Measured on the finished text and before the disk is touched, so an oversized result leaves
  // the existing file alone.
  if (text.size() > kMaxFileBytes) return std::unexpected(ProjectStoreError::TooLarge{path, kMaxFileBytes});
  if (auto written = atomic::write_replacing(path, text, atomic::Durability::durable); !written)
    return std::unexpected(ProjectStoreError(std::move(written.error())));
  return {};
}

// Adds a set and moves its images out of whichever sets held them. The change is in memory only,
// and the result is a copy of the entry appended to the vector.
std::expected<ReviewSet, ReviewSetError> create_custom_set(std::vector<ReviewSet>& sets, std::string_view name,
                                                           std::optional<domain::UserId> assignee,
                                                           std::optional<std::string> assignee_name,
                                                           std::vector<domain::ImageId> image_ids,
                                                           const domain::UserId& creator) {
  const std::string_view trimmed = platform::utf8::trim(name);
  if (trimmed.empty()) return std::unexpected(ReviewSetError::EmptyName{});
  // All name checks come before take_out, so a refused name leaves every set as it was.
  for (const auto& set : sets)
    if (ascii_case_equal(trimmed, set.name)) return std::unexpected(ReviewSetError::DuplicateName{std::string(name)});
  // No set is exempt, since the new one is not in the vector yet.
  take_out(sets, image_ids, [](const ReviewSet&) { return false; });
  ReviewSet created;
  created.id = domain::ReviewSetId::generate();
  created.name = std::string(trimmed);
  created.assignee = std::move(assignee);
  created.assignee_name = std::move(assignee_name);
  created.image_ids = std::move(image_ids);
  created.created_at = platform::time::now();
  created.created_by = creator;
  sets.push_back(created);
  return created;
}

// Moves images into an existing set. The target is exempt from the removal, so images it already
// holds keep their position.
std::expected<void, ReviewSetError> add_images_to_set(std::vector<ReviewSet>& sets, const domain::ReviewSetId& target,
                                                      const std::vector<domain::ImageId>& image_ids) {
  take_out(sets, image_ids, [&](const ReviewSet& set) { return set.id == target; });
  const auto it = std::find_if(sets.begin(), sets.end(), [&](const ReviewSet& s) { return s.id == target; });
  if (it == sets.end()) return std::unexpected(ReviewSetError::NotFound{target});
  // Tracks what the target holds and grows with each append, so repeats are dropped: a set with
  // [a] given [a, b, b] ends as [a, b].
  std::unordered_set<domain::ImageId> held(it->image_ids.begin(), it->image_ids.end());
  for (const auto& image : image_ids)
    if (held.insert(image).second) it->image_ids.push_back(image);
  return {};
}

}  // namespace kestrova::project_store::review_sets
