#pragma once
// The one error of the domain checks, and the error envelope of every command and job.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "kestrova/platform/json_record.hpp"

namespace kestrova::domain::error {

class DomainError {
 public:
  struct InvalidId {
    std::string value;   // the whole text offered, prefix included
    std::string prefix;  // the expected prefix, without its underscore
    friend bool operator==(const InvalidId&, const InvalidId&) = default;
  };
  struct InvalidGeometry {
    std::string detail;
    friend bool operator==(const InvalidGeometry&, const InvalidGeometry&) = default;
  };
  struct InvalidDimensions {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const InvalidDimensions&, const InvalidDimensions&) = default;
  };
  struct PolygonRingTooShort {
    std::uint64_t count = 0;
    friend bool operator==(const PolygonRingTooShort&, const PolygonRingTooShort&) = default;
  };
  struct UnsupportedSchemaVersion {
    std::uint32_t expected = 0;
    std::uint32_t found = 0;
    friend bool operator==(const UnsupportedSchemaVersion&, const UnsupportedSchemaVersion&) = default;
  };
  struct QcTagNameTooLong {
    std::uint64_t max = 0;
    friend bool operator==(const QcTagNameTooLong&, const QcTagNameTooLong&) = default;
  };
  struct InvalidPoseSchema {
    std::string detail;
    friend bool operator==(const InvalidPoseSchema&, const InvalidPoseSchema&) = default;
  };

  using Variant = std::variant<InvalidId, InvalidGeometry, InvalidDimensions, PolygonRingTooShort,
                               UnsupportedSchemaVersion, QcTagNameTooLong, InvalidPoseSchema>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> DomainError(V&& v)
      : value_(std::forward<V>(v)) {}  // NOLINT: implicit from each variant

  const Variant& variant() const noexcept { return value_; }
  template <class V>
  bool is() const noexcept {
    return std::holds_alternative<V>(value_);
  }
  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&value_);
  }

  // The user-facing text of the variant.
  std::string to_string() const;

  friend bool operator==(const DomainError&, const DomainError&) = default;

 private:
  Variant value_;
};

// A code ("area.reason"), a sentence for the user, and a correlation id new for every envelope.
struct ErrorEnvelope {
  std::string code;
  std::string message;
  std::string correlation_id;  // 26-character ULID text, no prefix

  static ErrorEnvelope make(std::string code, std::string message);

  // {"code":…,"message":…,"correlationId":…}, compact.
  std::string to_json_text() const;

  friend bool operator==(const ErrorEnvelope&, const ErrorEnvelope&) = default;
};

}  // namespace kestrova::domain::error

namespace kestrova::domain {
using error::DomainError;
using error::ErrorEnvelope;
}  // namespace kestrova::domain

namespace kestrova::platform::json {

template <>
struct Record<domain::error::ErrorEnvelope> {
  using T = domain::error::ErrorEnvelope;
  static constexpr std::string_view name = "ErrorEnvelope";
  static constexpr auto fields =
      std::tuple{field("code", &T::code), field("message", &T::message), field("correlationId", &T::correlation_id)};
};

}  // namespace kestrova::platform::json

template <>
struct fmt::formatter<kestrova::domain::error::DomainError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kestrova::domain::error::DomainError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
