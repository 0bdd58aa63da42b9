#pragma once
// Reading a command's arguments from the page's payload, one key at a time, in the command's
// order: the first key that cannot be had refuses the call.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/call.hpp"

namespace kestrova::desktop::commands {

// How a value of type T is read from JSON: parse(value) -> T, or the reason it is refused.
// Specialise for further argument types next to the type.
template <typename T>
struct ArgParser;

template <>
struct ArgParser<std::string> {
  static std::expected<std::string, std::string> parse(const Json& v);
};
template <>
struct ArgParser<bool> {
  static std::expected<bool, std::string> parse(const Json& v);
};
template <>
struct ArgParser<std::uint32_t> {
  static std::expected<std::uint32_t, std::string> parse(const Json& v);
};
template <>
struct ArgParser<std::uint64_t> {
  static std::expected<std::uint64_t, std::string> parse(const Json& v);
};
template <>
struct ArgParser<double> {
  static std::expected<double, std::string> parse(const Json& v);
};
template <>
struct ArgParser<Json> {
  static std::expected<Json, std::string> parse(const Json& v) { return v; }
};
template <>
struct ArgParser<std::vector<std::string>> {
  static std::expected<std::vector<std::string>, std::string> parse(const Json& v);
};

// "a string", "a boolean", "a number", "null", "an array", "an object".
std::string_view json_kind(const Json& v);
std::string expected_found(std::string_view expected, const Json& found);

class Args {
 public:
  Args(std::string_view command, const Json& payload) : command_(command), payload_(payload) {}

  // A key that must be present and not null.
  template <typename T>
  std::expected<T, Refusal> required(std::string_view key) const {
    auto v = lookup(key);
    if (!v) return std::unexpected(v.error());
    if (*v == nullptr) return std::unexpected(Refusal{invalid_args(command_, key, missing_required_key(command_, key))});
    // Present as null: refused by the parser like any other wrong type.
    auto parsed = ArgParser<T>::parse(**v);
    if (!parsed) return std::unexpected(Refusal{invalid_args(command_, key, parsed.error())});
    return std::move(*parsed);
  }

  // A key that may be absent or null, both read as no value.
  template <typename T>
  std::expected<std::optional<T>, Refusal> optional(std::string_view key) const {
    auto v = lookup(key);
    if (!v) return std::unexpected(v.error());
    if (*v == nullptr || (*v)->is_null()) return std::optional<T>{};
    auto parsed = ArgParser<T>::parse(**v);
    if (!parsed) return std::unexpected(Refusal{invalid_args(command_, key, parsed.error())});
    return std::optional<T>(std::move(*parsed));
  }

 private:
  // The value under the key; a null pointer when the key is absent.
  std::expected<const Json*, Refusal> lookup(std::string_view key) const;

  std::string_view command_;
  const Json& payload_;
};

}  // namespace kestrova::desktop::commands
