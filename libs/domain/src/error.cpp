/*
 * Turns domain errors into message text and packs a code and a message into an envelope that can
 * be written as JSON. DomainError::to_string hands the stored alternative to Text, which picks the
 * wording by type.
 */
#include "kestrova/domain/error.hpp"

#include "kestrova/platform/json.hpp"
#include "kestrova/platform/ulid.hpp"

namespace kestrova::domain::error {
namespace {

// std::visit needs a call operator for every alternative of the error, so a new error kind does
// not compile until it has its wording here.
struct Text {
  std::string operator()(const DomainError::InvalidId& e) const {
    return fmt::format("invalid id: expected prefix '{}_', got '{}'", e.prefix, e.value);
  }
  std::string operator()(const DomainError::InvalidGeometry& e) const {
    return fmt::format("invalid geometry: {}", e.detail);
  }
  std::string operator()(const DomainError::InvalidDimensions& e) const {
    return fmt::format("image dimensions must be positive, got {}x{}", e.width, e.height);
  }
  std::string operator()(const DomainError::PolygonRingTooShort& e) const {
    return fmt::format("polygon ring must have at least 3 points, got {}", e.count);
  }
  std::string operator()(const DomainError::UnsupportedSchemaVersion& e) const {
    return fmt::format("unsupported schema version: expected {}, got {}", e.expected, e.found);
  }
  std::string operator()(const DomainError::QcTagNameTooLong& e) const {
    // QcTag::normalized reports an empty name with this error too, which is why the text asks for
    // a name as well as giving the limit.
    return fmt::format("a custom QC tag needs a name of at most {} characters", e.max);
  }
  std::string operator()(const DomainError::InvalidPoseSchema& e) const {
    return fmt::format("invalid pose schema: {}", e.detail);
  }
};

}  // namespace

std::string DomainError::to_string() const { return std::visit(Text{}, value_); }

// A fresh ULID is generated on each call, so two envelopes made from the same code and message
// still differ in their id.
ErrorEnvelope ErrorEnvelope::make(std::string code, std::string message) {
  return ErrorEnvelope{std::move(code), std::move(message), platform::Ulid::generate().to_string()};
}

std::string ErrorEnvelope::to_json_text() const { return platform::json::to_compact(*this); }

}  // namespace kestrova::domain::error
