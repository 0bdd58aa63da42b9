/*
 * Lets the JSON layer read and write timestamps as RFC 3339 text by handing them to the time
 * parser and formatter.
 */
#include "kestrova/domain/timestamp_json.hpp"

namespace kestrova::platform::json {

std::expected<time::Timestamp, std::string> Codec<time::Timestamp>::decode(std::string_view text) {
  return time::parse_rfc3339(text);
}

std::string Codec<time::Timestamp>::encode(const time::Timestamp& t) { return time::format_rfc3339(t); }

}  // namespace kestrova::platform::json
