#!/usr/bin/python3
"""A user's browser, scripted, for the sign-in tests: installed as `xdg-open` on PATH. It opens the
authorization page, answers the provider's consent page as SKYHOP_TEST_BROWSER_MODE says ("allow",
"deny") or walks away ("never"), follows the redirects back to the app's loopback address, and does
what that page's script does (hand the address's fragment back). "forge" allows too, but first sends
the loopback address what a local attacker would: answers without the flow's state or with a wrong
one (each logged with the status it got). Trusts SKYHOP_TEST_BROWSER_CA;
writes what it did to SKYHOP_TEST_BROWSER_LOG (paths only: no codes or tokens)."""
import os
import re
import ssl
import sys
import urllib.error
import urllib.parse
import urllib.request

mode = os.environ.get("SKYHOP_TEST_BROWSER_MODE", "allow")
log = open(os.environ.get("SKYHOP_TEST_BROWSER_LOG", os.devnull), "a")
url = sys.argv[1]


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


context = ssl.create_default_context(cafile=os.environ.get("SKYHOP_TEST_BROWSER_CA"))
opener = urllib.request.build_opener(NoRedirect, urllib.request.HTTPSHandler(context=context))


def get(address):
    try:
        with opener.open(address, timeout=10) as r:
            return r.status, r.headers, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode()
    except OSError:  # a page that closes without an answer, as a browser would show it
        return 0, {}, ""


status, headers, page = get(url)
log.write("opened %s %d\n" % (urllib.parse.urlsplit(url).path, status))
if mode == "never" or status != 200:
    sys.exit(0)
link = re.search(r'id="%s" href="([^"]+)"' % ("deny" if mode == "deny" else "allow"), page)
if not link:
    log.write("no consent link\n")
    sys.exit(1)
address = urllib.parse.urljoin(url, link.group(1).replace("&amp;", "&"))
forged = False
for _ in range(5):
    if mode == "forge" and not forged and address.startswith("http://127.0.0.1:"):  # the app's, not the provider's
        forged = True
        base = "http://%s" % urllib.parse.urlsplit(address).netloc
        for attempt in ("/?error=access_denied", "/?error=access_denied&state=forged", "/?code=forged&state=forged",
                        "/token?error=access_denied", "/token?access_token=forged&state=forged", "/favicon.ico"):
            forged_status, _, _ = get(base + attempt)
            log.write("forged %s %d\n" % (attempt.split("=")[0], forged_status))
    status, headers, page = get(address)
    if status in (301, 302, 303, 307, 308):
        address = urllib.parse.urljoin(address, headers["Location"])
        continue
    break
log.write("landed %s %d\n" % (urllib.parse.urlsplit(address).netloc, status))
fragment = urllib.parse.urlsplit(address).fragment
script = re.search(r"fetch\('(/[a-z]+\?)' \+ location\.hash\.substring\(1\)\)", page)
if script and fragment:
    status, _, _ = get(urllib.parse.urljoin(address, script.group(1) + fragment))
    log.write("handed back the fragment %d\n" % status)
log.write("done %s\n" % mode)
