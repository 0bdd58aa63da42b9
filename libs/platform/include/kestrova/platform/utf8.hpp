#pragma once
// UTF-8 helpers: validation, code-point counts, Unicode White_Space trimming, lower case.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::platform::utf8 {

bool is_valid(std::string_view text);

// Number of code points of valid UTF-8 text.
std::size_t count_code_points(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Decodes the code point at `pos` of valid text and advances `pos`.
char32_t decode_at(std::string_view text, std::size_t& pos);

void append(std::string& out, char32_t c);

std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// True when the text is empty or holds only White_Space.
bool is_blank(std::string_view text);

// `text` equals `lower` (written in lower case) when ASCII letters are compared without regard
// to case; other bytes must be equal.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower);

// The default Unicode full lower-case mapping (Unicode 14.0): U+0130 becomes two code points and
// a capital sigma at the end of a word the final form; invalid sequences are first replaced by
// U+FFFD.
std::string to_lower(std::string_view text);

// Invalid sequences replaced by U+FFFD, one per maximal invalid subpart.
std::string lossy(std::string_view bytes);

// The text in double quotes with backslash escapes, as a debug print shows it: quotes,
// backslashes and control characters escaped, and each byte of an invalid sequence as \xNN.
std::string debug_quoted(std::string_view bytes);

}  // namespace kestrova::platform::utf8
