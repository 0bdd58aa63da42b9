#pragma once
// Element-wise lenient reading of COCO lists: an image or annotation that is well-formed JSON but
// does not fit its record is set aside, not a failure of the file; `keep_good` then reports each
// one by kind and position.

#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova/formats/diagnostics.hpp"
#include "kestrova/platform/json_codec.hpp"

namespace kestrova::formats::coco {

// One element of a lenient list: the record, or nothing when the element did not fit it (why is
// not kept).
template <class T>
struct Lenient {
  std::optional<T> value;

  bool well_formed() const noexcept { return value.has_value(); }
  friend bool operator==(const Lenient&, const Lenient&) = default;
};

// The word a malformed element of T is reported with ("image", "annotation"); optionally
// `static bool fits(const T&)`, a check across fields that a record read whole must pass too.
template <class T>
struct LenientKind {};

inline constexpr std::string_view kMalformedElement = "{} #{} is malformed and was skipped";

// The well-formed records in input order; one error diagnostic for each malformed element
// (numbered from 1 over all elements), carrying `file`.
template <class T>
std::vector<T> keep_good(std::vector<Lenient<T>>&& list, std::string_view file,
                         std::vector<ImportDiagnostic>& diagnostics) {
  std::vector<T> good;
  good.reserve(list.size());
  std::size_t n = 0;
  for (auto& element : list) {
    ++n;
    if (element.value) {
      good.push_back(std::move(*element.value));
    } else {
      diagnostics.push_back(ImportDiagnostic{ImportSeverity::Error,
                                             fmt::format(fmt::runtime(kMalformedElement), LenientKind<T>::kWord, n),
                                             std::string(file), std::nullopt});
    }
  }
  list.clear();
  return good;
}

// The reader's hook for Lenient<T>, found by argument-dependent lookup from the platform
// reader. The element is read as a parsed document would be (every value checked strictly,
// nesting limited, a repeated key refused); when it does not fit T it is checked again as free
// JSON from its start, so a syntax fault anywhere in it still fails the whole text, at its place.
template <class T>
bool read_any(platform::json::detail::TextReader& r, Lenient<T>& out,
              const platform::json::detail::Expected* = nullptr) {
  r.peek_ws();
  const char* start = r.cur_;
  const int depth = r.depth_;
  const bool content = r.content_;
  r.content_ = true;
  T record{};
  bool fits = platform::json::detail::read_any(r, record);
  if constexpr (requires { LenientKind<T>::fits(record); }) fits = fits && LenientKind<T>::fits(record);
  r.content_ = content;
  if (fits) {
    out.value.emplace(std::move(record));
    return true;
  }
  r.cur_ = start;
  r.depth_ = depth;
  if (!r.skip_any()) return false;
  r.error_ = platform::json::Error();
  out.value.reset();
  return true;
}

}  // namespace kestrova::formats::coco
