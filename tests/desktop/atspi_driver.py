"""What the desktop tests' drivers share: the accessibility tree of the tray app (AT-SPI), found
through the "showing" and name-change events (Qt leaves popup windows out of the application's
children), pressed through its actions; the pointer and keyboard (xdotool); screenshots."""
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

seen = {}
windows = []  # menus, dialogs and popups announce themselves, not their contents
WINDOW_ROLES = ("menu", "popup menu", "dialog", "frame", "window", "alert")


def remember(acc, announced=False):
    try:
        name = acc.name
        if name:
            seen.setdefault(name, []).append(acc)
        description = acc.description
        if description:
            seen.setdefault("description:" + description, []).append(acc)
        if announced and acc.getRoleName() in WINDOW_ROLES:
            windows.append(acc)
    except Exception:
        pass


focused = []  # the names of the objects that took the focus, in order


def role_name(acc):
    """The role as the drivers name it: newer AT-SPI (Debian 13) calls a push button "button"."""
    name = acc.getRoleName()
    return "push button" if name == "button" else name


def on_event(event):
    remember(event.source, announced=True)
    try:
        if event.type.startswith("object:state-changed:focused") and event.detail1:
            focused.append(event.source.name)
    except Exception:
        pass


def pump(seconds):
    ctx = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while ctx.pending():
            ctx.iteration(False)
        time.sleep(0.02)


def walk(acc, depth=0):
    if depth > 12:
        return
    remember(acc)
    try:
        for i in range(acc.childCount):
            walk(acc.getChildAtIndex(i), depth + 1)
    except Exception:
        pass


def find(name, role=None, timeout=30.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == "skyhop":
                walk(app)
        for window in list(windows):
            walk(window)
        for acc in reversed(seen.get(name, [])):
            try:
                acc.clearCache()
                if acc.name != name and "description:" + acc.description != name:
                    continue
                if role and role_name(acc) != role:
                    continue
                state = acc.getState()
                if state.contains(pyatspi.STATE_SHOWING) and state.contains(pyatspi.STATE_SENSITIVE):
                    return acc
            except Exception:
                continue
        pump(0.2)
    details = []
    for acc in seen.get(name, []):
        try:
            details.append((acc.getRoleName(), [pyatspi.stateToString(s) for s in acc.getState().getStates()]))
        except Exception as e:
            details.append(str(e))
    raise SystemExit(f"FAILED: no showing, enabled '{name}' ({role}) after {timeout:.0f} s; seen: {sorted(seen)}; {details}")


def list_item(list_name, name, timeout=30.0):
    """A row of a list. The rows are the list's children: look through the list itself (Qt
    announces the list, not each row, when a screen slides in)."""
    rows = find(list_name, "list")
    end = time.monotonic() + timeout
    while True:
        rows.clearCache()
        walk(rows)
        try:
            return find(name, "list item", 1)
        except SystemExit:
            if time.monotonic() > end:
                raise


def showing(name):
    """Whether anything of that name shows to assistive technology now."""
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == "skyhop":
            walk(app)
    for acc in seen.get(name, []):
        try:
            acc.clearCache()
            if acc.getState().contains(pyatspi.STATE_SHOWING):
                return True
        except Exception:
            pass
    return False


def tab_walk(inside, presses=8):
    """Tab and Shift-Tab from the focus: every control that takes the focus is one of `inside`."""
    for key in ["Tab"] * presses + ["shift+Tab"] * presses:
        before = len(focused)
        xdo("key", key)
        pump(0.15)
        for name in focused[before:]:
            if name not in inside:
                raise SystemExit(f"FAILED: {key} took the focus to '{name}', outside {sorted(inside)}")


def wait_gone(name, timeout=60.0):
    """Until nothing of that name shows (the loading overlay, say)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        showing = False
        for acc in seen.get(name, []):
            try:
                acc.clearCache()
                showing = showing or acc.getState().contains(pyatspi.STATE_SHOWING)
            except Exception:
                pass
        if not showing:
            return
        pump(0.2)
    raise SystemExit(f"FAILED: '{name}' still showing after {timeout:.0f} s")


def press(acc):
    print(f"press '{acc.name}'", file=sys.stderr)
    action = acc.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("Press", "press", "click"):
            action.doAction(i)
            return
    action.doAction(0)


def click(acc):
    """A mouse click in the middle of the object (list rows have no action to press)."""
    print(f"click '{acc.name}'", file=sys.stderr)
    ext = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    xdo("mousemove", str(ext.x + ext.width // 2), str(ext.y + ext.height // 2))
    xdo("click", "1")


def connected(prefix, label):
    """Waits for "Connected" (confirming the IPSec guide if it comes), then a screenshot."""
    started = time.monotonic()
    end = started + 90
    while True:
        try:
            find("Connected", "push button", 1)
            break
        except SystemExit:
            if time.monotonic() > end:
                raise
        try:
            guide = find("Got it, connect", "push button", 0.5)
            screenshot(prefix + "-guide.png")
            press(guide)
        except SystemExit:
            pass
    print(f"{label}: connected in {time.monotonic() - started:.1f} s")
    pump(3.5)  # the emblem has assembled, the rates have a first sample


def connect_check_disconnect(prefix, check, label="best location"):
    """The connect button pressed, "Connected", CHECK (a command, if any) run through the tunnel, the
    button pressed again; screenshots PREFIX-connecting, -connected and -disconnected."""
    press(find("Tap to connect", "push button", 60))
    pump(0.6)
    screenshot(prefix + "-connecting.png")
    connected(prefix, label)
    screenshot(prefix + "-connected.png")
    if check and subprocess.run(check).returncode != 0:
        raise SystemExit("FAILED: the check through the tunnel: " + " ".join(check))
    disconnect()
    screenshot(prefix + "-disconnected.png")


def disconnect():
    press(find("Connected", "push button"))
    find("Tap to connect", "push button", 60)


def xdo(*args):
    return subprocess.run(["xdotool", *args], check=True, capture_output=True, text=True).stdout.strip()


def tray_icon():
    # Qt's XEmbed icon: a small window that trayer swallowed (the app's own windows are larger).
    # xdotool's search fails while no window of the class is there yet (the caller may wait for one).
    found = subprocess.run(["xdotool", "search", "--classname", "skyhop"], capture_output=True, text=True).stdout
    for wid in found.split():
        geometry = xdo("getwindowgeometry", "--shell", wid)
        values = dict(line.split("=") for line in geometry.splitlines())
        if int(values["WIDTH"]) <= 64 and int(values["HEIGHT"]) <= 64:
            return wid
    raise SystemExit("FAILED: no tray icon")


def click_tray(button):
    icon = tray_icon()
    xdo("mousemove", "--window", icon, "8", "8")
    xdo("click", "--window", icon, str(button))


def screenshot(path):
    subprocess.run(["import", "-window", "root", path], check=True)


def listen():
    """Listening to a state also keeps the cached state of every object up to date."""
    for kind in ("object:state-changed:showing", "object:state-changed:visible", "object:state-changed:sensitive",
                 "object:state-changed:enabled", "object:property-change:accessible-name", "object:state-changed:focused"):
        pyatspi.Registry.registerEventListener(on_event, kind)


def quit_from_tray():
    """The tray menu's Quit: a right click on the icon (Escape first: an open popup swallows the
    first click)."""
    xdo("key", "Escape")
    pump(0.3)
    click_tray(3)
    press(find(" Quit Skyhop", None, 20))


def run(main, prefix):
    """Runs a driver's main; a failure leaves a screenshot PREFIX-failure.png."""
    try:
        main()
    except SystemExit as failure:
        if failure.code not in (0, None):
            screenshot(prefix + "-failure.png")
        raise
