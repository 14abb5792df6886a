#!/usr/bin/env python3
"""The web server stand-in (standins/webserver.py) with what the counting page's tests add.

  /_elsewhere/URL    answer 302 with Location URL (percent-encoded in the path: the rest of the
                     path and the query follow it)

Takes the stand-in's own arguments (--tls-cert and --tls-key serve https), and prints
"PORT <n>" once it listens.
"""
import os
import sys
import urllib.parse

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


def main():
    webserver.serve(webserver.make_server(webserver.argument_parser(__doc__).parse_args(), Handler))


if __name__ == "__main__":
    sys.exit(main())
