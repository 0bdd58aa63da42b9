#pragma once
// Which images of the local index a list, count or range covers, in which order, and where a
// page continues: scopes become SQL conditions with bound values, orders their ORDER BY text and
// keyset predicate, and cursors an opaque base64url text. Everything here is pure.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/platform/time.hpp"

namespace kestrova::project_store::index {

// A value bound to one "?" of a statement.
using SqlValue = std::variant<std::int64_t, std::string>;

// The text under which a status or a split is stored in the index: its JSON string.
std::string_view enum_key(domain::WorkflowStatus status);
std::string_view enum_key(domain::DatasetSplit split);

// The stored approval time: epoch milliseconds raised to at least 1, or 0 without a time.
std::int64_t approved_at_millis(const std::optional<platform::time::Timestamp>& approved_at);

// A condition on an image's quality-control tags, tagged by "kind".
struct QcFilter {
  struct Any {
    friend bool operator==(const Any&, const Any&) = default;
  };
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  struct Tags {
    std::vector<std::string> tags;  // tag keys as stored ("blurry", "other:{label}")
    friend bool operator==(const Tags&, const Tags&) = default;
  };
  std::variant<Any, None, Tags> value;

  static constexpr std::string_view kKindKey = "kind";
  static constexpr std::string_view kKinds[] = {"any", "none", "tags"};
  static constexpr std::string_view kTagsKey = "tags";

  friend bool operator==(const QcFilter&, const QcFilter&) = default;
};

// One of the two list orders, read from and written as "path" / "approvedDesc".
class ImageOrder {
 public:
  enum Kind : std::uint8_t { Path, ApprovedDesc };
  static constexpr std::string_view kNames[] = {"path", "approvedDesc"};

  constexpr ImageOrder(Kind kind = Path) : kind_(kind) {}  // NOLINT: Kind converts implicitly
  constexpr Kind kind() const { return kind_; }
  constexpr std::string_view text() const { return kNames[kind_]; }

  // "relative_path, id" or "approved_at DESC, relative_path, id".
  std::string_view order_by() const;
  // The condition that keeps only images after a position, with one "?" per value of
  // position_params. It leads with the bound the order's index can seek to, so a page deep
  // in the list is a range scan.
  std::string_view keyset_predicate() const;
  std::vector<SqlValue> position_params(std::int64_t approved_at, std::string_view relative_path,
                                        std::string_view image_id) const;

  friend constexpr bool operator==(ImageOrder, ImageOrder) = default;

 private:
  Kind kind_;
};

// What a list, count or range covers. An absent filter adds no condition.
struct ImageScope {
  std::optional<domain::WorkflowStatus> status;
  std::optional<domain::ReviewSetId> review_set_id;
  std::optional<domain::DatasetSplit> split;
  std::optional<QcFilter> qc;
  std::shared_ptr<const std::vector<domain::ImageId>> ids;  // shared, never changed once made
  ImageOrder order;
};

struct ScopeClauses {
  std::vector<std::string> clauses;  // at most one "?" each
  std::vector<SqlValue> values;      // one per "?", in order
};

ScopeClauses scope_clauses(const ImageScope& scope);

// "" for no clauses, else " WHERE " and the clauses joined by " AND ".
std::string where_sql(const std::vector<std::string>& clauses);

// The position just after one image; carries what both orders need.
struct KeysetCursor {
  std::string relative_path;
  std::string image_id;
  std::int64_t approved_at = 0;
  friend bool operator==(const KeysetCursor&, const KeysetCursor&) = default;
};

// Unpadded base64url of the cursor's compact JSON.
std::string encode_cursor(const KeysetCursor& cursor);
// None for any text that is not a cursor this system would accept.
std::optional<KeysetCursor> decode_cursor(std::string_view text);

// RFC 4648 base64url without padding; decoding refuses "=", characters outside the URL-safe
// alphabet, a length of 1 modulo 4 and non-zero leftover bits.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace kestrova::project_store::index

namespace kestrova::platform::json {

template <>
struct Record<project_store::index::KeysetCursor> {
  using C = project_store::index::KeysetCursor;
  static constexpr std::string_view name = "KeysetCursor";
  static constexpr bool accept_array = true;
  static constexpr auto fields = std::tuple{field("relativePath", &C::relative_path),
                                            field("imageId", &C::image_id),
                                            field("approvedAt", &C::approved_at).with_default()};
};

template <>
struct Codec<project_store::index::ImageOrder> {
  using Proxy = std::string_view;
  static std::expected<project_store::index::ImageOrder, std::string> decode(std::string_view text);
  static std::string_view encode(const project_store::index::ImageOrder& order) { return order.text(); }
};

// Read by hand: the kind may also be given as its position 0, 1 or 2.
template <>
struct Codec<project_store::index::QcFilter> {
  using Proxy = Value;
  static constexpr std::string_view expecting = "internally tagged enum QcFilter";
  static std::expected<project_store::index::QcFilter, std::string> decode(Value&& value);
  static void write(Writer& w, const project_store::index::QcFilter& filter);
};

}  // namespace kestrova::platform::json
