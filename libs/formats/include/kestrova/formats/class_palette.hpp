#pragma once
// The colours new classes take: the class at position p of the list being built gets entry
// p mod 10.

#include <array>
#include <cstddef>
#include <string_view>

namespace kestrova::formats {

inline constexpr std::array<std::string_view, 10> kClassPalette = {
    "#4F8A8B", "#C0524A", "#6A8759", "#B08642", "#7A5FB0",
    "#3E7CB1", "#B0527A", "#5E9E7A", "#A86B3E", "#5B6EAE"};

constexpr std::string_view class_color(std::size_t position) { return kClassPalette[position % kClassPalette.size()]; }

}  // namespace kestrova::formats
