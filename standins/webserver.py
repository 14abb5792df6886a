#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Local stand-in for the maker's web server.

Serves the files of one folder over HTTP (or HTTPS, given a certificate and its key) on
127.0.0.1 and appends one line per request to a
log file: "METHOD TARGET STATUS", then a tab and "Name: value" for each request header.

A path may begin with any number of these prefixes, which tests use to make faults:
  /_status/CODE/...        answer with that status and a small HTML error page
  /_break/BYTES/...        announce the whole file, send only its first BYTES bytes, then close
  /_delay/MS/...           wait MS milliseconds before answering
  /_throttle/BPS/...       send the body at about BPS bytes per second
  /_hang/...               read the request and never answer (until the server stops)
  /_redirect/...           answer 302 with Location set to the rest of the path; a rest that
                           begins with "http:" or "https:" is a whole URL (/_redirect/http://h:p/f)
Example: /_delay/500/_throttle/65536/update.zip

Prints "PORT <n>" on standard output once it listens.
"""
import argparse
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CONTENT_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".htm": "text/html; charset=utf-8",
    ".js": "application/javascript",
    ".css": "text/css",
    ".png": "image/png",
    ".gif": "image/gif",
    ".jpg": "image/jpeg",
    ".txt": "text/plain; charset=utf-8",
    ".cfg": "text/plain; charset=utf-8",
    ".zip": "application/zip",
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "PelmoStandin/1.0"

    def log_message(self, format, *args):  # the request log replaces the default stderr lines
        pass

    def record(self, status):
        headers = "".join(f"\t{name}: {value}" for name, value in self.headers.items())
        line = f"{self.command} {self.path} {status}{headers}\n"
        with self.server.log_lock, open(self.server.log_path, "a", encoding="utf-8") as log:
            log.write(line)

    def setup(self):
        # The TLS handshake runs on the connection's own thread, so a client that stalls it
        # holds up no other connection.
        if self.server.tls_context is not None:
            self.request.settimeout(30)
            try:
                self.request = self.server.tls_context.wrap_socket(self.request, server_side=True)
            except (ssl.SSLError, OSError):
                self.request.close()
                raise
            self.request.settimeout(None)
        super().setup()

    def handle_one_request(self):
        # A client that abandons a transfer is normal here (tests cancel downloads on purpose).
        try:
            super().handle_one_request()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def do_HEAD(self):
        self.handle_request(send_body=False)

    def do_CONNECT(self):
        # As a proxy it opens no tunnels, but logs what an https client would have reached.
        self.record(405)
        self.send_page(405, send_body=True)

    def do_GET(self):
        self.handle_request(send_body=True)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        if length:
            self.rfile.read(length)
        self.handle_request(send_body=True)

    def handle_request(self, send_body):
        target = urllib.parse.urlsplit(self.path)
        parts = [urllib.parse.unquote(p) for p in target.path.split("/")[1:]]
        delay_ms, throttle, break_after = 0, None, None
        while parts and parts[0].startswith("_"):
            word = parts[0]
            if word == "_status" and len(parts) > 1:
                code = int(parts[1])
                self.record(code)
                return self.send_page(code, send_body)
            if word == "_redirect":
                self.record(302)
                location = "/".join(parts[1:])
                if not location.startswith(("http://", "https://")):
                    location = "/" + location
                if target.query:
                    location += "?" + target.query
                self.send_response(302)
                self.send_header("Location", location)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if word == "_hang":
                self.record("hang")
                while not self.server.stopping.wait(1):
                    pass
                self.close_connection = True
                return
            if word == "_delay" and len(parts) > 1:
                delay_ms = int(parts[1])
            elif word == "_throttle" and len(parts) > 1:
                throttle = max(1, int(parts[1]))
            elif word == "_break" and len(parts) > 1:
                break_after = int(parts[1])
            else:
                break
            parts = parts[2:]
        if delay_ms:
            time.sleep(delay_ms / 1000.0)

        relative = "/".join(parts)
        path = os.path.realpath(os.path.join(self.server.root, relative))
        if not (path == self.server.root or path.startswith(self.server.root + os.sep)):
            self.record(403)
            return self.send_page(403, send_body)
        if os.path.isdir(path):
            path = os.path.join(path, "index.html")
        if not os.path.isfile(path):
            self.record(404)
            return self.send_page(404, send_body)

        size = os.path.getsize(path)
        self.record(200)
        self.send_response(200)
        content_type = CONTENT_TYPES.get(os.path.splitext(path)[1].lower(), "application/octet-stream")
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(size))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if not send_body:
            return
        self.wfile.flush()
        with open(path, "rb") as body:
            if break_after is not None:
                self.wfile.write(body.read(min(break_after, size)))
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            if throttle is not None:
                piece = max(1, min(65536, throttle // 10))
                while True:
                    data = body.read(piece)
                    if not data:
                        break
                    self.wfile.write(data)
                    self.wfile.flush()
                    time.sleep(len(data) / throttle)
                return
            self.connection.sendfile(body)

    def send_page(self, code, send_body):
        page = (f"<html><head><title>{code}</title></head>"
                f"<body><h1>Error {code}</h1></body></html>\n").encode()
        self.send_response(code)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        if send_body:
            self.wfile.write(page)


class Server(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # A client that refuses the certificate (tests make it do so) ends the handshake.
        if isinstance(sys.exc_info()[1], (ssl.SSLError, ConnectionError, TimeoutError)):
            return
        super().handle_error(request, client_address)


def argument_parser(description=__doc__):
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", required=True, help="folder to serve")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: a free one)")
    parser.add_argument("--log", default=os.devnull, help="file that receives one line per request")
    parser.add_argument("--tls-cert", help="certificate chain (PEM): serve HTTPS instead of HTTP")
    parser.add_argument("--tls-key", help="the certificate's private key (PEM)")
    return parser


def make_server(args, handler=Handler, server_class=Server):
    server = server_class(("127.0.0.1", args.port), handler)
    server.daemon_threads = True
    server.tls_context = None
    if args.tls_cert:
        server.tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.tls_context.load_cert_chain(args.tls_cert, args.tls_key)
    server.root = os.path.realpath(args.root)
    server.log_path = args.log
    server.log_lock = threading.Lock()
    server.stopping = threading.Event()
    return server


def serve(server):
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.stopping.set()


def main():
    serve(make_server(argument_parser().parse_args()))


if __name__ == "__main__":
    sys.exit(main())
