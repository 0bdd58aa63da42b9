/*
 * Sends GLib's structured log records to the application's log facade by installing a process-wide
 * writer that turns the severity flags into a facade level and keeps just the domain and the
 * message text.
 */
#include "run/glib_log.hpp"

#include <glib.h>

#include <mutex>
#include <string>
#include <string_view>

#include "kestrova/platform/log.hpp"

namespace kestrova::desktop::run {
namespace {
namespace log = platform::log;

GLogWriterOutput glib_writer(GLogLevelFlags flags, const GLogField* fields, gsize n, gpointer) {
  log::Level level = log::Level::Debug;
  if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) level = log::Level::Error;
  else if ((flags & G_LOG_LEVEL_WARNING) != 0) level = log::Level::Warn;
  else if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) level = log::Level::Info;
  if (!log::enabled(level)) return G_LOG_WRITER_HANDLED;
  std::string domain, message;
  for (gsize i = 0; i < n; ++i) {
    std::string_view key = fields[i].key;
    auto text = [&] {
      // A negative length means the value is a null-terminated string; otherwise it is exactly
      // that many bytes, which need not end in a null.
      return fields[i].length < 0 ? std::string(static_cast<const char*>(fields[i].value))
                                  : std::string(static_cast<const char*>(fields[i].value),
                                                static_cast<std::size_t>(fields[i].length));
    };
    if (key == "GLIB_DOMAIN") domain = text();
    else if (key == "MESSAGE") message = text();
  }
  log::write(level, domain.empty() ? "glib" : "glib::" + domain, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void bridge_glib_log() {
  static std::once_flag once;
  // GLib accepts a writer function once per process, so a repeated call must not get this far.
  std::call_once(once, [] { g_log_set_writer_func(&glib_writer, nullptr, nullptr); });
}

}  // namespace kestrova::desktop::run
