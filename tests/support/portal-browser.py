#!/usr/bin/python3
"""A stand-in for the sign-in window's browser, as the app starts it: PAGE is the page to open,
PROFILE the private profile folder the app made for it (it must exist and be empty: nothing of the
user's own browser), MODE_FILE names what to do ("sign-in": follow the portal's redirect to its
form and post it, then stay open like a window; "close": close at once). Lookups go through the
system's resolver, as a browser's do. What it did goes to standard output.

  portal-browser.py PAGE PROFILE MODE_FILE
"""
import os
import sys
import time
import urllib.parse
import urllib.request


def main():
    page, profile, mode_file = sys.argv[1:4]
    with open(mode_file) as f:
        mode = f.read().strip()
    if not os.path.isdir(profile) or os.listdir(profile):
        print("the profile is not a fresh folder:", profile, flush=True)
        sys.exit(2)
    print("window open on", page, "with a fresh profile", flush=True)
    if mode == "close":
        print("window closed", flush=True)
        return
    opener = urllib.request.build_opener(urllib.request.HTTPRedirectHandler())
    landed = opener.open(page, timeout=10)
    login = landed.geturl()
    print("landed on", login, flush=True)
    reply = opener.open(urllib.request.Request(login, data=urllib.parse.urlencode({"accept": "yes"}).encode()), timeout=10)
    print("signed in:", reply.read().decode(errors="replace"), flush=True)
    time.sleep(600)  # the window stays open until it is closed


main()
