"""Shared parts of the JSON service fakes that answer by operation, per tag.

A fake keeps a ScriptedTag per test tag: the answers queued per operation
(each may be held until the tag is released), what arrived, and whatever
the fake itself registers in `values`. The control routes every such fake
offers, below /_<service>/<tag>/:
  push?op=O&reply_status=N&reply_body=B[&hold=1]
                 the next request for operation O gets this answer (status
                 200 by default, the body verbatim); with hold=1 it waits
                 until release (or two minutes at most)
  release        lets held answers go
  requests       what arrived so far as JSON: method, target, op, headers
                 in arrival order and body (text)
"""

import collections
import json
import threading

from .core import Reply, json_reply

# A held answer goes after this long even without a release, so that a
# forgotten release never keeps a server thread for good.
_LONGEST_HOLD_S = 120.0


class ScriptedTag:
    def __init__(self):
        self.queued = collections.defaultdict(collections.deque)
        self.requests = []
        self.release = threading.Event()
        self.values = {}


class ScriptedService:
    def __init__(self, name):
        self.name = name
        self.lock = threading.Lock()
        self._tags = {}

    def state(self, tag):
        with self.lock:
            return self._tags.setdefault(tag, ScriptedTag())

    def serve(self, request, tag, op, answer):
        """Records the request, then answers the queued reply for `op` or
        answer(state, request, body) (body: the parsed JSON, or None)."""
        state = self.state(tag)
        text = request.body.decode("utf-8", "replace")
        try:
            body = json.loads(text)
        except ValueError:
            body = None
        with self.lock:
            state.requests.append({
                "method": request.method, "target": request.target, "op": op,
                "headers": [[name, value] for name, value in request.headers],
                "body": text,
            })
            queue = state.queued.get(op)
            queued = queue.popleft() if queue else None
        if queued is not None:
            if queued["hold"]:
                state.release.wait(_LONGEST_HOLD_S)
            return Reply(queued["status"], [("Content-Type", "application/json")], queued["body"])
        with self.lock:
            return answer(state, request, body)

    def control(self, request, extra=None):
        """The shared control actions; others go to extra(state, action, request)."""
        parts = request.path.split("/")
        tag = parts[2] if len(parts) > 2 else ""
        action = parts[3] if len(parts) > 3 else ""
        state = self.state(tag)
        with self.lock:
            if action == "push":
                state.queued[request.param("op", "")].append({
                    "status": int(request.param("reply_status", "200")),
                    "body": request.param("reply_body", "").encode("utf-8"),
                    "hold": request.param("hold") == "1",
                })
                return json_reply({"ok": True})
            if action == "release":
                state.release.set()
                return json_reply({"ok": True})
            if action == "requests":
                return json_reply(list(state.requests))
            if extra is not None:
                return extra(state, action, request)
        return None


def tag_of(path):
    """The tag of a "/t/<tag>/..." path."""
    parts = path.split("/")
    return parts[2] if len(parts) > 2 else ""


def operation_of(path):
    """The last segment of the path."""
    return path.rstrip("/").rsplit("/", 1)[-1]


def error_reply(message, status=400):
    return json_reply({"__type": "com.plenkor.test#InvalidRequestException", "message": message},
                      status=status)


def request_problem(request, operation, target, extra_headers=()):
    """Why a JSON POST of the services is malformed, or None. `target` is
    the whole expected "X-Tvn-Target", or None to check its ending only."""
    if request.method != "POST":
        return "method must be POST"
    expected = [("Content-Type", "application/json; charset=UTF-8"),
                ("Content-Encoding", "tvn-1.0")] + list(extra_headers)
    for name, value in expected:
        if request.header(name) != value:
            return "wrong " + name
    header = request.header("X-Tvn-Target") or ""
    if (target is not None and header != target) or not header.endswith(operation):
        return "wrong X-Tvn-Target"
    if request.header("Content-Length") != str(len(request.body)):
        return "wrong Content-Length"
    try:
        body = json.loads(request.body.decode("utf-8"))
    except ValueError:
        return "body is not JSON"
    if not isinstance(body, dict):
        return "body must be an object"
    return None
