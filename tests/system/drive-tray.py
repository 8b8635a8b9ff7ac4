#!/usr/bin/python3
"""The tray app on a booted machine, as its user meets it: the icon in the tray shows a picture (not
an empty square: the icon is SVG, drawn by Qt's plugin), a click opens the panel, the privacy policy
is agreed to, the connect button (found by its name through AT-SPI) connects, CHECK runs through the
tunnel, the button disconnects, and the tray menu quits.

  drive-tray.py SCREENSHOT_PREFIX CHECK_COMMAND...
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from atspi_driver import (click_tray, connect_check_disconnect, find, listen, press, pump, quit_from_tray, run,  # noqa: E402
                          tray_icon, wait_gone, xdo)


def icon_colours(path):
    subprocess.run(["import", "-window", tray_icon(), path], check=True)
    return int(subprocess.run(["convert", path, "-format", "%k", "info:"], check=True, capture_output=True,
                              text=True).stdout.strip())


def main():
    prefix, check = sys.argv[1], sys.argv[2:]
    listen()
    pump(1.0)
    colours = icon_colours(prefix + "-icon.png")
    print(f"the tray icon has {colours} colours")
    if colours < 3:
        raise SystemExit("FAILED: the tray icon is empty")
    # The panel opens by itself at start; closed, then opened from the tray as a user would.
    xdo("key", "Escape")
    pump(0.3)
    click_tray(1)
    press(find("Agree and continue", "push button", 20))
    pump(0.5)
    wait_gone("Loading")
    connect_check_disconnect(prefix, check)
    quit_from_tray()
    print("connected and disconnected from the panel, quit from the tray menu", flush=True)


run(main, sys.argv[1])
