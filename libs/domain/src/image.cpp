/*
 * Gives image statuses, splits and QC tags their text forms, cleans up tag lists, creates image
 * records and converts them to and from JSON. QcTag::normalized uses QcTag::key to find
 * duplicates, after mending and trimming custom labels. The tag codec at the end maps between a
 * tag and a variant of forms, and relies on the forms and kinds being in the same order.
 */
#include "kestrova/domain/image.hpp"

#include <unordered_set>

#include "kestrova/platform/json.hpp"
#include "kestrova/platform/utf8.hpp"

namespace kestrova::domain::image {
namespace {

namespace json = platform::json;

constexpr std::string_view kOtherKeyPrefix = "other:";

}  // namespace

std::string_view to_text(WorkflowStatus status) { return json::enum_text(status); }
std::string_view to_text(DatasetSplit split) { return json::enum_text(split); }
std::string_view to_text(QcTag::Kind kind) { return json::enum_text(kind); }

std::optional<WorkflowStatus> workflow_status_from_text(std::string_view text) {
  return json::enum_from_text<WorkflowStatus>(text);
}
std::optional<DatasetSplit> dataset_split_from_text(std::string_view text) {
  return json::enum_from_text<DatasetSplit>(text);
}

std::string_view display_name(WorkflowStatus status) {
  switch (status) {
    case WorkflowStatus::Unreviewed: return "Unreviewed";
    case WorkflowStatus::InReview: return "InReview";
    case WorkflowStatus::Approved: return "Approved";
    case WorkflowStatus::NeedsChanges: return "NeedsChanges";
    case WorkflowStatus::Skipped: return "Skipped";
    case WorkflowStatus::Conflict: return "Conflict";
  }
  // Reached only with a value outside the enumeration, which gives an empty name. The switch has
  // no default, so compilers can warn when a new status lacks a case.
  return {};
}

std::string_view display_name(DatasetSplit split) {
  switch (split) {
    case DatasetSplit::Train: return "Train";
    case DatasetSplit::Validation: return "Validation";
    case DatasetSplit::Test: return "Test";
    case DatasetSplit::Unassigned: return "Unassigned";
  }
  return {};
}

// The prefix keeps a custom label that is spelled like a built-in kind's text apart from that
// kind, so both can stay in one list.
std::string QcTag::key() const {
  if (kind_ != Kind::Other) return std::string(to_text(kind_));
  std::string key;
  key.reserve(kOtherKeyPrefix.size() + label_.size());
  key.append(kOtherKeyPrefix).append(label_);
  return key;
}

// Keeps the first of equal tags and the order of the rest. Custom labels are compared after
// trimming and with case respected: Other " dust ", Blurry, Other "dust" becomes Other "dust",
// Blurry. One bad label fails the whole list.
std::expected<std::vector<QcTag>, DomainError> QcTag::normalized(std::vector<QcTag> tags) {
  std::vector<QcTag> result;
  result.reserve(tags.size());
  std::unordered_set<std::string> seen;
  for (QcTag& tag : tags) {
    if (tag.kind_ == Kind::Other) {
      // Labels normally come from JSON text and are valid UTF-8; anything else is mended first so
      // trimming never reads past a cut-off sequence.
      if (!platform::utf8::is_valid(tag.label_)) tag.label_ = platform::utf8::lossy(tag.label_);
      std::string_view trimmed = platform::utf8::trim(tag.label_);
      // The limit counts code points, not bytes, and applies after trimming. A label of nothing
      // but blanks is refused with the same error as one that is too long.
      if (trimmed.empty() || platform::utf8::count_code_points(trimmed) > kMaxLabelChars)
        return std::unexpected(DomainError::QcTagNameTooLong{kMaxLabelChars});
      // `trimmed` points into the label being replaced, so a separate string is built first and
      // then assigned.
      tag.label_ = std::string(trimmed);
    }
    // The key is built from the tag before the tag is moved into the result.
    if (seen.insert(tag.key()).second) result.push_back(std::move(tag));
  }
  return result;
}

// A zero width or height is refused before an id is generated. Each successful call yields a new
// id, even for the same path; fields not set here keep their defaults.
std::expected<ImageRecord, DomainError> ImageRecord::make(std::string relative_path, std::uint32_t width,
                                                          std::uint32_t height) {
  if (width == 0 || height == 0) return std::unexpected(DomainError::InvalidDimensions{width, height});
  ImageRecord record;
  record.id = ImageId::generate();
  record.relative_path = std::move(relative_path);
  record.width = width;
  record.height = height;
  return record;
}

// Judges the text alone, without looking at the disk, and takes both '/' and '\' as separators on
// every platform. Absolute paths, drive forms such as "C:x" and any ".." component count as
// escaping, so "a/../b" does too, although it would end up inside. "a..b/c" does not, and neither
// does an empty path.
bool path_escapes_root(std::string_view path) {
  if (path.empty()) return false;
  if (path[0] == '/' || path[0] == '\\') return true;
  if (path.size() > 1 && path[1] == ':') return true;
  std::size_t start = 0;
  // With `<=` an empty piece after a trailing separator is still looked at; the step after the
  // last piece moves start past the size and ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace kestrova::domain::image

namespace kestrova::domain::image {

std::string to_json(const ImageRecord& record) { return platform::json::to_compact(record); }

void append_json(std::string& out, const ImageRecord& record) { platform::json::append_compact(out, record); }

std::expected<ImageRecord, platform::json::Error> read_json(std::string_view text) {
  return platform::json::from_text<ImageRecord>(text);
}

}  // namespace kestrova::domain::image

namespace kestrova::platform::json {

// decode casts a form's index straight to a kind. Only the place of Other is checked here, so the
// remaining forms must be kept in step with the kinds by hand.
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(domain::image::QcTag::Kind::Other),
                                                        Codec<domain::image::QcTag>::Proxy>,
                             domain::image::qc_form::Other>,
              "tag forms follow the order of the kinds");

std::expected<domain::image::QcTag, std::string> Codec<domain::image::QcTag>::decode(Proxy&& form) {
  using domain::image::QcTag;
  // Other is taken apart from the rest because it is the one form that carries a label; for the
  // others the index says everything.
  if (auto* other = std::get_if<domain::image::qc_form::Other>(&form)) return QcTag::other(std::move(other->label));
  return QcTag(static_cast<QcTag::Kind>(form.index()));
}

Codec<domain::image::QcTag>::Proxy Codec<domain::image::QcTag>::encode(const domain::image::QcTag& tag) {
  using Kind = domain::image::QcTag::Kind;
  namespace form = domain::image::qc_form;
  switch (tag.kind()) {
    case Kind::Blurry: return form::Blurry{};
    case Kind::MissingAnnotation: return form::MissingAnnotation{};
    case Kind::WrongClass: return form::WrongClass{};
    case Kind::BadPolygon: return form::BadPolygon{};
    case Kind::Duplicate: return form::Duplicate{};
    case Kind::ClassAmbiguity: return form::ClassAmbiguity{};
    // Leaves the switch for the return below, which adds the label.
    case Kind::Other: break;
  }
  return form::Other{tag.label()};
}

}  // namespace kestrova::platform::json
