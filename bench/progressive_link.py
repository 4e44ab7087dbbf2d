#!/usr/bin/env python3
"""A loopback HTTP server for progressive plays over a slow or broken link.

Serves the files of a folder on 127.0.0.1 with byte ranges, at about RATE
bytes per second (0: as fast as the socket takes them). With --hold-after N
and --hold-ms M, once N body bytes have gone out (counted over every answer)
no body sends a byte for M ms: the link is cut, then flows again.

Each event is one JSON line on standard output, timed on the monotonic clock
in ms (the same clock as `time.monotonic()` in the caller): "listening" with
the port, "request" with the range asked for, "held" and "resumed".

  progressive_link.py DIR [--rate B] [--hold-after N --hold-ms M] [--half] [--port P]
"""

import argparse
import http.server
import json
import os
import re
import socketserver
import sys
import threading
import time

_lock = threading.Lock()
_sent = 0
_held_at = None
_resume_at = None


def log(event, **fields):
    fields["event"] = event
    fields["ms"] = round(time.monotonic() * 1000, 1)
    with _lock:
        sys.stdout.write(json.dumps(fields) + "\n")
        sys.stdout.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = os.path.join(self.server.folder, os.path.basename(self.path.split("?")[0]))
        if not os.path.isfile(path):
            self.send_error(404)
            return
        size = os.path.getsize(path)
        start, end = 0, size - 1
        ranged = re.match(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
        if ranged:
            start = int(ranged.group(1))
            if ranged.group(2):
                end = min(int(ranged.group(2)), size - 1)
        if start > end:
            self.send_response(416)
            self.send_header("Content-Range", "bytes */%d" % size)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        log("request", path=self.path, start=start, end=end)
        self.send_response(206 if ranged else 200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Accept-Ranges", "bytes")
        if ranged:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        self.send_header("Content-Length", str(end - start + 1))
        self.end_headers()
        with open(path, "rb") as source:
            source.seek(start)
            length = end - start + 1
            # --half: every answer breaks off half-way.
            self.send_body(source, length // 2 if self.server.half else length)
            if self.server.half:
                self.close_connection = True

    def send_body(self, source, length):
        global _sent, _held_at, _resume_at
        rate = self.server.rate
        chunk = 4096 if rate == 0 else max(256, min(4096, rate // 50))
        began = time.monotonic()
        paced = 0
        while length > 0:
            with _lock:
                hold = (self.server.hold_after is not None and _held_at is None
                        and _sent >= self.server.hold_after)
                if hold:
                    _held_at = time.monotonic()
                    _resume_at = _held_at + self.server.hold_ms / 1000
            if hold:
                log("held")
            with _lock:
                wait = None if _resume_at is None else _resume_at - time.monotonic()
            if wait is not None and wait > 0:
                time.sleep(wait)
                with _lock:
                    first = _resume_at is not None and self.server.resumed is False
                    self.server.resumed = True
                if first:
                    log("resumed")
                began, paced = time.monotonic(), 0
            part = source.read(min(chunk, length))
            if not part:
                return
            try:
                self.wfile.write(part)
            except OSError:
                return
            length -= len(part)
            with _lock:
                _sent += len(part)
            if rate:
                paced += len(part)
                ahead = began + paced / rate - time.monotonic()
                if ahead > 0:
                    time.sleep(ahead)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--rate", type=int, default=0)
    parser.add_argument("--hold-after", type=int)
    parser.add_argument("--hold-ms", type=int, default=0)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--half", action="store_true")
    args = parser.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    server.folder = args.folder
    server.rate = args.rate
    server.hold_after = args.hold_after
    server.hold_ms = args.hold_ms
    server.resumed = False
    server.half = args.half
    log("listening", port=server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
