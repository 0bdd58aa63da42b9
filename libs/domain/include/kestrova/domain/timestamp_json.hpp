#pragma once
// The JSON form of a UTC date-time: RFC 3339 text ending in "Z" when written; any offset read.

#include <expected>
#include <string>
#include <string_view>

#include "kestrova/platform/json_record.hpp"
#include "kestrova/platform/time.hpp"

namespace kestrova::platform::json {

template <>
struct Codec<time::Timestamp> {
  using Proxy = std::string_view;
  // A text the date parser refuses fails with its message.
  static std::expected<time::Timestamp, std::string> decode(std::string_view text);
  static std::string encode(const time::Timestamp& t);
};

}  // namespace kestrova::platform::json
