#pragma once
// Unrecoverable failures (an exception nobody caught, a fatal signal, a job that threw) are
// logged as one error event with a fixed target and text, followed by a backtrace on stderr.

#include <string>
#include <string_view>

namespace kestrova::desktop::logging {

inline constexpr std::string_view kPanicTarget = "kestrova.panic";
inline constexpr std::string_view kPanicMessage = "unrecoverable panic \xe2\x80\x94 see backtrace in stderr";

// The error event (field `panic`: where and what) and a backtrace of the calling thread.
void report_panic(std::string_view where_and_what);

// "thread 'kestrova-work-1': <what>" for the exception being handled, or for `what`.
std::string describe_current_exception(std::string_view context = {});

// Replaces the terminate handler (the previous one is not called) and, outside sanitizer
// builds, the handlers of fatal signals.
void install_panic_hook();

namespace detail {
// Set by the logger: stops the writer after the queued lines are written, so that the panic
// line reaches the file before the process ends.
using DrainFn = void (*)();
void set_drain(DrainFn fn);
}  // namespace detail

}  // namespace kestrova::desktop::logging
