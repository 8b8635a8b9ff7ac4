#!/usr/bin/python3
"""Drives the tray app on a desktop whose tray comes up after it, and checks that it tells the truth
at the right moment: it moves into the late tray; its icon differs per status and stands out on a
dark and on a light tray; the tray menu connects and disconnects; the notification server on the
session bus (python3-dbusmock's) gets "connected", "lost the connection" and "could not connect"
with their texts; a status change the user did not start leaves the panel closed; a dead server and
an unreachable service are said in the panel.

  drive-status.py SCREENSHOT_PREFIX SERVER_NAMESPACE SERVICE_PID
"""
import os
import subprocess
import sys
import time

import dbus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from atspi_driver import click, find, list_item, listen, press, pump, run, screenshot, tray_icon, wait_gone, xdo  # noqa: E402

prefix, server_ns, service_pid, portal_flag = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]


def fail(message):
    raise SystemExit("FAILED: " + message)


def notifications():
    """(summary, body) of every Notify the notification server got, oldest first."""
    mock = dbus.SessionBus().get_object("org.freedesktop.Notifications", "/org/freedesktop/Notifications")
    calls = mock.GetMethodCalls("Notify", dbus_interface="org.freedesktop.DBus.Mock")
    return [(str(args[3]), str(args[4])) for _, args in calls]


def wait_notification(summary, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        for s, body in notifications():
            if s == summary and (s, body) not in said:
                said.append((s, body))
                print(f"notification: {s}: {body}")
                return body
        pump(0.2)
    fail(f"no notification '{summary}' within {timeout} s; got {notifications()}")


said = []


def panel_mapped():
    """Whether a window of the app bigger than a tray icon is on the screen."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", "skyhop"], capture_output=True, text=True).stdout
    for wid in out.split():
        geometry = dict(line.split("=") for line in xdo("getwindowgeometry", "--shell", wid).splitlines())
        if int(geometry["WIDTH"]) > 64:
            return True
    return False


def luminance(rgb):
    r, g, b = rgb
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def pixels(path, x, y, w, h):
    """The pixels of a region of a screenshot, through ImageMagick's text form."""
    text = subprocess.run(["convert", path, "-crop", f"{w}x{h}+{x}+{y}", "-depth", "8", "txt:-"],
                          capture_output=True, text=True, check=True).stdout
    out = []
    for line in text.splitlines()[1:]:
        rgb = line.split("(")[1].split(")")[0].split(",")[:3]
        out.append(tuple(float(v) for v in rgb))
    return out


def icon_on_tray(name):
    """The tray icon's pixels and the tray's own colour beside it, from a screenshot of the screen."""
    pump(0.5)
    path = f"{prefix}-{name}.png"
    screenshot(path)
    geometry = dict(line.split("=") for line in xdo("getwindowgeometry", "--shell", tray_icon()).splitlines())
    x, y, w, h = (int(geometry[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
    icon = pixels(path, x, y, w, h)
    background = pixels(path, x - 6, y + h // 2, 1, 1)[0]  # the tray, left of the icon
    share = sum(1 for p in icon if abs(luminance(p) - luminance(background)) >= 60) / len(icon)
    print(f"tray icon ({name}): {share:.0%} of its {w}x{h} pixels stand out from the tray's {background}")
    return icon, share


trays = []


def start_tray(colour):
    for tray in trays:
        tray.terminate()
        tray.wait()
    trays.append(subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--SetDockType", "true", "--widthtype", "pixel",
                      "--width", "120", "--height", "28", "--transparent", "true", "--alpha", "0", "--tint", colour],
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    pump(0.5)
    end = time.monotonic() + 10
    while True:
        try:
            return tray_icon()
        except SystemExit:
            if time.monotonic() > end:
                fail(f"the app did not move into the tray ({colour}) within 10 s")
            pump(0.2)


def tray_menu(entry):
    # A popup that was open swallows a right click: another one then opens the menu.
    for attempt in range(3):
        xdo("key", "Escape")
        pump(0.3)
        icon = tray_icon()
        xdo("mousemove", "--window", icon, "8", "8")
        xdo("click", "--window", icon, "3")
        try:
            item = find(entry, None, 5)
            break
        except SystemExit:
            if attempt == 2:
                raise
    press(item)
    pump(0.3)
    xdo("key", "Escape")  # a menu item pressed through its action leaves the menu open


def server_firewall(*rules):
    """Rules of the lab's server host's own (on its input; each a string), or none."""
    base = ["ip", "netns", "exec", server_ns, "nft"]
    subprocess.run(base + ["add", "table", "inet", "deskstatus"], check=True)
    subprocess.run(base + ["add", "chain", "inet", "deskstatus", "input", "{ type filter hook input priority 0 ; }"], check=True)
    subprocess.run(base + ["flush", "chain", "inet", "deskstatus", "input"], check=True)
    for rule in rules:
        subprocess.run(base + ["add", "rule", "inet", "deskstatus", "input", *rule.split()], check=True)


def main():
    listen()
    # No tray yet: the panel is an ordinary window, which shows the privacy policy first.
    press(find("Agree and continue", "push button", 30))
    pump(0.5)
    find("Tap to connect", "push button", 60)
    if not panel_mapped():
        fail("without a tray the panel is not on the screen")

    # The tray comes up (dark): the app moves into it and the window goes.
    started = time.monotonic()
    start_tray("0x202020")
    print(f"moved into the tray {time.monotonic() - started:.1f} s after it came up")
    pump(0.5)
    if panel_mapped():
        fail("the stand-in window stays once the tray is there")
    disconnected, share = icon_on_tray("tray-dark-disconnected")
    if share < 0.15:
        fail(f"the icon does not stand out on a dark tray ({share:.0%})")

    # The tray menu connects (the panel is closed: a notification says where to).
    tray_menu("Connect")
    wait_notification("Skyhop connected", 90)
    pump(6)  # the panel's answer goes by itself
    connected, share = icon_on_tray("tray-dark-connected")
    if connected == disconnected:
        fail("the icon is the same connected and disconnected")
    if panel_mapped():
        fail("the answer to a connect from the tray menu stays on the screen")

    # The server goes away and comes back: nobody asked, the panel stays closed.
    server_firewall("udp dport 1194 drop")
    wait_notification("Skyhop lost the connection", 40)
    reconnecting, _ = icon_on_tray("tray-dark-reconnecting")
    if reconnecting == connected:
        fail("the icon says connected while the tunnel is reconnecting")
    if panel_mapped():
        fail("a status change the user did not start opened the panel")
    server_firewall()
    wait_notification("Skyhop reconnected", 60)
    if panel_mapped():
        fail("the tunnel's return opened the panel")

    # The tray menu disconnects.
    tray_menu("Disconnect")
    wait_notification("Skyhop disconnected", 30)
    pump(6)

    # A light tray.
    start_tray("0xf0f0f0")
    _, share = icon_on_tray("tray-light-disconnected")
    if share < 0.15:
        fail(f"the icon does not stand out on a light tray ({share:.0%})")

    # A dead server (everything to the servers dropped but the service's API): from the open panel,
    # the panel says why under the button; from the tray menu (the panel closed), a notification.
    server_firewall("ip saddr 10.213.1.1 tcp dport != 8443 drop", "ip saddr 10.213.1.1 meta l4proto != tcp drop")
    xdo("key", "Escape")
    icon = tray_icon()
    xdo("mousemove", "--window", icon, "8", "8")
    xdo("click", "--window", icon, "1")
    press(find("description:Choose a location", "push button", 10))
    pump(0.6)
    click(list_item("Locations", "Germany"))
    reason = find("No server in Germany answered. Try again or choose another location.", None, 120)
    pump(1)
    screenshot(prefix + "-dead-server.png")
    print("the panel says:", reason.name)
    xdo("key", "Escape")
    pump(0.5)
    tray_menu("Germany")
    body = wait_notification("Skyhop could not connect", 120)
    if "No server in Germany answered" not in body:
        fail(f"the failure's notification does not say why: {body}")
    pump(6)

    # A hotel's captive portal takes the network (the lab's check server answers as one; the
    # servers stay unreachable): a failed connection finds it, a notification offers to sign in,
    # and the panel says so where the reason was.
    open(portal_flag, "w").close()
    server_firewall("ip saddr 10.213.1.1 tcp dport != { 8443, 8080 } drop", "ip saddr 10.213.1.1 meta l4proto != tcp drop")
    tray_menu("Connect")
    body = wait_notification("Sign in to this network", 120)
    if "sign in" not in body:
        fail(f"the portal's notification does not say what to do: {body}")
    icon = tray_icon()
    xdo("mousemove", "--window", icon, "8", "8")
    xdo("click", "--window", icon, "1")
    find("Sign in to this network", "push button", 20)
    pump(1)
    screenshot(prefix + "-portal.png")
    print("the panel offers: Sign in to this network")
    # The portal lets the network through: the offer goes.
    os.remove(portal_flag)
    wait_gone("Sign in to this network", 30)
    xdo("key", "Escape")
    pump(0.5)

    # The service unreachable: a refresh of the list says so.
    server_firewall()
    subprocess.run(["kill", service_pid])
    icon = tray_icon()
    xdo("mousemove", "--window", icon, "8", "8")
    xdo("click", "--window", icon, "1")
    press(find("description:Choose a location", "push button"))
    pump(0.6)
    press(find("Refresh", "push button"))
    find("The list was not refreshed", None, 60)
    screenshot(prefix + "-service-unreachable.png")
    print("the list says it was not refreshed")


run(main, prefix)
