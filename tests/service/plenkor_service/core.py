"""The HTTP side of the test service: routing, byte ranges and injected faults.

A service is a module in plenkor_service/services that defines
register(router); it adds routes with router.add(method, prefix, function).
A route function gets a Request and returns a Reply (or None for 404).

Faults are asked for per request with query parameters, on any route:
  delay_ms=N          wait before answering
  status=N            answer N (with retry_after=S as "Retry-After") instead
  drop=1              close the connection without an answer
  drop_after=N        send the headers and N body bytes, then reset the connection
  truncate=N          send the headers and N body bytes, then close cleanly
  stall_after=N       send N body bytes, then send nothing (stall_ms, default 60000)
  rate=B              send the body at about B bytes per second
  gap_ms=N            send the body one byte at a time, N ms apart
  header_gap_ms=N     send the status line and headers one byte at a time, N ms apart
  ignore_ranges=1     answer a Range request with the whole body (200)
  script=KEY&steps=A,B,...
                      the n-th request with this KEY takes step n (the last
                      one repeats): a status number (200 = answer normally),
                      "pass", or one of "drop", "drop_after:N", "truncate:N",
                      "stall_after:N", "ignore_ranges"
Every request is recorded under its "tag" parameter; GET /_journal?tag=T
answers what arrived (method, path, headers, body length, and the monotonic
milliseconds "arrivedMs" and "answeredMs", null while the answer is on its way)
as JSON.

A rate limit for every request whose path starts with a prefix, changed while
the server runs (a request's own rate=B still wins):
  GET /_throttle?prefix=P&rate=B   bodies go out at about B bytes per second,
                                   looked up again at each chunk, so a body
                                   already on its way slows down or speeds up;
                                   rate=0 lifts the limit of P

A cut of the road under a prefix, as a server that goes quiet for a while:
  GET /_hold?prefix=P&after=N&ms=M&rate=B
                      once N body bytes of paths under P have gone out
                      (counted over every answer), no body under P sends a
                      byte for M milliseconds; then they go out at B bytes
                      per second (the throttle of P; 0 for no limit)
  GET /_hold?prefix=P answers the server's own record of the cut, in the
                      monotonic milliseconds of the journal: "heldMs" when
                      the bodies stopped, "resumedMs" when they flowed again
                      (null until then)
  GET /_hold?prefix=P&ms=0 lifts the cut of P
"""

import http.server
import json
import socket
import socketserver
import ssl
import struct
import threading
import time
import urllib.parse

from . import journal


class Request:
    def __init__(self, method, target, headers, body):
        self.method = method
        self.target = target  # path and query exactly as they arrived
        parsed = urllib.parse.urlsplit(target)
        self.path = parsed.path
        self.query = urllib.parse.parse_qs(parsed.query, keep_blank_values=True)
        self.headers = headers  # list of (name, value) in arrival order
        self.body = body
        self.secure = False  # arrived over TLS

    def param(self, name, default=None):
        values = self.query.get(name)
        return values[0] if values else default

    def header(self, name):
        lower = name.lower()
        for key, value in self.headers:
            if key.lower() == lower:
                return value
        return None


class Reply:
    """A whole answer. `body` is bytes, or a callable (offset, size) -> bytes
    together with `length`, for bodies too big to hold."""

    def __init__(self, status=200, headers=None, body=b"", length=None, ranges=False, range_shift=0,
                 rate=0):
        self.status = status
        # Bytes per second the body goes out at (0: as the request or the
        # throttles say).
        self.rate = rate
        self.headers = list(headers or [])
        self.body = body
        self.length = len(body) if length is None else length
        self.ranges = ranges
        # Pacing faults of this answer ("gap_ms", "header_gap_ms",
        # "stall_after", "stall_ms"), as the query parameters of those names
        # give them; a parameter of the request wins.
        self.pace = {}
        # A faulty server: a range answer starts this many bytes after the
        # asked start (its Content-Range tells where it really starts).
        self.range_shift = range_shift

    def slice(self, offset, size):
        if callable(self.body):
            return self.body(offset, size)
        return self.body[offset:offset + size]


def json_reply(value, status=200):
    return Reply(status, [("Content-Type", "application/json")], json.dumps(value).encode())


class Router:
    def __init__(self):
        self._routes = []

    def add(self, method, prefix, function):
        """method "*" takes every method; the longest matching prefix wins.
        A "*" segment of the prefix ("/t/*/vexl/") matches any one segment."""
        self._routes.append((method, prefix, function))
        self._routes.sort(key=lambda route: -len(route[1]))

    @staticmethod
    def _matches(path, prefix):
        if "*" not in prefix:
            return path.startswith(prefix)
        wanted, parts = prefix.split("/"), path.split("/")
        if len(parts) < len(wanted):
            return False
        last = len(wanted) - 1
        for index, segment in enumerate(wanted):
            if index == last:
                return parts[index].startswith(segment)
            if segment != "*" and segment != parts[index]:
                return False
        return True

    def route(self, request):
        for method, prefix, function in self._routes:
            if self._matches(request.path, prefix) and method in ("*", request.method):
                return function(request)
        return None


_script_lock = threading.Lock()
_script_counters = {}


def _script_step(request):
    key = request.param("script")
    steps = request.param("steps")
    if key is None or not steps:
        return None
    steps = steps.split(",")
    with _script_lock:
        index = _script_counters.get(key, 0)
        _script_counters[key] = index + 1
    return steps[min(index, len(steps) - 1)]


_throttle_lock = threading.Lock()
_throttles = {}  # path prefix -> bytes per second


def _set_throttle(request):
    prefix = request.param("prefix", "")
    rate = int(request.param("rate") or 0)
    if not prefix.startswith("/"):
        return json_reply({"error": "the prefix must start with /"}, status=400)
    with _throttle_lock:
        if rate > 0:
            _throttles[prefix] = rate
        else:
            _throttles.pop(prefix, None)
    return json_reply({"prefix": prefix, "rate": rate})


def _throttle_rate(path):
    """The limit of the longest matching prefix, 0 for none."""
    with _throttle_lock:
        matching = [prefix for prefix in _throttles if path.startswith(prefix)]
        return _throttles[max(matching, key=len)] if matching else 0


_holds = {}  # path prefix -> the cut's plan and record, under _throttle_lock


def _hold_record(hold):
    return {"heldMs": hold["heldMs"], "resumedMs": hold["resumedMs"]}


def _set_hold(request):
    prefix = request.param("prefix", "")
    if not prefix.startswith("/"):
        return json_reply({"error": "the prefix must start with /"}, status=400)
    milliseconds = request.param("ms")
    with _throttle_lock:
        if milliseconds is None:
            hold = _holds.get(prefix)
            return json_reply(_hold_record(hold) if hold else {"error": "no cut"},
                              status=200 if hold else 404)
        if int(milliseconds) <= 0:
            _holds.pop(prefix, None)
            return json_reply({"prefix": prefix})
        _holds[prefix] = {"after": int(request.param("after") or 0), "ms": int(milliseconds),
                          "rate": int(request.param("rate") or 0), "counted": 0,
                          "heldMs": None, "resumedMs": None}
        return json_reply({"prefix": prefix})


def _hold_allowance(path, size):
    """How many of the next `size` body bytes of `path` may go out now: all
    of them without a cut, up to the cut's start, or none while it lasts
    (the caller waits and asks again). Once the cut ends the bodies take
    its rate."""
    with _throttle_lock:
        matching = [prefix for prefix in _holds if path.startswith(prefix)]
        if not matching:
            return size
        prefix = max(matching, key=len)
        hold = _holds[prefix]
        if hold["resumedMs"] is not None:
            return size
        now = time.monotonic() * 1000.0
        if hold["heldMs"] is None:
            allowed = min(size, hold["after"] - hold["counted"])
            if allowed > 0:
                hold["counted"] += allowed
                return allowed
            hold["heldMs"] = now
        if now < hold["heldMs"] + hold["ms"]:
            return 0
        hold["resumedMs"] = now
        if hold["rate"] > 0:
            _throttles[prefix] = hold["rate"]
        else:
            _throttles.pop(prefix, None)
        # None now: the caller looks its rate up again before it sends.
        return 0


def _parse_range(value, total):
    if not value or not value.startswith("bytes=") or "," in value:
        return None
    first, _, last = value[len("bytes="):].partition("-")
    try:
        if first == "":
            size = int(last)
            return max(total - size, 0), total - 1
        start = int(first)
        end = int(last) if last else total - 1
    except ValueError:
        return None
    return start, min(end, total - 1)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    router = None  # set by make_server

    def log_message(self, format, *args):  # noqa: A002 - keep test output quiet
        pass

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            try:
                self.request.do_handshake()
            except (ssl.SSLError, OSError):
                self.request.close()
                raise
        super().setup()

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        request = Request(self.command, self.path, list(self.headers.items()), body)
        request.secure = isinstance(self.connection, ssl.SSLSocket)
        # When the request arrived and when its answer was written out, in
        # milliseconds of the monotonic clock: what a client could have seen
        # a transfer take lies between the two and its neighbours' times.
        entry = {"method": request.method, "path": request.path, "target": self.path,
                 "headers": request.headers, "bodyLength": len(body),
                 "arrivedMs": time.monotonic() * 1000.0, "answeredMs": None}
        if request.path != "/_journal":
            journal.record(request.param("tag", request.path), entry)
        try:
            self._answer(request)
        finally:
            # The key is there from the start: a reader copying the entry
            # meanwhile never sees it change size.
            entry["answeredMs"] = time.monotonic() * 1000.0

    def _answer(self, request):
        faults = dict((name, request.param(name)) for name in (
            "drop", "drop_after", "truncate", "stall_after", "ignore_ranges"))
        step = _script_step(request)
        status = request.param("status")
        if step is not None and step != "pass":
            name, _, value = step.partition(":")
            if name.isdigit():
                status = None if name == "200" else name
            else:
                faults[name] = value or "1"

        delay = request.param("delay_ms")
        if delay:
            time.sleep(int(delay) / 1000.0)
        if faults["drop"]:
            self._reset()
            return

        if status is not None:
            headers = [("Content-Type", "text/plain")]
            if request.param("retry_after") is not None:
                headers.append(("Retry-After", request.param("retry_after")))
            reply = Reply(int(status), headers, ("injected status %s" % status).encode())
        elif request.path == "/_journal":
            reply = json_reply(journal.read(request.param("tag", "")))
        elif request.path == "/_throttle":
            reply = _set_throttle(request)
        elif request.path == "/_hold":
            reply = _set_hold(request)
        else:
            reply = self.router.route(request) or Reply(404, [("Content-Type", "text/plain")], b"no route")
        self._send(request, reply, faults)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _handle

    def _send(self, request, reply, faults):
        def paced(name):
            return request.param(name) or reply.pace.get(name)

        if faults["stall_after"] is None and reply.pace.get("stall_after") is not None:
            faults["stall_after"] = reply.pace["stall_after"]
        status, start, length = reply.status, 0, reply.length
        headers = list(reply.headers)
        if reply.ranges:
            headers.append(("Accept-Ranges", "bytes"))
            asked = request.header("Range")
            if asked and not faults["ignore_ranges"]:
                span = _parse_range(asked, reply.length)
                if span is not None and reply.range_shift:
                    span = (min(span[0] + reply.range_shift, reply.length - 1), span[1])
                if span is None or span[0] > span[1]:
                    status, length = 416, 0
                    headers.append(("Content-Range", "bytes */%d" % reply.length))
                else:
                    status, start, length = 206, span[0], span[1] - span[0] + 1
                    headers.append(("Content-Range", "bytes %d-%d/%d" % (span[0], span[1], reply.length)))
        if any(name.lower() == "date" for name, _ in headers):
            # The reply's own Date (a clock the test moves) instead of this machine's.
            self.log_request(status)
            self.send_response_only(status)
            self.send_header("Server", self.version_string())
        else:
            self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(length))
        header_gap = int(paced("header_gap_ms") or 0)
        if header_gap:
            self._headers_buffer.append(b"\r\n")
            block = b"".join(self._headers_buffer)
            self._headers_buffer = []
            try:
                for at in range(len(block)):
                    self.wfile.write(block[at:at + 1])
                    self.wfile.flush()
                    time.sleep(header_gap / 1000.0)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                self.close_connection = True
                return
        else:
            self.end_headers()
        if self.command == "HEAD":
            return

        if reply.pace.get("half") and not faults["truncate"]:
            faults["truncate"] = str(length // 2)
        limit, ending = length, None
        for name in ("drop_after", "truncate", "stall_after"):
            if faults[name]:
                limit, ending = min(length, int(faults[name])), name
        # The throttle's own "rate" is the limit it sets for others.
        own_rate = 0 if request.path == "/_throttle" else int(request.param("rate") or 0)
        gap = int(paced("gap_ms") or 0)
        sent = 0
        # A rate is kept by a schedule from when it took effect, not by a
        # fixed sleep per chunk: a server starved of the CPU wakes late, and
        # the chunks then due go out at once, so the rate delivered is the
        # rate asked for however loaded the machine is.
        paced_rate, paced_since, paced_from = 0, 0.0, 0
        try:
            while sent < limit:
                rate = reply.rate or own_rate or _throttle_rate(request.path)
                chunk = 1 if gap else max(1, rate // 10) if rate else 65536
                size = _hold_allowance(request.path, min(chunk, limit - sent))
                if size == 0:
                    # What was sent before the cut is on its way while it lasts.
                    self.wfile.flush()
                    time.sleep(0.02)
                    paced_rate = 0  # the schedule starts again when it ends
                    continue
                data = reply.slice(start + sent, size)
                if not data:
                    # A body announced longer than it is: the rest never
                    # comes, and the connection stays open and silent.
                    break
                self.wfile.write(data)
                # A body may give fewer bytes than asked (one cut part-way
                # raises at its next slice): only what went out counts.
                size = len(data)
                sent += size
                if gap:
                    self.wfile.flush()
                    time.sleep(gap / 1000.0)
                elif rate:
                    self.wfile.flush()
                    now = time.monotonic()
                    if rate != paced_rate:
                        paced_rate, paced_since, paced_from = rate, now, sent - size
                    due = paced_since + (sent - paced_from) / rate
                    if due > now:
                        time.sleep(due - now)
                else:
                    paced_rate = 0
            self.wfile.flush()
            if ending == "stall_after":
                self._stall(int(paced("stall_ms") or 60000))
            elif ending == "drop_after":
                self._reset()
            elif ending == "truncate":
                self.connection.shutdown(socket.SHUT_WR)
                self.close_connection = True
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    def _stall(self, milliseconds):
        # Holds the connection open without sending until the client leaves.
        deadline = time.monotonic() + milliseconds / 1000.0
        self.connection.settimeout(0.2)
        while time.monotonic() < deadline:
            try:
                if self.connection.recv(1, socket.MSG_PEEK) == b"":
                    break
            except socket.timeout:
                continue
            except OSError:
                break
        self.close_connection = True

    def _reset(self):
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.close_connection = True
        self.connection.close()


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    tls_context = None

    def get_request(self):
        connection, address = self.socket.accept()
        if self.tls_context is not None:
            connection = self.tls_context.wrap_socket(
                connection, server_side=True, do_handshake_on_connect=False)
        return connection, address

    def handle_error(self, request, client_address):
        pass  # clients that go away mid-answer are part of the tests


def make_server(router, tls=None):
    """An HTTP server on 127.0.0.1 with an ephemeral port; tls is (cert, key)
    or a server SSLContext of its own."""
    handler = type("RoutedHandler", (Handler,), {"router": router})
    server = _Server(("127.0.0.1", 0), handler)
    if isinstance(tls, ssl.SSLContext):
        server.tls_context = tls
    elif tls is not None:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(tls[0], tls[1])
        server.tls_context = context
    return server
