/*
 * Builds findings step by step and writes them as JSON. Finding::of sets the rule id, message and
 * severity, and the steps that chain on the temporary each fill one more field and hand the object
 * on by move. Evidence keeps its JSON behind a shared pointer that stays empty for null, and both
 * weight and the Codec read it through accessors that hide this.
 */
#include "kestrova/validator/finding.hpp"

#include "kestrova/domain/annotation.hpp"
#include "kestrova/validator/catalogue.hpp"

namespace kestrova::validator {

std::string_view to_text(Severity severity) {
  switch (severity) {
    case Severity::Error: return "error";
    case Severity::Warning: return "warning";
    case Severity::Info: break;
  }
  return "info";
}

Evidence::Evidence(Value value) {
  if (!value.is_null()) value_ = std::make_shared<const Value>(std::move(value));
}

Evidence Evidence::shared(std::shared_ptr<const Value> value) {
  Evidence out;
  if (value && !value->is_null()) out.value_ = std::move(value);
  return out;
}

// The static null lets callers hold a reference even when nothing is stored.
const Evidence::Value& Evidence::value() const noexcept {
  static const Value null_value;
  return value_ ? *value_ : null_value;
}

// Null both for a missing key and for evidence that is no object; the pointer leads into the
// shared value and lives no longer than it.
const Evidence::Value* Evidence::member(std::string_view key) const {
  const Value& v = value();
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

Finding Finding::of(std::string_view rule_id, std::string message) {
  Finding f;
  f.rule_id = std::string(rule_id);
  f.severity = severity_of(rule_id);
  f.message = std::move(message);
  return f;
}

Finding Finding::advice(std::string_view text) && {
  recommendation = std::string(text);
  return std::move(*this);
}

Finding Finding::with_evidence(platform::json::Value value) && {
  // Only an object goes through sorted_keys; arrays and scalars are moved in as they are.
  evidence = value.is_object() ? domain::annotation::sorted_keys(value) : std::move(value);
  return std::move(*this);
}

Finding Finding::with_evidence(Evidence value) && {
  evidence = std::move(value);
  return std::move(*this);
}

Finding Finding::on_image(const domain::ImageId& id) && {
  image_id = id;
  return std::move(*this);
}

Finding Finding::on_annotation(const domain::AnnotationId& id) && {
  annotation_id = id;
  return std::move(*this);
}

// A finding counts as one unless its evidence has an unsigned "suppressed" number: 12 there makes
// it weigh 12, while text or a fraction falls back to 1.
std::uint64_t weight(const Finding& finding) {
  const auto* suppressed = finding.evidence.member("suppressed");
  if (suppressed && suppressed->is_number_unsigned()) return suppressed->get<std::uint64_t>();
  return 1;
}

}  // namespace kestrova::validator

namespace kestrova::platform::json {

void Codec<validator::Finding>::write(Writer& w, const validator::Finding& f) {
  w.begin_object();
  w.key("ruleId");
  w.string(f.rule_id);
  w.key("severity");
  w.string(validator::to_text(f.severity));
  // Absent ids, related ids and fix leave their key out, whereas evidence is written even when
  // null.
  if (f.image_id) {
    w.key("imageId");
    w.write(*f.image_id);
  }
  if (f.annotation_id) {
    w.key("annotationId");
    w.write(*f.annotation_id);
  }
  if (!f.related_annotation_ids.empty()) {
    w.key("relatedAnnotationIds");
    w.write(f.related_annotation_ids);
  }
  w.key("message");
  w.string(f.message);
  w.key("recommendation");
  w.string(f.recommendation);
  w.key("evidence");
  w.json(f.evidence.value());
  if (f.safe_fix) {
    w.key("safeFix");
    w.write(*f.safe_fix);
  }
  w.end_object();
}

}  // namespace kestrova::platform::json
