"""An HTTP(S) server for the tests of Dorvex's HTTP client.

Every request is recorded, before it is answered, as one file in the record
folder (req-0001, req-0002, ...): the request line, the header lines as
received ("Name: value"), an empty line, and the body. The answer is chosen by
the query of the request's target:

  status=N          the status (default 200)
  body=TEXT         the body (default "ok")
  size=N            a body of N bytes of "0123456789" repeated
  file=PATH         the bytes of that file as the body
  header=NAME:VALUE a header line of the answer (repeatable)
  location=URL      a Location header
  chain=N           while N > 0: 302 to the same path with chain=N-1
  hang=1            no answer: waits until the client closes
  raw=HEX           these bytes as they are, then the connection is closed

Usage: capture_server.py RECORD_FOLDER [CERT KEY]. Listens on 127.0.0.1 on a
port of the system's choice and prints "PORT n" when it serves.
"""

import http.server
import os
import ssl
import sys
import threading
import urllib.parse

record_dir = sys.argv[1]
counter_lock = threading.Lock()
counter = [0]


def pattern(size):
    return (b"0123456789" * (size // 10 + 1))[:size]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body):
        with counter_lock:
            counter[0] += 1
            number = counter[0]
        head = self.requestline + "\n"
        for name, value in self.headers.items():
            head += "%s: %s\n" % (name, value)
        path = os.path.join(record_dir, "req-%04d" % number)
        with open(path + ".tmp", "wb") as f:
            f.write(head.encode("latin-1") + b"\n" + body)
        os.rename(path + ".tmp", path)

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        self.record(body)
        target = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(target.query, keep_blank_values=True)
        first = lambda name, default: query.get(name, [default])[0]
        if first("hang", "") == "1":
            self.connection.settimeout(None)
            while self.connection.recv(4096):
                pass
            self.close_connection = True
            return
        if "raw" in query:
            self.wfile.write(bytes.fromhex(first("raw", "")))
            self.wfile.flush()
            self.close_connection = True
            return
        status = int(first("status", "200"))
        headers = []
        chain = int(first("chain", "0"))
        if chain > 0:
            status = 302
            rest = {k: v for k, v in query.items() if k != "chain"}
            rest["chain"] = [str(chain - 1)]
            headers.append(("Location", target.path + "?" + urllib.parse.urlencode(rest, doseq=True)))
        if "location" in query:
            headers.append(("Location", first("location", "")))
        for item in query.get("header", []):
            name, _, value = item.partition(":")
            headers.append((name, value))
        if "size" in query:
            reply = pattern(int(first("size", "0")))
        elif "file" in query:
            with open(first("file", ""), "rb") as f:
                reply = f.read()
        else:
            reply = first("body", "ok").encode("latin-1")
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(reply)))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(reply)
        self.close_connection = True

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
if len(sys.argv) >= 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
