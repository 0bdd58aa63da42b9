#!/usr/bin/python3
"""A file-chooser portal on the session bus that answers the window's pickers for the tests.

GTK shows its native file pickers through org.freedesktop.portal.FileChooser when
GTK_USE_PORTAL=1. This stand-in answers each OpenFile/SaveFile call with the next entry of the
answers file (a JSON list: a path, or null for a cancelled picker) and writes every request it
received as one JSON line to the log file, once its answer is taken from the file.

Every Response carries "uris", an empty list when cancelled, as xdg-desktop-portal sends it:
GTK 3 reads the list without checking that it is there, so a Response without it makes the
window read an uninitialised pointer.

usage: settings_portal.py <answers.json> <requests.jsonl>
"""

import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

BUS_NAME = "org.freedesktop.portal.Desktop"
OBJECT_PATH = "/org/freedesktop/portal/desktop"
INTERFACE = """
<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SaveFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""


def main():
    answers_file, log_file = sys.argv[1], sys.argv[2]
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)

    def next_answer():
        with open(answers_file, encoding="utf-8") as f:
            answers = json.load(f)
        answer = answers.pop(0) if answers else None
        with open(answers_file, "w", encoding="utf-8") as f:
            json.dump(answers, f)
        return answer

    def on_call(connection, sender, path, interface, method, params, invocation):
        _parent, title, options = params.unpack()
        token = options.get("handle_token", "t")
        handle = f"{OBJECT_PATH}/request/{sender[1:].replace('.', '_')}/{token}"
        # Taken before the request is logged: a test that sees the request may write new answers.
        answer = next_answer()
        record = {"method": method, "title": title, "options": {k: repr(v) for k, v in options.items()}}
        with open(log_file, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")
        invocation.return_value(GLib.Variant("(o)", (handle,)))

        def respond():
            if answer is None:
                body = GLib.Variant("(ua{sv})", (1, {"uris": GLib.Variant("as", [])}))
            else:
                uri = GLib.filename_to_uri(answer, None)
                body = GLib.Variant("(ua{sv})", (0, {"uris": GLib.Variant("as", [uri])}))
            connection.emit_signal(sender, handle, "org.freedesktop.portal.Request", "Response", body)
            return False

        GLib.timeout_add(50, respond)

    def on_get_property(connection, sender, path, interface, name):
        return GLib.Variant("u", 3) if name == "version" else None

    def on_bus(connection, name):
        connection.register_object(OBJECT_PATH, node.interfaces[0], on_call, on_get_property, None)

    def on_name(connection, name):
        print("ready", flush=True)

    Gio.bus_own_name(Gio.BusType.SESSION, BUS_NAME, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, None)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
