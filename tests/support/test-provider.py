#!/usr/bin/python3
"""A stand-in tunnel provider for skyhopd's tests. It speaks the provider protocol on descriptor 3
and behaves according to the start option "host":

  connect.test   start completes; replies "pong:<message>" to app messages
  fail.test      start completes with an error
  crash.test     start completes, then the process dies without a word
  silent.test    never answers the start
  settings.test  creates the TUN device "sktun0", asks for network settings, then completes
                 (needs root; used inside a test namespace)
  reconnect.test start completes, reasserts after 0.3 s and is back 0.3 s later
  stubborn.test  start completes; stop requests are ignored (it has to be killed)

Every stop makes it exit 0.2 s later, like the real provider. It writes what it receives, without the
password, to the file named by SKYHOP_TEST_PROVIDER_LOG when that is set."""
import base64, json, os, socket, struct, subprocess, sys, time

fd = int(os.environ.get("SKYHOP_PROVIDER_FD", "3"))
sock = socket.socket(fileno=fd)
log_path = os.environ.get("SKYHOP_TEST_PROVIDER_LOG")
buf = b""


def log(text):
    if log_path:
        with open(log_path, "a") as f:
            f.write(text + "\n")


def send(msg):
    body = json.dumps(msg).encode()
    sock.sendall(struct.pack(">I", len(body)) + body)


def frames():
    global buf
    while True:
        while len(buf) >= 4:
            (n,) = struct.unpack(">I", buf[:4])
            if len(buf) < 4 + n:
                break
            body, buf = buf[4 : 4 + n], buf[4 + n :]
            yield json.loads(body)
        chunk = sock.recv(65536)
        if not chunk:
            return
        buf += chunk


def settle_and_exit():
    time.sleep(0.2)
    if created_tun:
        subprocess.run(["ip", "link", "del", "sktun0"], stderr=subprocess.DEVNULL)
    sys.exit(0)


created_tun = False
mode = None
for m in frames():
    op = m.get("op")
    if op == "start":
        options = dict(m.get("options") or {})
        if "password" in options:
            options["password"] = "<hidden>"
        log("start " + json.dumps(options, sort_keys=True))
        mode = (m.get("options") or {}).get("host", "connect.test")
        if mode == "fail.test":
            send({"op": "startCompleted", "error": {"domain": "test", "code": 2003, "description": "auth failed"}})
        elif mode == "silent.test":
            pass
        elif mode == "settings.test":
            subprocess.run(["ip", "tuntap", "add", "dev", "sktun0", "mode", "tun"], check=True)
            created_tun = True
            send({"op": "setNetworkSettings", "id": 1, "settings": {
                "interfaceName": "sktun0", "tunnelRemoteAddress": "10.213.1.2", "mtu": 1400,
                "ipv4": {"addresses": [{"destination": "10.213.77.2", "prefixLength": 24}],
                         "includedRoutes": [{"destination": "0.0.0.0", "prefixLength": 0}],
                         "excludedRoutes": [{"destination": "10.213.1.2", "prefixLength": 32}]},
                "dns": {"servers": ["10.213.77.1"], "searchDomains": ["lab.skyhop.test"]}}})
        else:
            send({"op": "startCompleted", "error": None})
            if mode == "crash.test":
                time.sleep(0.3)
                os._exit(3)
            if mode == "reconnect.test":
                time.sleep(0.3)
                send({"op": "reasserting", "value": True})
                time.sleep(0.3)
                send({"op": "reasserting", "value": False})
    elif op == "networkSettingsResult":
        log("settings " + json.dumps(m.get("error")))
        send({"op": "startCompleted", "error": None if m.get("error") is None else
              {"domain": "test", "code": 1, "description": m.get("error")}})
    elif op == "appMessage":
        data = base64.b64decode(m["data"])
        log("message " + data.decode(errors="replace"))
        if data == b"noreply":
            continue
        send({"op": "appMessageReply", "id": m["id"], "data": base64.b64encode(b"pong:" + data).decode()})
    elif op == "stop":
        log("stop %s" % m.get("reason"))
        if mode == "stubborn.test":
            continue
        settle_and_exit()
settle_and_exit()
