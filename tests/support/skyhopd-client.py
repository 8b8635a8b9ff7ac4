#!/usr/bin/python3
"""Sends one request to skyhopd and prints the reply as JSON (for the integration tests).
   skyhopd-client.py SOCKET OP [JSON-ARGUMENTS]"""
import json, socket, struct, sys

path, op = sys.argv[1], sys.argv[2]
args = json.loads(sys.argv[3]) if len(sys.argv) > 3 else {}
args.update({"id": 1, "op": op})
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(path)
body = json.dumps(args).encode()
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
            print(json.dumps(msg, sort_keys=True))
            sys.exit(0 if msg.get("ok") else 1)
