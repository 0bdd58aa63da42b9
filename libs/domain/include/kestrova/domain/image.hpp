#pragma once
// One image of the dataset: its place, size, split, review state and quality-control tags.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrova/domain/error.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/timestamp_json.hpp"
#include "kestrova/platform/json_error.hpp"
#include "kestrova/platform/json_record.hpp"
#include "kestrova/platform/time.hpp"

namespace kestrova::domain::image {

enum class WorkflowStatus : std::uint8_t { Unreviewed, InReview, Approved, NeedsChanges, Skipped, Conflict };

enum class DatasetSplit : std::uint8_t { Train, Validation, Test, Unassigned };

// JSON texts ("inReview", "validation"), which are also the index keys.
std::string_view to_text(WorkflowStatus status);
std::string_view to_text(DatasetSplit split);
std::optional<WorkflowStatus> workflow_status_from_text(std::string_view text);
std::optional<DatasetSplit> dataset_split_from_text(std::string_view text);
// Names shown to people ("InReview", "Validation").
std::string_view display_name(WorkflowStatus status);
std::string_view display_name(DatasetSplit split);

// A reviewer's quality-control tag. Six kinds carry nothing; Other carries a label.
class QcTag {
 public:
  enum class Kind : std::uint8_t {
    Blurry,
    MissingAnnotation,
    WrongClass,
    BadPolygon,
    Duplicate,
    ClassAmbiguity,
    Other
  };

  // The longest label `normalized` lets through, in code points.
  static constexpr std::size_t kMaxLabelChars = 64;

  QcTag() = default;
  QcTag(Kind kind) : kind_(kind) {}  // NOLINT: a payload-less kind converts implicitly
  static QcTag other(std::string label) { return QcTag(Kind::Other, std::move(label)); }

  Kind kind() const noexcept { return kind_; }
  // Empty for every kind but Other.
  const std::string& label() const noexcept { return label_; }

  // The identity of a tag: the kind's text, or "other:" and the label exactly as stored.
  std::string key() const;

  // Trims Other labels (Unicode White_Space), refuses an empty label or one over 64 code points
  // (QcTagNameTooLong), and keeps the first tag of each key, in input order.
  static std::expected<std::vector<QcTag>, DomainError> normalized(std::vector<QcTag> tags);

  friend bool operator==(const QcTag&, const QcTag&) = default;

 private:
  QcTag(Kind kind, std::string label) : kind_(kind), label_(std::move(label)) {}

  Kind kind_ = Kind::Blurry;
  std::string label_;
};

// The JSON "kind" text of a tag kind ("missingAnnotation", "other").
std::string_view to_text(QcTag::Kind kind);

struct ImageRecord {
  ImageId id;
  std::string relative_path;  // under the dataset root, "/"-separated; not checked here
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> content_hash;
  std::optional<std::string> perceptual_hash;
  DatasetSplit split = DatasetSplit::Unassigned;
  WorkflowStatus workflow_status = WorkflowStatus::Unreviewed;
  std::optional<platform::time::Timestamp> approved_at;  // present while approved
  std::vector<QcTag> qc_tags;
  std::uint64_t revision = 0;

  // A new record with a new id, unassigned and unreviewed; InvalidDimensions for a zero size.
  static std::expected<ImageRecord, DomainError> make(std::string relative_path, std::uint32_t width,
                                                      std::uint32_t height);

  friend bool operator==(const ImageRecord&, const ImageRecord&) = default;
};

// One line of compact JSON, keys in declaration order, no line feed.
std::string to_json(const ImageRecord& record);
void append_json(std::string& out, const ImageRecord& record);
// One record from a whole text (white space around it allowed); errors carry their place.
std::expected<ImageRecord, platform::json::Error> read_json(std::string_view text);

// The JSON form of a tag as the reader and writer see it: an object tagged by "kind".
namespace qc_form {
struct Blurry {
  friend bool operator==(const Blurry&, const Blurry&) = default;
};
struct MissingAnnotation {
  friend bool operator==(const MissingAnnotation&, const MissingAnnotation&) = default;
};
struct WrongClass {
  friend bool operator==(const WrongClass&, const WrongClass&) = default;
};
struct BadPolygon {
  friend bool operator==(const BadPolygon&, const BadPolygon&) = default;
};
struct Duplicate {
  friend bool operator==(const Duplicate&, const Duplicate&) = default;
};
struct ClassAmbiguity {
  friend bool operator==(const ClassAmbiguity&, const ClassAmbiguity&) = default;
};
struct Other {
  std::string label;
  friend bool operator==(const Other&, const Other&) = default;
};
// Alternatives in the order of QcTag::Kind.
using Form = std::variant<Blurry, MissingAnnotation, WrongClass, BadPolygon, Duplicate, ClassAmbiguity, Other>;
}  // namespace qc_form

// True when a stored relative path would leave the dataset root: a leading "/" or backslash, a
// drive letter and colon, or a ".." segment between "/" or backslash separators.
bool path_escapes_root(std::string_view relative_path);

// An image file as it was when its content hash was taken.
struct FileStamp {
  struct Time {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    friend bool operator==(const Time&, const Time&) = default;
  };
  std::uint64_t len = 0;
  std::optional<Time> modified;  // none when the file system gives no time
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

}  // namespace kestrova::domain::image

namespace kestrova::domain {
using image::DatasetSplit;
using image::ImageRecord;
using image::QcTag;
using image::WorkflowStatus;
}  // namespace kestrova::domain

namespace kestrova::platform::json {

template <>
struct Enum<domain::image::WorkflowStatus> {
  using E = domain::image::WorkflowStatus;
  static constexpr EnumText<E> values[] = {{E::Unreviewed, "unreviewed"}, {E::InReview, "inReview"},
                                           {E::Approved, "approved"},     {E::NeedsChanges, "needsChanges"},
                                           {E::Skipped, "skipped"},       {E::Conflict, "conflict"}};
};

template <>
struct Enum<domain::image::DatasetSplit> {
  using E = domain::image::DatasetSplit;
  static constexpr EnumText<E> values[] = {
      {E::Train, "train"}, {E::Validation, "validation"}, {E::Test, "test"}, {E::Unassigned, "unassigned"}};
};

template <>
struct Enum<domain::image::QcTag::Kind> {
  using E = domain::image::QcTag::Kind;
  static constexpr EnumText<E> values[] = {{E::Blurry, "blurry"},
                                           {E::MissingAnnotation, "missingAnnotation"},
                                           {E::WrongClass, "wrongClass"},
                                           {E::BadPolygon, "badPolygon"},
                                           {E::Duplicate, "duplicate"},
                                           {E::ClassAmbiguity, "classAmbiguity"},
                                           {E::Other, "other"}};
};

namespace qc_detail {
struct EmptyRecord {
  static constexpr auto fields = std::tuple{};
};
// The tag texts are the kind texts, in the same order.
constexpr auto kind_texts() {
  using Kind = domain::image::QcTag::Kind;
  std::array<std::string_view, std::size(Enum<Kind>::values)> texts{};
  for (std::size_t i = 0; i < texts.size(); ++i) texts[i] = Enum<Kind>::values[i].text;
  return texts;
}
}  // namespace qc_detail

template <>
struct Record<domain::image::qc_form::Blurry> : qc_detail::EmptyRecord {
  static constexpr std::string_view name = "Blurry";
};
template <>
struct Record<domain::image::qc_form::MissingAnnotation> : qc_detail::EmptyRecord {
  static constexpr std::string_view name = "MissingAnnotation";
};
template <>
struct Record<domain::image::qc_form::WrongClass> : qc_detail::EmptyRecord {
  static constexpr std::string_view name = "WrongClass";
};
template <>
struct Record<domain::image::qc_form::BadPolygon> : qc_detail::EmptyRecord {
  static constexpr std::string_view name = "BadPolygon";
};
template <>
struct Record<domain::image::qc_form::Duplicate> : qc_detail::EmptyRecord {
  static constexpr std::string_view name = "Duplicate";
};
template <>
struct Record<domain::image::qc_form::ClassAmbiguity> : qc_detail::EmptyRecord {
  static constexpr std::string_view name = "ClassAmbiguity";
};

template <>
struct Record<domain::image::qc_form::Other> {
  static constexpr std::string_view name = "Other";
  static constexpr auto fields = std::tuple{field("label", &domain::image::qc_form::Other::label)};
};

template <>
struct Tagged<domain::image::qc_form::Form> {
  static constexpr std::string_view name = "QcTag";
  static constexpr std::string_view tag = "kind";
  static constexpr auto tags = qc_detail::kind_texts();
};

template <>
struct Codec<domain::image::QcTag> {
  using Proxy = domain::image::qc_form::Form;
  static std::expected<domain::image::QcTag, std::string> decode(Proxy&& form);
  static Proxy encode(const domain::image::QcTag& tag);
};

template <>
struct Record<domain::image::ImageRecord> {
  using T = domain::image::ImageRecord;
  static constexpr std::string_view name = "ImageRecord";
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("relativePath", &T::relative_path),
                                            field("width", &T::width),
                                            field("height", &T::height),
                                            optional_field("contentHash", &T::content_hash, Absent::omit),
                                            optional_field("perceptualHash", &T::perceptual_hash, Absent::omit),
                                            field("split", &T::split),
                                            field("workflowStatus", &T::workflow_status),
                                            optional_field("approvedAt", &T::approved_at, Absent::omit),
                                            field("qcTags", &T::qc_tags).with_default(),
                                            field("revision", &T::revision)};
};

}  // namespace kestrova::platform::json
