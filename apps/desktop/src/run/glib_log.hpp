#pragma once
// GLib's own messages (GTK, WebKit) as events of the log facade, target "glib::{domain}".

namespace kestrova::desktop::run {

// Once per process; later calls do nothing.
void bridge_glib_log();

}  // namespace kestrova::desktop::run
