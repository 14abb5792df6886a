#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Local stand-in for the Safe Browsing list service (protocol version 1).

Answers GET /safebrowsing/update?client=api&apikey=KEY&version=NAME:MAJOR:MINOR on 127.0.0.1.
Each list is a history of versions; a client at MAJOR:MINOR gets
  - the whole list, "[NAME 1.N]" and one "+TEXT" line per hash text, when it holds no data
    (minor -1) or a version the history does not know (or another major version);
  - the changes since its version, "[NAME 1.N update]" and "-TEXT" / "+TEXT" lines, otherwise
    (only the header when it is already at the newest version).
Every body ends with an empty line. The answer is plain (Content-Length) unless --chunked is
given; the connection is closed after each answer. With --slow BYTES:SECONDS the body is sent
in pieces of BYTES with a pause of SECONDS before each (a slow network, for overlap tests).

With --tls-cert FILE --tls-key FILE it speaks HTTPS only (TLS 1.2 or later) with that
certificate chain and key. A request whose Host header does not carry the port the client
connected to (none for 80 over http, or 443 over https) is answered with 400, as a virtual host
server would send it elsewhere.

Lists come from a JSON file (--lists), re-read whenever it changes, so that a new version can
be published between two requests:
  {"goog-black-hash": [{"version": 1, "add": ["0123...", ...]},
                       {"version": 2, "add": [...], "remove": [...]}],
   "goog-malware-hash": [...]}
Each version applies its "add" and "remove" texts to the one before it.
--generate N instead gives each of the two lists one version (1.1) of N random 32-hex texts.

With --apikey-file, a request whose apikey differs from the file's first line is answered with
403. Requests are logged as "METHOD TARGET STATUS", then a tab and "Name: value" for each
request header; the apikey value is logged as "*" (it is a secret).

Prints "PORT <n>" on standard output once it listens.
"""
import argparse
import json
import os
import random
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LIST_NAMES = ("goog-black-hash", "goog-malware-hash")
MAJOR_VERSION = 1
WRITE_PIECE = 1 << 20


class Lists:
    """The versions of every list, and the answers already built from them."""

    def __init__(self, path=None, generate=0):
        self.path = path
        self.lock = threading.Lock()
        self.stamp = None
        self.history = {}
        self.cache = {}
        if generate:
            self.history = {name: [(1, generated_texts(name, generate))] for name in LIST_NAMES}

    def refresh(self):
        """Re-reads the JSON file when its size or time changed."""
        if not self.path:
            return
        status = os.stat(self.path)
        stamp = (status.st_mtime_ns, status.st_size)
        if stamp == self.stamp:
            return
        with open(self.path, encoding="utf-8") as source:
            data = json.load(source)
        history = {}
        for name, versions in data.items():
            texts = set()
            history[name] = []
            for entry in sorted(versions, key=lambda e: int(e["version"])):
                texts = (texts - set(entry.get("remove", []))) | set(entry.get("add", []))
                history[name].append((int(entry["version"]), sorted(texts)))
        self.history, self.cache, self.stamp = history, {}, stamp

    def answer(self, name, major, minor, chunk_size=0):
        """The body for a client of list `name` at major.minor, framed in chunks of chunk_size
        bytes unless that is 0; None for an unknown list."""
        with self.lock:
            self.refresh()
            versions = self.history.get(name)
            if not versions:
                return None
            known = {version: texts for version, texts in versions}
            newest, newest_texts = versions[-1]
            since = minor if major == MAJOR_VERSION and minor in known and minor != -1 else None
            key = (name, since, newest, chunk_size)
            body = self.cache.get(key)
            if body is None:
                if since is None:
                    lines = [f"[{name} {MAJOR_VERSION}.{newest}]\n"]
                    lines += [f"+{text}\n" for text in newest_texts]
                else:
                    old, new = set(known[since]), set(newest_texts)
                    lines = [f"[{name} {MAJOR_VERSION}.{newest} update]\n"]
                    lines += [f"-{text}\n" for text in sorted(old - new)]
                    lines += [f"+{text}\n" for text in sorted(new - old)]
                lines.append("\n")
                body = "".join(lines).encode("latin-1")
                if chunk_size:
                    body = chunked(body, chunk_size)
                self.cache[key] = body
            return body


def generated_texts(name, count):
    data = random.Random(name).randbytes(16 * count).hex()
    return [data[i:i + 32] for i in range(0, 32 * count, 32)]


def chunked(body, size):
    pieces = []
    for start in range(0, len(body), size):
        piece = body[start:start + size]
        pieces.append(b"%x\r\n" % len(piece) + piece + b"\r\n")
    pieces.append(b"0\r\n\r\n")
    return b"".join(pieces)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "PelmoListService/1.0"

    def log_message(self, format, *args):
        pass

    def record(self, target, status):
        headers = "".join(f"\t{name}: {value}" for name, value in self.headers.items())
        line = f"{self.command} {target} {status}{headers}\n"
        with self.server.log_lock, open(self.server.log_path, "a", encoding="utf-8") as log:
            log.write(line)

    def do_GET(self):
        self.close_connection = True
        path, _, query = self.path.partition("?")
        fields = []
        for field in query.split("&") if query else []:
            key, _, value = field.partition("=")
            fields.append((key, value))
        values = dict(fields)
        logged = "&".join(f"{k}=*" if k == "apikey" else f"{k}={v}" for k, v in fields)
        target = path + ("?" + logged if query else "")

        if not self.host_names_our_port():
            return self.fail(target, 400)
        if path != "/safebrowsing/update":
            return self.fail(target, 404)
        if values.get("client") != "api":
            return self.fail(target, 400)
        if self.server.api_key is not None and values.get("apikey") != self.server.api_key:
            return self.fail(target, 403)
        try:
            name, major, minor = values.get("version", "").rsplit(":", 2)
            major, minor = int(major), int(minor)
        except ValueError:
            return self.fail(target, 400)
        body = self.server.lists.answer(name, major, minor, self.server.chunk_size)
        if body is None:
            return self.fail(target, 400)

        self.record(target, 200)
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Connection", "close")
        if self.server.chunk_size:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        view = memoryview(body)
        piece, pause = self.server.slow or (WRITE_PIECE, 0)
        for start in range(0, len(view), piece):
            if pause:
                self.wfile.flush()
                time.sleep(pause)
            self.wfile.write(view[start:start + piece])

    def host_names_our_port(self):
        host = self.headers.get("Host", "")
        port = self.server.server_address[1]
        default = 443 if self.server.tls else 80
        given = host.rsplit(":", 1)[1] if ":" in host.rsplit("]", 1)[-1] else None
        return given == str(port) or (given is None and port == default and host != "")

    def fail(self, target, code):
        self.record(target, code)
        page = f"Error {code}\n".encode()
        self.send_response(code)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(page)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(page)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: a free one)")
    parser.add_argument("--log", default=os.devnull, help="file that receives one line per request")
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--lists", help="JSON file with the versions of each list")
    source.add_argument("--generate", type=int, help="N random hash texts per list")
    parser.add_argument("--apikey-file", help="file whose first line is the only accepted key")
    parser.add_argument("--chunked", action="store_true", help="send chunked bodies")
    parser.add_argument("--chunk-size", type=int, default=65536, help="bytes per chunk")
    parser.add_argument("--slow", metavar="BYTES:SECONDS",
                        help="send bodies in pieces of BYTES, pausing SECONDS before each")
    parser.add_argument("--tls-cert", help="speak HTTPS with this certificate chain (PEM)")
    parser.add_argument("--tls-key", help="the certificate's private key (PEM)")
    args = parser.parse_args()
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.tls = bool(args.tls_cert)
    if server.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(args.tls_cert, args.tls_key)
        # The handshake happens in each connection's own thread, at its first read, so a client
        # that refuses the certificate never holds up the others.
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
        server.handle_error = lambda request, address: None
    server.lists = Lists(path=args.lists, generate=args.generate or 0)
    server.lists.refresh()
    server.api_key = None
    if args.apikey_file:
        with open(args.apikey_file, encoding="utf-8") as key_file:
            server.api_key = key_file.readline().strip()
    server.chunk_size = args.chunk_size if args.chunked else 0
    server.slow = None
    if args.slow:
        piece, pause = args.slow.split(":")
        server.slow = (max(1, int(piece)), float(pause))
    server.log_path = args.log
    server.log_lock = threading.Lock()
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
