/*
 * Turns an image filter, a sort order and a page position into SQL fragments with their bound
 * values, and converts cursors and filters to and from text. scope_clauses yields conditions and
 * values in step; ImageOrder adds the predicate, parameters and sort text that resume a listing
 * after a known image, and where_sql joins the conditions. Filter values travel through `?`
 * placeholders, while the clause text comes from the constants here. A cursor is compact JSON in
 * unpadded base64url, and text that fails either layer decodes to nothing.
 */
#include "kestrova/project_store/index_scope.hpp"

#include <array>
#include <chrono>

#include "kestrova/platform/json_error.hpp"

namespace kestrova::project_store::index {

namespace json = platform::json;

namespace {

constexpr std::string_view kStatusClause = "workflow_status = ?";
constexpr std::string_view kReviewSetClause = "review_set_id = ?";
constexpr std::string_view kSplitClause = "split = ?";
constexpr std::string_view kAnyTagClause = "EXISTS (SELECT 1 FROM image_qc_tags t WHERE t.image_id = images.id)";
constexpr std::string_view kNoTagClause =
    "NOT EXISTS (SELECT 1 FROM image_qc_tags t WHERE t.image_id = images.id)";
// The whole list is bound as one JSON array, so the SQL text is the same for any number of tags.
// An empty array yields no rows from json_each and therefore matches no image.
constexpr std::string_view kTagListClause =
    "id IN (SELECT image_id FROM image_qc_tags\n"
    "                        WHERE tag IN (SELECT value FROM json_each(?)))";
constexpr std::string_view kIdListClause = "id IN (SELECT value FROM json_each(?))";

// Each order's predicate leads with the bound its index seeks to; the parenthesised rest is
// the exact position test ("after this image").
constexpr std::string_view kPathPredicate =
    "relative_path >= ? AND (relative_path > ? OR (relative_path = ? AND id > ?))";
// The first bound is `<=` because this order runs from newest to oldest. After position (200,
// b.png), a row (200, c.png) passes on its path and (100, a.png) on its time, while (300, z.png)
// is already past and fails.
constexpr std::string_view kApprovedPredicate =
    "approved_at <= ? AND (approved_at < ? OR (approved_at = ? AND (relative_path > ? OR (relative_path = ? AND id "
    "> ?))))";

// Builds the text that json_each expands in the list clauses. Image ids are turned into strings
// first, and an empty range gives `[]`.
template <class Range>
std::string json_string_array(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    if constexpr (std::is_same_v<std::decay_t<decltype(item)>, domain::ImageId>)
      json::append_quoted(out, item.to_string());
    else
      json::append_quoted(out, item);
  }
  out.push_back(']');
  return out;
}

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Built at compile time as the inverse of kAlphabet, with -1 for bytes outside it. The index is
// cast to unsigned char because a plain char may be negative.
constexpr std::array<std::int8_t, 256> kDecodeTable = [] {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

}  // namespace

std::string_view enum_key(domain::WorkflowStatus status) { return json::enum_text(status); }
std::string_view enum_key(domain::DatasetSplit split) { return json::enum_text(split); }

std::int64_t approved_at_millis(const std::optional<platform::time::Timestamp>& approved_at) {
  if (!approved_at) return 0;
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(approved_at->time_since_epoch()).count();
  return ms < 1 ? 1 : static_cast<std::int64_t>(ms);
}

// This text, the keyset predicate and the matching index must agree on columns and directions, or
// pages would skip or repeat images.
std::string_view ImageOrder::order_by() const {
  return kind_ == Path ? std::string_view("relative_path, id") : std::string_view("approved_at DESC, relative_path, id");
}

std::string_view ImageOrder::keyset_predicate() const { return kind_ == Path ? kPathPredicate : kApprovedPredicate; }

// Returns one value for each `?` of keyset_predicate, in the same order: four for the path order,
// which ignores approved_at, and six for the approved order.
std::vector<SqlValue> ImageOrder::position_params(std::int64_t approved_at, std::string_view relative_path,
                                                  std::string_view image_id) const {
  const std::string path(relative_path);
  if (kind_ == Path) return {path, path, path, std::string(image_id)};
  return {approved_at, approved_at, approved_at, path, path, std::string(image_id)};
}

// Each condition is pushed together with its value, so binding the values from first to last fits
// the placeholders. The Any and None tag filters have no placeholder and add no value, so the two
// lists can differ in length.
ScopeClauses scope_clauses(const ImageScope& scope) {
  ScopeClauses out;
  if (scope.status) {
    out.clauses.emplace_back(kStatusClause);
    out.values.emplace_back(std::string(enum_key(*scope.status)));
  }
  // An unset field adds no condition. Here that means images from any review set, including
  // unassigned ones.
  if (scope.review_set_id) {
    out.clauses.emplace_back(kReviewSetClause);
    out.values.emplace_back(scope.review_set_id->to_string());
  }
  if (scope.split) {
    out.clauses.emplace_back(kSplitClause);
    out.values.emplace_back(std::string(enum_key(*scope.split)));
  }
  if (scope.qc) {
    if (std::holds_alternative<QcFilter::Any>(scope.qc->value)) {
      out.clauses.emplace_back(kAnyTagClause);
    } else if (std::holds_alternative<QcFilter::None>(scope.qc->value)) {
      out.clauses.emplace_back(kNoTagClause);
    } else {
      out.clauses.emplace_back(kTagListClause);
      out.values.emplace_back(json_string_array(std::get<QcFilter::Tags>(scope.qc->value).tags));
    }
  }
  if (scope.ids) {
    out.clauses.emplace_back(kIdListClause);
    out.values.emplace_back(json_string_array(*scope.ids));
  }
  return out;
}

// The result starts with a space so it can follow a table name directly, and it is empty when
// there are no conditions. Clauses are joined without added parentheses, so one with a top-level
// OR must bring its own.
std::string where_sql(const std::vector<std::string>& clauses) {
  if (clauses.empty()) return {};
  std::string out = " WHERE ";
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    if (i > 0) out += " AND ";
    out += clauses[i];
  }
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // Three bytes make 24 bits, which are written as four 6-bit characters from the highest bits
  // down.
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte gives two characters and two give three, with the unused low bits zero and
  // no `=` padding. The byte `M` (77) splits into 19 and 16, giving `TQ`.
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{p[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // A lone character past a group of four carries 6 bits, too few for a byte, so no encoder output
  // has this length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const std::int8_t d = kDecodeTable[static_cast<unsigned char>(c)];
    if (d < 0) return std::nullopt;
    // The accumulator holds the bits not yet written out. For `TQ`, 19 and 16 combine to 1232 with
    // 12 bits; shifting by 4 yields 77, or `M`, and leaves 0. `TR` would leave 1 and be refused.
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
      acc &= (1u << bits) - 1;
    }
  }
  // The bits left over after the last whole byte must be zero: one text per byte string.
  if (acc != 0) return std::nullopt;
  return out;
}

std::string encode_cursor(const KeysetCursor& cursor) { return base64url_encode(json::to_compact(cursor)); }

// Bad base64url and JSON that doesn't fit a KeysetCursor both give nullopt, so the caller can't
// tell them apart.
std::optional<KeysetCursor> decode_cursor(std::string_view text) {
  auto bytes = base64url_decode(text);
  if (!bytes) return std::nullopt;
  auto cursor = json::from_text<KeysetCursor>(*bytes);
  if (!cursor) return std::nullopt;
  return std::move(*cursor);
}

}  // namespace kestrova::project_store::index

namespace kestrova::platform::json {

using project_store::index::ImageOrder;
using project_store::index::QcFilter;

// The position in kNames is cast straight to Kind, so the names must stay in the order of the enum
// values.
std::expected<ImageOrder, std::string> Codec<ImageOrder>::decode(std::string_view text) {
  for (std::size_t i = 0; i < std::size(ImageOrder::kNames); ++i)
    if (ImageOrder::kNames[i] == text) return ImageOrder(static_cast<ImageOrder::Kind>(i));
  return std::unexpected(messages::unknown_variant(text, ImageOrder::kNames));
}

// Accepts the kind as a name or as a non-negative integer index into kKinds.
std::expected<QcFilter, std::string> Codec<QcFilter>::decode(Value&& value) {
  if (!value.is_object())
    return std::unexpected(messages::invalid_type(Unexpected::of(value), "internally tagged enum QcFilter"));
  const auto kind_it = value.find(QcFilter::kKindKey);
  if (kind_it == value.end()) return std::unexpected(messages::missing_field(QcFilter::kKindKey));
  std::size_t index = 0;
  const Value& kind = *kind_it;
  if (kind.is_string()) {
    const auto& text = kind.get_ref<const std::string&>();
    bool found = false;
    for (std::size_t i = 0; i < std::size(QcFilter::kKinds) && !found; ++i)
      if (QcFilter::kKinds[i] == text) {
        index = i;
        found = true;
      }
    if (!found) return std::unexpected(messages::unknown_variant(text, QcFilter::kKinds));
  } else if (kind.is_number_unsigned() || (kind.is_number_integer() && kind.get<std::int64_t>() >= 0)) {
    const auto n = kind.get<std::uint64_t>();
    // Checked as a 64-bit value before narrowing, so a huge number can't wrap into a valid index.
    if (n >= std::size(QcFilter::kKinds))
      return std::unexpected(messages::invalid_value(Unexpected::of_unsigned(n), "variant index 0 <= i < 3"));
    index = static_cast<std::size_t>(n);
  } else {
    return std::unexpected(messages::invalid_type(Unexpected::of(kind), "variant identifier"));
  }
  // The case numbers rely on kKinds listing Any, None and Tags in that order. For the first two, a
  // tags entry in the object is ignored.
  switch (index) {
    case 0: return QcFilter{QcFilter::Any{}};
    case 1: return QcFilter{QcFilter::None{}};
    default: {
      const auto tags_it = value.find(QcFilter::kTagsKey);
      if (tags_it == value.end()) return std::unexpected(messages::missing_field(QcFilter::kTagsKey));
      auto tags = from_value<std::vector<std::string>>(*tags_it);
      if (!tags) return std::unexpected(tags.error().message());
      return QcFilter{QcFilter::Tags{std::move(*tags)}};
    }
  }
}

void Codec<QcFilter>::write(Writer& w, const QcFilter& filter) {
  w.begin_object();
  w.key(QcFilter::kKindKey);
  // Uses the variant's own index, so the alternatives in QcFilter must be declared in the order of
  // kKinds.
  w.string(QcFilter::kKinds[filter.value.index()]);
  if (const auto* tags = std::get_if<QcFilter::Tags>(&filter.value)) {
    w.key(QcFilter::kTagsKey);
    w.write(tags->tags);
  }
  w.end_object();
}

}  // namespace kestrova::platform::json
