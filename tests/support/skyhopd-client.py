#!/usr/bin/python3
"""Sends one request to skyhopd and prints the reply as JSON (for the integration tests).
   skyhopd-client.py SOCKET OP [JSON-ARGUMENTS] [--until-status=N]
   With --until-status the connection stays open after the reply until skyhopd's status event says
   the request's "identifier" reached status N; then it prints {"seconds": time since the request}."""
import json, socket, struct, sys, time

argv = [a for a in sys.argv[1:] if not a.startswith("--until-status=")]
until = [int(a.split("=", 1)[1]) for a in sys.argv[1:] if a.startswith("--until-status=")]
path, op = argv[0], argv[1]
args = json.loads(argv[2]) if len(argv) > 2 else {}
args.update({"id": 1, "op": op})
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(path)
if until:
    s.settimeout(30)
body = json.dumps(args).encode()
t0 = time.monotonic()
s.sendall(struct.pack(">I", len(body)) + body)
buf = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        sys.exit("skyhopd closed the connection")
    buf += chunk
    while len(buf) >= 4:
        (n,) = struct.unpack(">I", buf[:4])
        if len(buf) < 4 + n:
            break
        msg, buf = json.loads(buf[4:4 + n]), buf[4 + n:]
        if msg.get("id") == 1:
            if not until or not msg.get("ok"):
                print(json.dumps(msg, sort_keys=True))
                sys.exit(0 if msg.get("ok") else 1)
        elif until and msg.get("event") == "status" and msg.get("identifier") == args.get("identifier") \
                and msg.get("status") == until[0]:
            print(json.dumps({"seconds": time.monotonic() - t0}))
            sys.exit(0)
