#pragma once
// Who the application is: the names and version that the window and the headless runner share.

#include <string_view>

namespace kestrova::desktop::run {

inline constexpr std::string_view kProductName = "Kestrova";
inline constexpr std::string_view kVersion = "3.9.0";
inline constexpr std::string_view kPackageName = "kestrova-desktop";
// Keys the single-instance rule and the per-user folders.
inline constexpr std::string_view kApplicationId = "org.kestrova.Kestrova";

}  // namespace kestrova::desktop::run
