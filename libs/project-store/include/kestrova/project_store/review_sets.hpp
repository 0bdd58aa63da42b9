#pragma once
// The review-set file `.kestrova/review-sets.json`: named work packages of images, each image in
// at most one set. Several machines may write it, so every write names the revision it started
// from and is refused when the file has moved on.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/timestamp_json.hpp"
#include "kestrova/platform/json_record.hpp"
#include "kestrova/platform/time.hpp"
#include "kestrova/project_store/error.hpp"

namespace kestrova::project_store::review_sets {

inline constexpr std::string_view kFileName = "review-sets.json";
inline constexpr std::string_view kLogTarget = "kestrova_project_store::review_sets";
inline constexpr std::string_view kParseWarning = "review-sets.json could not be parsed; ignoring it";
inline constexpr std::string_view kNewerVersionWarning = "review-sets.json was written by a newer Kestrova; ignoring it";
inline constexpr std::uint32_t kSchemaVersion = 1;
// The file is refused above this size before it is read, and never written larger: a million
// images in sets take some 40 MiB, and a share's file can be of any size.
inline constexpr std::size_t kMaxFileBytes = std::size_t{64} << 20;

// Image to the set that holds it; an image in no set has no entry.
using MembershipMap = std::unordered_map<domain::ImageId, domain::ReviewSetId>;

struct ReviewSet {
  domain::ReviewSetId id;
  std::string name;
  std::optional<domain::UserId> assignee;
  std::optional<std::string> assignee_name;
  std::vector<domain::ImageId> image_ids;
  platform::time::Timestamp created_at{};
  domain::UserId created_by;

  friend bool operator==(const ReviewSet&, const ReviewSet&) = default;
};

struct ReviewSets {
  std::uint32_t schema_version = kSchemaVersion;
  std::uint64_t revision = 0;
  std::vector<ReviewSet> sets;

  // The value of a project without a usable file: version 1, revision 0, no sets.
  static ReviewSets empty() { return ReviewSets{}; }

  // The last set listing an image wins (only a file that fails `validate` lists one twice).
  MembershipMap membership() const;

  friend bool operator==(const ReviewSets&, const ReviewSets&) = default;
};

class ReviewSetError {
 public:
  struct Store {
    ProjectStoreError source;
    friend bool operator==(const Store&, const Store&) = default;
  };
  struct StaleRevision {
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
    friend bool operator==(const StaleRevision&, const StaleRevision&) = default;
  };
  struct EmptyName {
    friend bool operator==(const EmptyName&, const EmptyName&) = default;
  };
  struct DuplicateName {
    std::string name;
    friend bool operator==(const DuplicateName&, const DuplicateName&) = default;
  };
  struct OverlappingImage {
    friend bool operator==(const OverlappingImage&, const OverlappingImage&) = default;
  };
  struct NotFound {
    domain::ReviewSetId id;
    friend bool operator==(const NotFound&, const NotFound&) = default;
  };

  using Variant = std::variant<Store, StaleRevision, EmptyName, DuplicateName, OverlappingImage, NotFound>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  ReviewSetError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit from each variant

  const Variant& variant() const noexcept { return value_; }
  template <class V>
  bool is() const noexcept { return std::holds_alternative<V>(value_); }
  template <class V>
  const V* get_if() const noexcept { return std::get_if<V>(&value_); }

  // The message shown to the user.
  std::string to_string() const;
  // The command code: "reviewSets.write_failed", "reviewSets.stale_revision", ...
  std::string_view code() const;

  friend bool operator==(const ReviewSetError&, const ReviewSetError&) = default;

 private:
  Variant value_;
};

// `<root>/.kestrova/review-sets.json`.
std::filesystem::path review_sets_path(const std::filesystem::path& root);

// The file's sets. A missing file, an unparsable one and one of a newer version read as the
// empty value (the last two with a warning); a file that exists but cannot be read (larger than
// kMaxFileBytes among them) is an error, so that no caller mistakes it for a project without
// sets.
std::expected<ReviewSets, ProjectStoreError> read_review_sets(const std::filesystem::path& root);

// Non-blank names, unique after trimming and Unicode lower-casing, each image in one place.
std::expected<void, ReviewSetError> validate(const std::vector<ReviewSet>& sets);

// Replaces the file with `sets` as they are; refused above kMaxFileBytes.
std::expected<void, ProjectStoreError> write_file(const std::filesystem::path& root, const ReviewSets& sets);

// Validates, re-reads the file for its revision, refuses a stale `expected_revision`, and writes
// the sets as revision expected + 1. Returns the value as written.
std::expected<ReviewSets, ReviewSetError> write_review_sets(const std::filesystem::path& root,
                                                            std::vector<ReviewSet> sets,
                                                            std::uint64_t expected_revision);

// ---- operations on a working copy of the sets --------------------------------------------------

// Appends a new set holding `image_ids` (taken out of every other set first) and returns a copy.
std::expected<ReviewSet, ReviewSetError> create_custom_set(std::vector<ReviewSet>& sets, std::string_view name,
                                                           std::optional<domain::UserId> assignee,
                                                           std::optional<std::string> assignee_name,
                                                           std::vector<domain::ImageId> image_ids,
                                                           const domain::UserId& creator);

// Moves `image_ids` into the target set (out of every other set), keeping the target's order
// and appending the images it does not hold yet.
std::expected<void, ReviewSetError> add_images_to_set(std::vector<ReviewSet>& sets,
                                                      const domain::ReviewSetId& target,
                                                      const std::vector<domain::ImageId>& image_ids);

}  // namespace kestrova::project_store::review_sets

namespace kestrova::platform::json {

template <>
struct Record<project_store::review_sets::ReviewSet> {
  using T = project_store::review_sets::ReviewSet;
  static constexpr std::string_view name = "ReviewSet";
  static constexpr bool accept_array = true;
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("name", &T::name),
                                            optional_field("assignee", &T::assignee, Absent::omit),
                                            optional_field("assigneeName", &T::assignee_name, Absent::omit),
                                            field("imageIds", &T::image_ids),
                                            field("createdAt", &T::created_at),
                                            field("createdBy", &T::created_by)};
};

template <>
struct Record<project_store::review_sets::ReviewSets> {
  using T = project_store::review_sets::ReviewSets;
  static constexpr std::string_view name = "ReviewSets";
  static constexpr bool accept_array = true;
  static constexpr auto fields = std::tuple{field("schemaVersion", &T::schema_version),
                                            field("revision", &T::revision), field("sets", &T::sets)};
};

}  // namespace kestrova::platform::json
