#pragma once
// One validation result: which rule found what, on which image and annotations, how bad it is,
// what to do about it and the facts behind it. The JSON record is the stored form.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrova/domain/ids.hpp"
#include "kestrova/platform/json.hpp"

namespace kestrova::validator {

// Ordered: info < warning < error.
enum class Severity : std::uint8_t { Info = 0, Warning = 1, Error = 2 };

std::string_view to_text(Severity severity);

struct RegenerateBoxFromPolygon {
  domain::AnnotationId annotation_id;
  friend bool operator==(const RegenerateBoxFromPolygon&, const RegenerateBoxFromPolygon&) = default;
};

// An automatic fix, tagged by kind; no rule attaches one yet.
using SafeFix = std::variant<RegenerateBoxFromPolygon>;

// A finding's evidence: a JSON value (usually an object), immutable once made, so that the many
// findings of one group can share one large value instead of copying it.
class Evidence {
 public:
  using Value = platform::json::Value;

  Evidence() = default;  // null
  Evidence(Value value);  // NOLINT: a JSON value converts implicitly
  static Evidence shared(std::shared_ptr<const Value> value);

  const Value& value() const noexcept;
  const Value& operator*() const noexcept { return value(); }
  const Value* operator->() const noexcept { return &value(); }
  operator const Value&() const noexcept { return value(); }  // NOLINT

  bool is_null() const noexcept { return value().is_null(); }
  bool is_object() const noexcept { return value().is_object(); }
  // The member `key` of an object; nullptr when absent or not an object.
  const Value* member(std::string_view key) const;

  friend bool operator==(const Evidence& a, const Evidence& b) { return a.value() == b.value(); }

 private:
  std::shared_ptr<const Value> value_;
};

struct Finding {
  std::string rule_id;
  Severity severity = Severity::Info;
  std::optional<domain::ImageId> image_id;
  std::optional<domain::AnnotationId> annotation_id;
  std::vector<domain::AnnotationId> related_annotation_ids;
  std::string message;
  std::string recommendation;
  Evidence evidence;
  std::optional<SafeFix> safe_fix;

  // A finding of `rule_id` with the catalogue's severity for it (info for an unknown id).
  static Finding of(std::string_view rule_id, std::string message);

  // Chainable: replace the recommendation; replace the evidence, an object's keys put in
  // ascending byte order.
  Finding advice(std::string_view text) &&;
  Finding with_evidence(platform::json::Value value) &&;
  Finding with_evidence(Evidence value) &&;  // taken as it is (already ordered)
  Finding on_image(const domain::ImageId& id) &&;
  Finding on_annotation(const domain::AnnotationId& id) &&;

  friend bool operator==(const Finding&, const Finding&) = default;
};

// A finding's weight in a summary count: a summary counts its "suppressed" number, any other 1.
std::uint64_t weight(const Finding& finding);

}  // namespace kestrova::validator

namespace kestrova::platform::json {

template <>
struct Enum<validator::Severity> {
  using S = validator::Severity;
  static constexpr EnumText<S> values[] = {{S::Info, "info"}, {S::Warning, "warning"}, {S::Error, "error"}};
};

template <>
struct Record<validator::RegenerateBoxFromPolygon> {
  using C = validator::RegenerateBoxFromPolygon;
  static constexpr std::string_view name = "RegenerateBoxFromPolygon";
  static constexpr bool accept_array = false;
  static constexpr auto fields = std::tuple{field("annotationId", &C::annotation_id)};
};

template <>
struct Tagged<validator::SafeFix> {
  static constexpr std::string_view name = "SafeFix";
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view tags[] = {"regenerateBoxFromPolygon"};
};

template <>
struct Codec<validator::Evidence> {
  using Proxy = Value;
  static std::expected<validator::Evidence, std::string> decode(Value&& value) {
    return validator::Evidence(std::move(value));
  }
  static const Value& encode(const validator::Evidence& evidence) { return evidence.value(); }
};

// Written by hand: an empty `relatedAnnotationIds` is left out, which the record cannot say.
template <>
struct Codec<validator::Finding> {
  static void write(Writer& w, const validator::Finding& finding);
};

// Read through the record.
template <>
struct Record<validator::Finding> {
  using C = validator::Finding;
  static constexpr std::string_view name = "Finding";
  static constexpr bool accept_array = false;
  static constexpr auto fields =
      std::tuple{field("ruleId", &C::rule_id),
                 field("severity", &C::severity),
                 optional_field("imageId", &C::image_id, Absent::omit),
                 optional_field("annotationId", &C::annotation_id, Absent::omit),
                 field("relatedAnnotationIds", &C::related_annotation_ids).with_default(),
                 field("message", &C::message),
                 field("recommendation", &C::recommendation),
                 field("evidence", &C::evidence).with_default(),
                 optional_field("safeFix", &C::safe_fix, Absent::omit)};
};

}  // namespace kestrova::platform::json
