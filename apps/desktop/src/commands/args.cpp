/*
 * Turns JSON values into the argument types the commands ask for. Args::lookup finds the value
 * under a key, Args::required and Args::optional give it to the parser of the wanted type, and the
 * parser's error text is wrapped in a refusal naming the command and the key. The parsers test the
 * JSON kind first, so the string "5" is not read as a number.
 */
#include "commands/args.hpp"

#include <fmt/format.h>

#include <limits>

namespace kestrova::desktop::commands {
namespace {

template <typename U>
std::expected<U, std::string> unsigned_of(const Json& v, std::string_view expected) {
  // Must come before the signed test: is_number_integer is also true for unsigned values, and
  // 9223372036854775808 read as a signed 64-bit number would come out negative.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<U>::max()) return static_cast<U>(n);
    return std::unexpected(fmt::format("{} is out of range for {}", n, expected));
  }
  if (v.is_number_integer()) {
    // A value built in code rather than parsed is signed even when it is not negative.
    const auto n = v.get<std::int64_t>();
    // The sign is tested before the cast, since -1 cast to unsigned is 18446744073709551615, which
    // fits a 64-bit target.
    if (n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<U>::max()) return static_cast<U>(n);
    return std::unexpected(fmt::format("{} is out of range for {}", n, expected));
  }
  // Fractions and whole floats alike end here: 3.0 gives "expected an unsigned 32-bit integer,
  // found a number".
  return std::unexpected(expected_found(expected, v));
}

}  // namespace

std::string_view json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a number";
    // Reached for the library's binary and discarded kinds.
    default: return "an unreadable value";
  }
}

std::string expected_found(std::string_view expected, const Json& found) {
  return fmt::format("expected {}, found {}", expected, json_kind(found));
}

std::expected<std::string, std::string> ArgParser<std::string>::parse(const Json& v) {
  if (!v.is_string()) return std::unexpected(expected_found("a string", v));
  return v.get<std::string>();
}

std::expected<bool, std::string> ArgParser<bool>::parse(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(expected_found("a boolean", v));
  return v.get<bool>();
}

std::expected<std::uint32_t, std::string> ArgParser<std::uint32_t>::parse(const Json& v) {
  return unsigned_of<std::uint32_t>(v, "an unsigned 32-bit integer");
}

std::expected<std::uint64_t, std::string> ArgParser<std::uint64_t>::parse(const Json& v) {
  return unsigned_of<std::uint64_t>(v, "an unsigned 64-bit integer");
}

std::expected<double, std::string> ArgParser<double>::parse(const Json& v) {
  // Integers pass too, so 3 is read as 3.0; above 2^53 a whole number may be rounded.
  if (!v.is_number()) return std::unexpected(expected_found("a number", v));
  return v.get<double>();
}

std::expected<std::vector<std::string>, std::string> ArgParser<std::vector<std::string>>::parse(const Json& v) {
  if (!v.is_array()) return std::unexpected(expected_found("an array of strings", v));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The first wrong item refuses the whole list: ["a", 5] gives "item 1: expected a string,
    // found an integer". An empty array is a valid, empty list.
    if (!v[i].is_string()) return std::unexpected(fmt::format("item {}: {}", i, expected_found("a string", v[i])));
    out.push_back(v[i].get<std::string>());
  }
  return out;
}

std::expected<const Json*, Refusal> Args::lookup(std::string_view key) const {
  // A null payload means a call without arguments, so each key reads as absent, while an array or
  // a string is refused. The pointer returned below points into the payload and is good only as
  // long as that lives.
  if (payload_.is_null()) return nullptr;
  if (!payload_.is_object())
    return std::unexpected(Refusal{invalid_args(command_, key, expected_found("an object of arguments", payload_))});
  auto it = payload_.find(key);
  if (it == payload_.end()) return nullptr;
  return &*it;
}

}  // namespace kestrova::desktop::commands
