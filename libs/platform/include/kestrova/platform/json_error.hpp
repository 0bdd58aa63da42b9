#pragma once
// The error of the strict JSON reader, and the message texts every reader of the system shares.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

namespace kestrova::platform::json {

using Value = nlohmann::ordered_json;

// A read failure: a message and, when it arose while parsing text, the place (line from 1,
// column = bytes consumed on that line). text() is the form shown to people and logs.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::size_t line, std::size_t column)
      : message_(std::move(message)), line_(line), column_(column) {}

  const std::string& message() const noexcept { return message_; }
  bool has_position() const noexcept { return line_ != 0; }
  std::size_t line() const noexcept { return line_; }  // 0 without a position
  std::size_t column() const noexcept { return column_; }

  // message, followed by " at line {line} column {column}" when there is a position.
  std::string text() const;

  void set_position(std::size_t line, std::size_t column) noexcept {
    line_ = line;
    column_ = column;
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

// What a reader found where it expected something else, as the type and value errors name it.
struct Unexpected {
  enum class Kind : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string, sequence, map };
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t unsigned_integer = 0;
  std::int64_t signed_integer = 0;
  double floating = 0.0;
  std::string_view string;  // must outlive the description

  static Unexpected null() { return {}; }
  static Unexpected of_bool(bool b) {
    Unexpected u;
    u.kind = Kind::boolean;
    u.boolean = b;
    return u;
  }
  static Unexpected of_unsigned(std::uint64_t v) {
    Unexpected u;
    u.kind = Kind::unsigned_integer;
    u.unsigned_integer = v;
    return u;
  }
  static Unexpected of_signed(std::int64_t v) {
    Unexpected u;
    u.kind = Kind::signed_integer;
    u.signed_integer = v;
    return u;
  }
  static Unexpected of_float(double v) {
    Unexpected u;
    u.kind = Kind::floating;
    u.floating = v;
    return u;
  }
  static Unexpected of_string(std::string_view s) {
    Unexpected u;
    u.kind = Kind::string;
    u.string = s;
    return u;
  }
  static Unexpected sequence() {
    Unexpected u;
    u.kind = Kind::sequence;
    return u;
  }
  static Unexpected map() {
    Unexpected u;
    u.kind = Kind::map;
    return u;
  }
  static Unexpected of(const Value& v);

  // "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"a\"", "sequence", "map"
  std::string describe() const;
};

// The message texts of the reader, in one place for every layer that reports them.
namespace messages {
inline constexpr std::string_view kTrailingCharacters = "trailing characters";

std::string missing_field(std::string_view field);    // missing field `x`
std::string duplicate_field(std::string_view field);  // duplicate field `x`
// unknown variant `v`, expected one of `a`, `b`, `c` (`a` or `b` for two, `a` for one;
// "there are no variants" for none)
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
std::string invalid_type(const Unexpected& unexpected, std::string_view expected);
std::string invalid_value(const Unexpected& unexpected, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
}  // namespace messages

}  // namespace kestrova::platform::json
