#pragma once
// The class colour palette: the class at position p of a produced class list gets entry p mod 10.

#include <array>
#include <cstddef>
#include <string_view>

namespace kestrova::desktop::import_dispatch {

inline constexpr std::array<std::string_view, 10> kClassPalette = {"#4F8A8B", "#C0524A", "#6A8759", "#B08642",
                                                                   "#7A5FB0", "#3E7CB1", "#B0527A", "#5E9E7A",
                                                                   "#A86B3E", "#5B6EAE"};

constexpr std::string_view palette_color(std::size_t position) { return kClassPalette[position % kClassPalette.size()]; }

}  // namespace kestrova::desktop::import_dispatch
