#!/usr/bin/python3
"""Drives the tray app as a user would, through the tray (xdotool) and the accessibility tree
(AT-SPI): open the panel from the tray icon, agree to the privacy policy, press the connect button,
wait for "Connected", run a check, press it again, wait for "Tap to connect"; then choose Germany
from the server list and connect to it; then switch the protocol to OpenVPN over TCP in the side
menu and connect again (a TCP connection to the server's OpenVPN port must be up); look at the
kill switch and about screens; create an e-mail account from the menu (SKYHOP_DESKTOP_EMAIL and
SKYHOP_DESKTOP_PASSWORD), look at it and sign out; and quit from the tray menu. Qt leaves popup windows out of the application's accessibility children, so controls are
collected from the "showing" and name-change events, registered before anything is clicked.

  drive-panel.py SCREENSHOT_PREFIX CHECK_COMMAND...
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from atspi_driver import (click, click_tray, connect_check_disconnect, connected, disconnect, find, focused, list_item, listen,  # noqa: E402
                          press, pump, quit_from_tray, run, screenshot, showing, tab_walk, wait_gone, xdo)


def sign_up(prefix):
    """An e-mail account, created from the side menu as a user types it, looked at and signed out."""
    email, password = os.environ.get("SKYHOP_DESKTOP_EMAIL"), os.environ.get("SKYHOP_DESKTOP_PASSWORD")
    if not email or not password:
        return
    press(find("Sign in", "push button"))
    pump(0.6)
    screenshot(prefix + "-signin.png")
    press(find("Create an account", "push button"))
    pump(0.6)
    # The e-mail field has the focus; Tab goes on to the password and then its confirmation.
    for text in (email, password, password):
        xdo("type", "--delay", "15", text)
        xdo("key", "Tab")
    pump(0.3)
    screenshot(prefix + "-register.png")
    press(find("Sign Up", "push button"))
    logout = find("Log Out", "push button", 30)
    find(email, None, 10)  # the account screen shows the address
    pump(0.5)
    screenshot(prefix + "-account.png")
    press(logout)
    find("Sign in", "push button", 30)
    pump(0.6)
    print("signed up, looked at the account and signed out")


def main():
    prefix, check = sys.argv[1], sys.argv[2:]
    listen()

    # The panel opens by itself at start; close it, then open it from the tray as a user would.
    pump(1.0)
    xdo("key", "Escape")
    pump(0.3)
    click_tray(1)
    # The privacy policy comes first, on a first start only. While it is up, nothing of the panel
    # beneath shows to a screen reader or takes the focus; Enter on its button goes on.
    try:
        agree = find("Agree and continue", "push button", 5)
        screenshot(prefix + "-privacy.png")
        pump(0.5)
        for beneath in ("Tap to connect", "Menu", "Applications"):
            if showing(beneath):
                raise SystemExit(f"FAILED: '{beneath}' shows beneath the privacy gate")
        tab_walk({"Agree and continue", "Quit", "Privacy policy"})
        agree.queryComponent().grabFocus()
        pump(0.2)
        xdo("key", "Return")
        print("the privacy gate: walked with the keyboard, nothing beneath it in reach")
    except SystemExit as failure:
        if "FAILED" in str(failure):
            raise
        find("Optimal Locations", None, 10)
    pump(0.5)
    wait_gone("Loading")  # the servers are there
    connect_check_disconnect(prefix, check)

    # A location from the server list: the panel connects to it at once. (The location button is
    # named after the location; its description says what it does.)
    press(find("description:Choose a location", "push button"))
    pump(0.6)
    screenshot(prefix + "-serverlist.png")
    click(list_item("Locations", "Germany"))
    connected(prefix, "Germany")
    find("Germany", "push button")  # the location button names it
    disconnect()

    # OpenVPN over TCP, chosen in the side menu (leaving automatic asks first).
    press(find("Menu", "push button"))
    pump(0.6)
    screenshot(prefix + "-menu.png")
    press(find("Protocol", "push button"))
    pump(0.6)
    press(find("OpenVPN (TCP)"))
    press(find("Change Anyway", "push button"))
    pump(0.4)
    screenshot(prefix + "-protocol.png")
    press(find("Back", "push button"))
    pump(0.6)
    for entry, shot in (("Kill Switch", "killswitch"), ("About", "about")):
        press(find(entry, "push button"))
        pump(0.6)
        screenshot(f"{prefix}-{shot}.png")
        if entry == "About":
            # A dialog that cannot be undone: the safe button first, Tab stays in it, Esc cancels,
            # and nothing of the screen beneath is in reach meanwhile.
            press(find("Reset All Data", "push button"))
            find("Reset all data?", None, 10)
            pump(0.4)
            if focused[-1:] != ["Cancel"]:
                raise SystemExit(f"FAILED: the reset dialog's focus is on {focused[-1:]}, not Cancel")
            if showing("Privacy Policy") or showing("Contact Us"):
                raise SystemExit("FAILED: the About screen shows beneath the dialog")
            tab_walk({"Cancel", "Reset", "Reset all data?"})  # the dialog itself reads its title
            xdo("key", "Escape")
            find("Reset All Data", "push button", 10)
            print("the reset dialog: safe button first, walked with the keyboard, Esc cancels")
        press(find("Back", "push button"))
        pump(0.6)
    sign_up(prefix)
    press(find("Close menu", "push button"))
    pump(0.6)
    press(find("Tap to connect", "push button"))
    connected(prefix, "OpenVPN over TCP")
    screenshot(prefix + "-connected-tcp.png")
    tcp = subprocess.run(["ss", "-Htn", "state", "established", "dst", "10.213.1.2:1195"], capture_output=True, text=True)
    if not tcp.stdout.strip():
        raise SystemExit("FAILED: no TCP connection to the OpenVPN port while connected over TCP")
    # Quit while connected: the tunnel must end with the app (the caller checks what is left).
    quit_from_tray()
    print("quit from the tray menu while connected", flush=True)


run(main, sys.argv[1])
