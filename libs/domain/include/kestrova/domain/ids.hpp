#pragma once
// Typed identifiers: a ULID with a fixed prefix per kind ("img_01H…"), and the plain class number.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "kestrova/domain/error.hpp"
#include "kestrova/platform/json_record.hpp"
#include "kestrova/platform/ulid.hpp"

namespace kestrova::domain::ids {

// Checks "{prefix}_" and the 26 ULID digits; fails with InvalidId naming `prefix`.
std::expected<platform::Ulid, DomainError> parse_prefixed(std::string_view text, std::string_view prefix);

template <class Kind>
class Id {
 public:
  static constexpr std::string_view kPrefix = Kind::kPrefix;
  // prefix, "_", 26 digits
  static constexpr std::size_t kTextLength = kPrefix.size() + 1 + platform::Ulid::kTextLength;

  constexpr Id() = default;
  constexpr explicit Id(platform::Ulid value) : value_(value) {}

  // Above every id made before in this process, of any kind: what is made in order sorts in order.
  static Id generate() { return Id(platform::Ulid::generate_increasing()); }

  static std::expected<Id, DomainError> parse(std::string_view text) {
    auto value = parse_prefixed(text, kPrefix);
    if (!value) return std::unexpected(std::move(value.error()));
    return Id(*value);
  }

  std::string to_string() const {
    std::string out(kTextLength, '_');
    out.replace(0, kPrefix.size(), kPrefix);
    value_.write_to(out.data() + kPrefix.size() + 1);
    return out;
  }

  constexpr const platform::Ulid& ulid() const { return value_; }

  friend constexpr auto operator<=>(const Id&, const Id&) = default;

 private:
  platform::Ulid value_;
};

struct ImageKind {
  static constexpr std::string_view kPrefix = "img";
};
struct AnnotationKind {
  static constexpr std::string_view kPrefix = "ann";
};
struct UserKind {
  static constexpr std::string_view kPrefix = "usr";
};
struct DeviceKind {
  static constexpr std::string_view kPrefix = "dev";
};
struct ProjectKind {
  static constexpr std::string_view kPrefix = "prj";
};
struct ReviewSetKind {
  static constexpr std::string_view kPrefix = "rset";
};
struct EventKind {
  static constexpr std::string_view kPrefix = "evt";
};

using ImageId = Id<ImageKind>;
using AnnotationId = Id<AnnotationKind>;
using UserId = Id<UserKind>;
using DeviceId = Id<DeviceKind>;
using ProjectId = Id<ProjectKind>;
using ReviewSetId = Id<ReviewSetKind>;
using EventId = Id<EventKind>;

// A class number of the project's class list; in JSON a plain integer.
using ClassId = std::uint32_t;

}  // namespace kestrova::domain::ids

namespace kestrova::domain {
using ids::AnnotationId;
using ids::ClassId;
using ids::DeviceId;
using ids::EventId;
using ids::ImageId;
using ids::ProjectId;
using ids::ReviewSetId;
using ids::UserId;
}  // namespace kestrova::domain

template <class Kind>
struct std::hash<kestrova::domain::ids::Id<Kind>> {
  std::size_t operator()(const kestrova::domain::ids::Id<Kind>& id) const noexcept {
    return std::hash<kestrova::platform::Ulid>{}(id.ulid());
  }
};

template <class Kind>
struct fmt::formatter<kestrova::domain::ids::Id<Kind>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kestrova::domain::ids::Id<Kind>& id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};

namespace kestrova::platform::json {

// In JSON an id is its text form; a malformed one fails with the InvalidId text.
template <class Kind>
struct Codec<domain::ids::Id<Kind>> {
  using Proxy = std::string_view;
  static std::expected<domain::ids::Id<Kind>, std::string> decode(std::string_view text) {
    auto id = domain::ids::Id<Kind>::parse(text);
    if (!id) return std::unexpected(id.error().to_string());
    return *id;
  }
  static std::string encode(const domain::ids::Id<Kind>& id) { return id.to_string(); }
};

}  // namespace kestrova::platform::json
