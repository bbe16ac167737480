#!/usr/bin/python3
"""Serves the browser build's folder on 127.0.0.1 with the two cross-origin isolation headers.

Usage: serve-web.py [--port PORT] [--quiet] [--plain] FOLDER

The page shares its memory between the program's threads and the audio worklet, which a browser
allows only to a cross-origin isolated page: every response carries
Cross-Origin-Opener-Policy: same-origin and Cross-Origin-Embedder-Policy: require-corp. The first
line on standard output is the page's address (with --port 0 the port the system picked), so a
script can read it before the first request.

--plain serves as most static hosts do, with none of those headers (nor Cache-Control): the page
then makes itself isolated through its own service worker.
"""

import argparse
import functools
import http.server
import signal
import sys
from pathlib import Path

TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".mjs": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".wasm": "application/wasm",
    ".json": "application/json",
    ".webmanifest": "application/manifest+json",
    ".png": "image/png",
    ".svg": "image/svg+xml",
    ".ico": "image/x-icon",
    ".wav": "audio/wav",
}


class IsolatedHandler(http.server.SimpleHTTPRequestHandler):
    quiet = False
    plain = False

    def end_headers(self):
        if self.plain:
            super().end_headers()
            return
        self.send_header("Cross-Origin-Opener-Policy", "same-origin")
        self.send_header("Cross-Origin-Embedder-Policy", "require-corp")
        self.send_header("Cross-Origin-Resource-Policy", "same-origin")
        # A rebuilt page is seen at the next load, never a stale copy beside new files.
        self.send_header("Cache-Control", "no-cache")
        super().end_headers()

    def guess_type(self, path):
        return TYPES.get(Path(path).suffix.lower()) or super().guess_type(path)

    def log_message(self, format, *args):
        if not self.quiet:
            super().log_message(format, *args)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder", type=Path)
    parser.add_argument("--port", type=int, default=8080,
                        help="port on 127.0.0.1 (default 8080; 0 picks a free one)")
    parser.add_argument("--quiet", action="store_true", help="no line per request")
    parser.add_argument("--plain", action="store_true",
                        help="no isolation or cache headers, as a plain static host")
    arguments = parser.parse_args()
    if not (arguments.folder / "index.html").is_file():
        parser.error(f"no index.html in {arguments.folder}: build it with `make web`")

    handler = functools.partial(IsolatedHandler, directory=str(arguments.folder.resolve()))
    IsolatedHandler.quiet = arguments.quiet
    IsolatedHandler.plain = arguments.plain
    try:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", arguments.port), handler)
    except OSError as error:
        parser.exit(1, f"{parser.prog}: cannot listen on 127.0.0.1:{arguments.port}: "
                       f"{error.strerror}\n")
    server.daemon_threads = True
    # SIGTERM (a test's end, a service manager) ends it as Ctrl-C does.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(f"http://127.0.0.1:{server.server_address[1]}/", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
