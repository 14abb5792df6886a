#!/usr/bin/env python3
"""The web server stand-in (standins/webserver.py) with what the counting page's tests add.

  --tls-certificate FILE --tls-key FILE   serve https with this certificate chain and key
  /_elsewhere/URL                         answer 302 with Location URL (percent-encoded in the
                                          path: the rest of the path and the query follow it)

Takes the stand-in's own arguments too, and prints "PORT <n>" once it listens.
"""
import os
import ssl
import sys
import urllib.parse
from http.server import ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "standins"))
import webserver  # noqa: E402


class Handler(webserver.Handler):
    def handle_request(self, send_body):
        prefix = "/_elsewhere/"
        if self.path.startswith(prefix):
            location = urllib.parse.unquote(self.path[len(prefix):])
            self.record(302)
            self.send_response(302)
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().handle_request(send_body)


class Server(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # a client that refuses the certificate ends its handshake: normal here


def main():
    parser = webserver.argument_parser(__doc__)
    parser.add_argument("--tls-certificate", help="PEM file: the server's certificate chain")
    parser.add_argument("--tls-key", help="PEM file: the server's key")
    args = parser.parse_args()
    server = webserver.make_server(args, Handler, Server)
    if args.tls_certificate:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_certificate, args.tls_key)
        # The handshake happens in each request's thread, so a client that gives up on the
        # certificate does not hold up the others.
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
    webserver.serve(server)


if __name__ == "__main__":
    sys.exit(main())
