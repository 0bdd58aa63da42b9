#!/usr/bin/python3
"""Opens an HTML report in WebKitGTK 4.1 (the window's web engine), prints it to PDF and
rasterises the pages with pdftoppm.

usage: xvfb-run -a render_report.py report.html out-prefix   (writes out-prefix-N.png)
"""

import os
import subprocess
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402


def main():
    html, prefix = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    pdf = prefix + ".pdf"
    window = Gtk.OffscreenWindow()
    view = WebKit2.WebView()
    view.set_size_request(1200, 900)
    window.add(view)
    window.show_all()
    loop = GLib.MainLoop()
    failure = []

    def printed(_op):
        loop.quit()

    def print_failed(_op, error):
        failure.append(str(error))
        loop.quit()

    def loaded(_view, event):
        if event != WebKit2.LoadEvent.FINISHED:
            return
        settings = Gtk.PrintSettings()
        settings.set(Gtk.PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf")
        settings.set(Gtk.PRINT_SETTINGS_OUTPUT_URI, "file://" + pdf)
        settings.set_printer("Print to File")
        op = WebKit2.PrintOperation.new(view)
        op.set_print_settings(settings)
        setup = Gtk.PageSetup()
        setup.set_paper_size(Gtk.PaperSize.new(Gtk.PAPER_NAME_A4))
        op.set_page_setup(setup)
        op.connect("finished", printed)
        op.connect("failed", print_failed)
        op.print_()

    view.connect("load-changed", loaded)
    view.load_uri("file://" + html)
    GLib.timeout_add_seconds(60, lambda: (failure.append("timed out"), loop.quit()))
    loop.run()
    if failure:
        sys.exit("printing failed: " + failure[0])
    subprocess.run(["pdftoppm", "-png", "-r", "60", pdf, prefix], check=True)


if __name__ == "__main__":
    main()
