#!/usr/bin/python3
"""A hotel network's captive portal for the lab, run in the gateway's host.

  portal-lab.py portal ADDRESS AFTER_SIGN_IN_ADDRESS
      DNS (UDP 53) answers every name with ADDRESS until someone signs in, then with
      AFTER_SIGN_IN_ADDRESS; the web server (TCP 80) sends every request to its sign-in page
      (http://ADDRESS/login) until the form there is posted (accept=yes), then deletes the gateway's
      nftables table "portal" (what held the network) and answers 200. GET /reset puts the portal
      back (the test makes the table again). Every request is logged.
  portal-lab.py check ADDRESS [PORT [PORTAL_FLAG]]
      The network's far side: 204 with no content for every request on ADDRESS:PORT (80), or, while
      the file PORTAL_FLAG exists, a portal's redirect to its sign-in page.
"""
import os
import socket
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

state = {"signed_in": False}


def log(*words):
    print(*words, flush=True)


def dns(address, after):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, 53))
    while True:
        query, peer = s.recvfrom(1500)
        if len(query) < 12:
            continue
        # The question: labels up to the root, then type and class.
        end = 12
        while end < len(query) and query[end] != 0:
            end += 1 + query[end]
        question = query[12:end + 5]
        name = ".".join(query[i + 1:i + 1 + query[i]].decode(errors="replace") for i in _labels(query, 12, end))
        answer_address = after if state["signed_in"] else address
        header = query[:2] + b"\x81\x80" + b"\x00\x01\x00\x01\x00\x00\x00\x00"
        record = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x05\x00\x04" + socket.inet_aton(answer_address)
        s.sendto(header + question + record, peer)
        log("dns", peer[0], name, answer_address)


def _labels(query, start, end):
    i = start
    while i < end:
        yield i
        i += 1 + query[i]


class Portal(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        log("web", self.client_address[0], "GET", self.headers.get("Host", ""), self.path)
        if self.path == "/reset":
            state["signed_in"] = False
            return self.reply(200, b"reset")
        if state["signed_in"]:
            return self.reply(200, b"you are online")
        if self.path == "/login":
            return self.reply(200, b'<form method="post" action="/login"><input name="accept" value="yes"><button>Accept</button></form>',
                              [("Content-Type", "text/html")])
        self.reply(302, b"", [("Location", "http://%s/login" % self.server.portal_address)])

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode(errors="replace")
        log("web", self.client_address[0], "POST", self.path, body)
        if self.path == "/login" and "accept=yes" in body:
            state["signed_in"] = True
            subprocess.run(["nft", "delete", "table", "inet", "portal"], check=False)
            log("signed in")
            return self.reply(200, b"welcome")
        self.reply(403, b"no")


class Check(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        log("check", self.client_address[0], self.headers.get("Host", ""), self.path)
        if self.server.portal_flag and os.path.exists(self.server.portal_flag):
            self.send_response(302)
            self.send_header("Location", "http://%s/login" % self.server.server_address[0])
        else:
            self.send_response(204)
        self.send_header("Connection", "close")
        self.end_headers()


def main():
    mode, address = sys.argv[1], sys.argv[2]
    if mode == "portal":
        threading.Thread(target=dns, args=(address, sys.argv[3]), daemon=True).start()
        server = ThreadingHTTPServer((address, 80), Portal)
        server.portal_address = address
    else:
        server = ThreadingHTTPServer((address, int(sys.argv[3]) if len(sys.argv) > 3 else 80), Check)
        server.portal_flag = sys.argv[4] if len(sys.argv) > 4 else None
    log("listening", mode, address)
    server.serve_forever()


if __name__ == "__main__":
    main()
