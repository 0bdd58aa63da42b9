/*
 * Turns a whole text into a Value, and finds the tag that says which variant an object holds. Both
 * drive a TextReader and stop at its first failure, whose reason is in error_.
 */
#include "kestrova/platform/json_codec.hpp"

#include "kestrova/platform/json.hpp"

namespace kestrova::platform::json {
namespace detail {

bool scan_for_tag(TextReader& r, std::string_view tag, std::span<const std::string_view> tags, std::size_t& index,
                  bool full) {
  bool first = true;
  bool found = false;
  for (;;) {
    std::string_view key;
    bool has = false;
    if (!r.next_key(first, key, has)) return false;
    if (!has) break;
    if (key == tag) {
      if (found) return r.fail_data(messages::duplicate_field(tag));
      found = true;
      if (!r.colon() || !read_variant_index(r, tags, index)) return false;
      // A quick scan ends at the tag; a full one reads on, so that it also finds a repeated tag
      // and checks the remaining members.
      if (!full) return true;
    } else if (!r.colon() || !r.skip_any()) {
      return false;
    }
  }
  if (!found) return r.fail_data(messages::missing_field(tag));
  return true;
}

}  // namespace detail

std::expected<Value, Error> parse(std::string_view text) {
  detail::TextReader r(text);
  Value out;
  if (!r.read_value(out)) return std::unexpected(std::move(r.error_));
  // One value must fill the text: "1 2" parses 1 and then fails here.
  if (!r.at_end()) {
    r.syntax_peek(detail::Syntax::trailing_characters);
    return std::unexpected(std::move(r.error_));
  }
  return out;
}

}  // namespace kestrova::platform::json
