#pragma once
// The terms each model's files come under, as the catalogue shows them.

#include <string_view>

#include "kestrova/segmenter/registry.hpp"

namespace kestrova::segmenter::terms {

namespace detail {
std::string_view mit_text();
std::string_view sam_text();
}  // namespace detail

inline std::string_view license_name(registry::ModelLicense l) {
  return l == registry::ModelLicense::SamLicense ? "SAM License (Meta)" : "MIT";
}
inline bool requires_acceptance(registry::ModelLicense l) { return l == registry::ModelLicense::SamLicense; }
inline std::string_view text(registry::ModelLicense l) {
  return l == registry::ModelLicense::SamLicense ? detail::sam_text() : detail::mit_text();
}

}  // namespace kestrova::segmenter::terms
