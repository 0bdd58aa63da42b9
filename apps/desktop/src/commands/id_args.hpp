#pragma once
// Typed identifiers as command arguments: their text form, refused with the domain's reason.

#include <expected>
#include <string>

#include "commands/args.hpp"
#include "kestrova/domain/ids.hpp"

namespace kestrova::desktop::commands {

template <class Kind>
struct ArgParser<domain::ids::Id<Kind>> {
  static std::expected<domain::ids::Id<Kind>, std::string> parse(const Json& v) {
    if (!v.is_string()) return std::unexpected(expected_found("a string", v));
    auto id = domain::ids::Id<Kind>::parse(v.get_ref<const std::string&>());
    if (!id) return std::unexpected(id.error().to_string());
    return *id;
  }
};

}  // namespace kestrova::desktop::commands
