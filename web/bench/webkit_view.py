#!/usr/bin/python3
# Opens a page in a WebKitGTK web view (the desktop application's engine) and prints the document
# title once it starts with "bench:"; used by ceo_office_scene.ts for the WebKitGTK figures.
# Needs a display (DISPLAY, e.g. Xvfb) and Debian's python3-gi and gir1.2-webkit2-4.1.
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

url, width, height, limit_s = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
status = {"code": 1}

window = Gtk.Window()
window.set_default_size(width, height)
view = WebKit2.WebView()
settings = view.get_settings()
settings.set_enable_webgl(True)
settings.set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.ALWAYS)
window.add(view)


def on_title(web_view, _param):
    title = web_view.get_title() or ""
    if title.startswith("bench:"):
        print(title[len("bench:"):], flush=True)
        status["code"] = 0
        Gtk.main_quit()


def on_timeout():
    print('{"error": "no result in time"}', flush=True)
    Gtk.main_quit()
    return False


view.connect("notify::title", on_title)
GLib.timeout_add_seconds(limit_s, on_timeout)
view.load_uri(url)
window.show_all()
Gtk.main()
sys.exit(status["code"])
