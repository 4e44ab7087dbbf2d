"""Files that a test registers, served at "/<name>" with byte ranges.

Register (or re-register, which replaces the options and forgets the requests):
  GET /_files/register?name=track.m4a&path=/abs/file[&ranges=0][&type=T][&steps=A,B,...]
                      [&header=NAME:VALUE ...]
    name     served at "/<name>": a plain name, or plain names joined by "/"
             (a folder layout for relative references), never "." or ".."
    path     the file on this machine (read at each request, so a test may
             write it after registering)
    ranges   0: answer Range requests with the whole file (200, no
             Accept-Ranges); default 1
    type     Content-Type (default from the name: .m4a/.mp4 audio/mp4,
             .mp3 audio/mpeg, otherwise application/octet-stream); "none":
             answers carry no Content-Type
    steps    the n-th request for this file takes step n, the last repeats:
               pass     answer normally
               <N>      answer status N (403, 404, 500, ...) with a short text body
               cut:<B>  send the headers and B body bytes, then close the connection
                        (the client sees a body shorter than its Content-Length)
               empty    answer 200 with an empty body (Content-Length: 0), whatever
                        range was asked for
               half     send the headers and the first half of the answer's body
                        (of the range asked for), then close the connection
               shift:<B> answer a range from B bytes after its asked start
                        (Content-Range tells the real start)
               after:<N> hold the answer until the file registered as N has
                        been sent to its end once (10 s at most), then answer
                        normally: an initialisation segment answered after
                        the first media segment
               long:<B> announce a Content-Length B bytes longer than the body,
                        send the body, then keep the connection open and silent
               slow:<R> send the headers at once, then the body at R bytes per
                        second
               html     answer 200 with an HTML page (text/html) instead of the file
               gzip     answer the whole file gzip-compressed, with
                        "Content-Encoding: gzip", whatever the request accepts
               redirect:<URL> answer 302 with "Location: <URL>" (another port
                        of the service, say)
               stall:<B> send B body bytes, then nothing, with the connection
                        open, until the client leaves
               slow     (with no rate) send the body one byte a second
               slowhead send the status line and headers one byte a second
             "pass" and a status of 200 are the same.
    header   repeatable: a further response header of every answer for the file
             (X-Cache, x-tvn-dash-silent-chunk, ...)
  Answers {"registered": name}.

Ask what arrived:
  GET /_files/requests?name=track.m4a
  Answers a JSON list in arrival order of
    {"method": M, "path": P, "query": Q, "range": R or null, "step": S, "ms": T}
  (T: when it arrived, in milliseconds of the monotonic clock)

The query of a file request ("/track.m4a?token=2") is recorded and otherwise
ignored, so a refreshed URL may differ from the first one by its query only.
The core's per-request faults (delay_ms, rate, ...) apply as on every route.
"""

import gzip
import os
import threading
import time

from ..core import Reply, json_reply

_lock = threading.Lock()
_files = {}
# Names whose file has been sent to its end, for the "after:" step.
_sent = threading.Condition()
_sent_names = set()

_TYPES = {".m4a": "audio/mp4", ".mp4": "audio/mp4", ".mp3": "audio/mpeg"}


class _File:
    def __init__(self, path, ranges, content_type, steps, headers):
        self.path = path
        self.headers = headers
        self.ranges = ranges
        self.content_type = content_type
        self.steps = steps
        self.requests = []


def _plain_name(name):
    return bool(name) and not name.startswith("_") and all(
        part and part not in (".", "..") for part in name.split("/"))


def serve(name, path, ranges=True, content_type=None, steps=None, headers=None):
    """Serves the file at "/<name>" as a register request would; False for a
    name that is not plain. Other services register their files here."""
    if not _plain_name(name) or not path:
        return False
    if content_type is None:
        content_type = _TYPES.get(os.path.splitext(name)[1].lower(), "application/octet-stream")
    steps = [step for step in (steps or []) if step]
    with _lock:
        _files[name] = _File(path, ranges, content_type, steps or ["pass"], list(headers or []))
    with _sent:
        _sent_names.discard(name)
    return True


def _register(request):
    name = request.param("name", "")
    headers = [tuple(each.split(":", 1)) for each in request.query.get("header", []) if ":" in each]
    if not serve(name, request.param("path", ""), request.param("ranges", "1") != "0",
                 request.param("type"), request.param("steps", "pass").split(","), headers):
        return json_reply({"error": "name and path are needed"}, status=400)
    return json_reply({"registered": name})


def _requests(request):
    with _lock:
        entry = _files.get(request.param("name", ""))
        return json_reply(list(entry.requests) if entry else [])


class _FileBody:
    """Reads the asked slice of the file at send time, so that big files are
    never held whole. With a limit it sends that many bytes, then ends the
    connection in the middle of the body."""

    def __init__(self, path, limit=None, name=None, size=0):
        self.path = path
        self.limit = limit
        self.sent = 0
        self.name = name
        self.size = size

    def __call__(self, offset, size):
        if self.limit is not None:
            if self.sent >= self.limit:
                raise ConnectionResetError("cut by the test")
            size = min(size, self.limit - self.sent)
        with open(self.path, "rb") as stream:
            stream.seek(offset)
            data = stream.read(size)
        self.sent += len(data)
        if self.name is not None and offset + len(data) >= self.size:
            with _sent:
                _sent_names.add(self.name)
                _sent.notify_all()
        return data


def _serve(request):
    name = request.path[1:]
    with _lock:
        entry = _files.get(name)
        if entry is None:
            return None
        step = entry.steps[min(len(entry.requests), len(entry.steps) - 1)]
        entry.requests.append({
            "method": request.method, "path": request.path,
            "query": dict((key, values[0]) for key, values in request.query.items()),
            "range": request.header("Range"), "step": step, "ms": time.monotonic() * 1000.0})
        ranges, content_type, path = entry.ranges, entry.content_type, entry.path
        extra = list(entry.headers)

    kind, _, value = step.partition(":")
    if kind == "after":
        with _sent:
            _sent.wait_for(lambda: value in _sent_names, timeout=10)
    return step_reply(step, path, content_type, extra, ranges, name)


def step_reply(step, path, content_type, extra=(), ranges=True, name=None):
    """The answer that one of the steps above gives for the file at `path`
    ("after:" has waited already): other services that serve files of their
    own give the same faults through it."""
    kind, _, value = step.partition(":")
    if kind.isdigit() and kind != "200":
        return Reply(int(kind), [("Content-Type", "text/plain")], ("status %s" % kind).encode())
    if kind == "html":
        return Reply(200, [("Content-Type", "text/html; charset=utf-8")],
                     b"<!DOCTYPE html><html><head><title>Sign in</title></head>"
                     b"<body><p>Please sign in to the network.</p></body></html>")
    if kind == "redirect":
        return Reply(302, [("Location", value), ("Content-Type", "text/plain")], b"moved")
    if kind == "empty":
        return Reply(200, [] if content_type == "none" else [("Content-Type", content_type)], b"")
    if kind == "gzip":
        try:
            with open(path, "rb") as stream:
                packed = gzip.compress(stream.read())
        except OSError:
            return Reply(404, [("Content-Type", "text/plain")], b"file missing")
        typed = [] if content_type == "none" else [("Content-Type", content_type)]
        return Reply(200, typed + [("Content-Encoding", "gzip")] + list(extra), packed)
    try:
        size = os.path.getsize(path)
    except OSError:
        return Reply(404, [("Content-Type", "text/plain")], b"file missing")
    limit = int(value) if kind == "cut" else None
    shift = int(value) if kind == "shift" else 0
    typed = [] if content_type == "none" else [("Content-Type", content_type)]
    # Bytes past the file's end read as nothing: the announced rest never comes.
    announced = size + int(value) if kind == "long" else size
    rate = int(value) if kind == "slow" and value else 0
    reply = Reply(200, typed + list(extra), _FileBody(path, limit, name, size), length=announced,
                  ranges=ranges, range_shift=shift, rate=rate)
    if kind == "half":
        reply.pace = {"half": "1"}
    elif kind == "stall":
        reply.pace = {"stall_after": value or "0", "stall_ms": "600000"}
    elif kind == "slow" and not value:
        reply.pace = {"gap_ms": "1000"}
    elif kind == "slowhead":
        reply.pace = {"header_gap_ms": "1000"}
    return reply


def register(router):
    router.add("GET", "/_files/register", _register)
    router.add("GET", "/_files/requests", _requests)
    router.add("GET", "/", _serve)
    router.add("HEAD", "/", _serve)
