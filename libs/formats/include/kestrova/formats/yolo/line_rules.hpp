#pragma once
// What every YOLO label-line dialect shares: fields cut at Unicode white space,
// class ids, numbers, the check against the defined classes, quoted fields and
// the shared messages. Everything works on any byte buffer; invalid UTF-8 is
// never white space.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kestrova/domain/ids.hpp"

namespace kestrova::formats::yolo::line_rules {

// The class ids an import knows; an empty set refuses every line.
using ClassSet = std::unordered_set<domain::ClassId>;

inline constexpr std::string_view kClassIdInvalid = "class id is not a valid integer: {}";
// The longest label line read; a longer one is refused unread.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
inline constexpr std::string_view kLineTooLong = "line is longer than 65536 bytes";
inline constexpr std::string_view kClassIdUndefined = "class id {} is not defined in data.yaml";

// Byte length of the White_Space character at the start of `text`, 0 when there
// is none.
std::size_t white_space_at(std::string_view text) noexcept;

// The fields of a line, borrowed from it. Short lines stay in place; longer
// ones spill into a vector.
class Fields {
 public:
  explicit Fields(std::string_view line);
  std::size_t size() const noexcept { return count_; }
  std::string_view operator[](std::size_t i) const noexcept { return count_ <= kInline ? inline_[i] : spill_[i]; }

 private:
  static constexpr std::size_t kInline = 12;
  std::array<std::string_view, kInline> inline_{};
  std::vector<std::string_view> spill_;
  std::size_t count_ = 0;
};

// True when the text holds nothing but White_Space.
bool is_blank(std::string_view text) noexcept;

// One or more ASCII digits after an optional single "+", at most 4294967295.
std::optional<domain::ClassId> parse_class_id(std::string_view field) noexcept;

// [+-]digits[.digits][e[+-]digits] with digits on at least one side of the
// point, or
// [+-]inf / infinity / nan in any letter case; the nearest double (overflow
// gives infinity).
std::optional<double> parse_number(std::string_view field) noexcept;

// The field between double quotes, `"` and `\` escaped, NUL as \0, characters
// that cannot be shown (controls, format characters, unassigned code points,
// combining marks) as \u{hex}.
std::string quote_field(std::string_view field);

// A number as messages print it ("3", "0.5", "-0", "NaN", "inf").
std::string message_number(double value);

// Calls `line(number, text)` for every non-blank line of a label file's text: lines end at line
// feeds (a carriage return before one is dropped), are numbered from 1 counting blank ones, and
// are handed over untrimmed.
template <class F>
void for_each_label_line(std::string_view text, F&& line) {
  std::uint64_t number = 0;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view current = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    ++number;
    if (lf != std::string_view::npos && current.ends_with('\r')) current.remove_suffix(1);
    if (!is_blank(current)) line(number, current);
  }
}

// Steps 3 and 4 of every dialect: the class field read and looked up, or the
// message.
struct ClassOutcome {
  domain::ClassId id = 0;
  std::string error;  // empty on success
};
ClassOutcome read_class(std::string_view field, const ClassSet& classes);

}  // namespace kestrova::formats::yolo::line_rules
