#pragma once
// The generated configuration is built on a thread of its own with a large stack, and waited for.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kestrova::desktop::run {

inline constexpr std::size_t kConfigThreadStack = 8388608;  // 8 MiB
// Thread names have at most 15 bytes.
inline constexpr std::string_view kConfigThreadName = "kestrova-config";
inline constexpr std::string_view kThreadCreateFailure = "unable to create thread with 8MiB stack";

// Runs `work` on a new thread with an 8 MiB stack and waits for it to end. The error is the
// system's, when the thread cannot be created or joined.
std::expected<void, std::string> run_on_config_thread(std::function<void()> work);

}  // namespace kestrova::desktop::run
