/*
 * Parses ids made of a prefix, an underscore and a ULID, and returns only the ULID; every failure
 * yields an InvalidId error with the shortened text and the expected prefix.
 */
#include "kestrova/domain/ids.hpp"

#include "kestrova/platform/quote.hpp"

namespace kestrova::domain::ids {

std::expected<platform::Ulid, DomainError> parse_prefixed(std::string_view text, std::string_view prefix) {
  auto fail = [&] {
    return std::unexpected(DomainError(DomainError::InvalidId{platform::quote::cut(text), std::string(prefix)}));
  };
  // The length test comes first because it keeps text[prefix.size()] within the text.
  if (text.size() <= prefix.size() || text.substr(0, prefix.size()) != prefix || text[prefix.size()] != '_')
    return fail();
  auto value = platform::Ulid::parse(text.substr(prefix.size() + 1));
  if (!value) return fail();
  return *value;
}

}  // namespace kestrova::domain::ids
