#!/usr/bin/env python3
"""Loopback HTTPS server for the model download tests.

It plays two hosts on two ports, "own" (the program's model server) and "hub"
(the public model hub), each with its own certificate. What each host does is
read from a JSON script file at every request, so a test changes behaviour by
rewriting that file:

  {"files": {"name.bin": "/path/to/payload"},
   "own": {"mode": "serve", ...}, "hub": {"mode": "status", "code": 404}}

Modes:
  serve     the file named by the last path segment (404 when unknown), with
            options: honor_range (default true: 206 + Content-Range, 416 past
            the end), range_start (answer 206 from this byte whatever was
            asked), range_unit (the unit's name in Content-Range, default
            "bytes"), extra (bytes appended to the body), close_after (close the
            connection after this many body bytes), chunk + delay_ms (trickle),
            stall_after + stall_seconds (stop sending for a while),
            hold_until + hold_after (stop sending after hold_after body
            bytes, 0 by default, until the file hold_until exists).
  status    an empty answer with "code".
  redirect  "code" (default 302) with "location".

Each request is logged as one JSON line {"host", "path", "range", "ua"}.
A third port, "stranger", answers as "own" does but shows a certificate made
for another host name, so that a client that skips the host-name check is
caught. The chosen ports are written as JSON {"own": port, "hub": port,
"stranger": port} to the ports file once all listen.
"""

import argparse
import json
import os
import re
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG_LOCK = threading.Lock()


def make_handler(host_name, args):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):  # keep test output quiet
            pass

        def do_GET(self):
            with LOG_LOCK, open(args.log, "a") as log:
                log.write(json.dumps({
                    "host": host_name,
                    "path": self.path,
                    "range": self.headers.get("Range", ""),
                    "ua": self.headers.get("User-Agent", ""),
                }) + "\n")
            with open(args.script) as f:
                script = json.load(f)
            rule = script.get(host_name, {"mode": "status", "code": 404})
            mode = rule.get("mode", "serve")
            if mode == "status":
                return self.empty(rule["code"])
            if mode == "redirect":
                return self.empty(rule.get("code", 302), {"Location": rule["location"]})
            name = self.path.rsplit("/", 1)[-1]
            path = script.get("files", {}).get(name)
            if path is None:
                return self.empty(404)
            with open(path, "rb") as f:
                data = f.read()
            status, start, headers = 200, 0, {}
            asked = re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range", ""))
            if "range_start" in rule:
                start = rule["range_start"]
                status = 206
            elif asked and rule.get("honor_range", True):
                start = int(asked.group(1))
                if start >= len(data):
                    return self.empty(416, {"Content-Range": "bytes */%d" % len(data)})
                status = 206
            if status == 206:
                headers["Content-Range"] = "%s %d-%d/%d" % (rule.get("range_unit", "bytes"), start, len(data) - 1,
                                                            len(data))
            body = data[start:] + b"x" * rule.get("extra", 0)
            self.send_response(status)
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            self.send_body(body, rule)
            self.close_connection = True

        def send_body(self, body, rule):
            limit = rule.get("close_after", len(body))
            chunk = rule.get("chunk", 65536)
            delay = rule.get("delay_ms", 0) / 1000.0
            stall_after = rule.get("stall_after")
            hold_after = rule.get("hold_after", 0) if "hold_until" in rule else None
            sent = 0
            try:
                while sent < min(limit, len(body)):
                    if hold_after is not None and sent >= hold_after:
                        while not os.path.exists(rule["hold_until"]):
                            time.sleep(0.05)
                        hold_after = None
                    n = min(chunk, limit - sent, len(body) - sent)
                    if hold_after is not None:
                        n = min(n, hold_after - sent)
                    if stall_after is not None and sent < stall_after <= sent + n:
                        n = stall_after - sent
                    if n > 0:
                        self.wfile.write(body[sent:sent + n])
                        self.wfile.flush()
                        sent += n
                    if stall_after is not None and sent == stall_after:
                        time.sleep(rule.get("stall_seconds", 5))
                        stall_after = None
                    if delay:
                        time.sleep(delay)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                pass
            if sent < len(body):
                # Drop the connection without a TLS close_notify, like a
                # failed peer: the client must see a short body.
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        def empty(self, code, headers=None):
            self.send_response(code)
            for k, v in (headers or {}).items():
                self.send_header(k, v)
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True

    return Handler


class QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes and dropped clients are part of the tests


def serve(host_name, cert, key, args):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server = QuietServer(("127.0.0.1", 0), make_handler(host_name, args))
    server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    p = argparse.ArgumentParser()
    for a in ("ports-file", "script", "log", "own-cert", "own-key", "hub-cert", "hub-key",
              "stranger-cert", "stranger-key"):
        p.add_argument("--" + a, required=True)
    args = p.parse_args()
    ports = {
        "own": serve("own", args.own_cert, args.own_key, args),
        "hub": serve("hub", args.hub_cert, args.hub_key, args),
        "stranger": serve("own", args.stranger_cert, args.stranger_key, args),
    }
    tmp = args.ports_file + ".tmp"
    with open(tmp, "w") as f:
        json.dump(ports, f)
    os.rename(tmp, args.ports_file)
    # Runs until the test kills it; also ends when the test process is gone.
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)


if __name__ == "__main__":
    sys.exit(main())
