#pragma once
// How a message quotes outside input: never more than a bounded number of characters.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrova::platform::quote {

// How much of outside input a message quotes, and the mark that follows a quote cut short.
inline constexpr std::size_t kMost = 200;
inline constexpr std::string_view kCutMark = "…";

// Outside input as a message quotes it: whole when it has at most `most` characters, else its
// first `most` followed by kCutMark. A maximal invalid UTF-8 subpart counts as one character and
// is kept as it is.
std::string cut(std::string_view text, std::size_t most = kMost);

}  // namespace kestrova::platform::quote
