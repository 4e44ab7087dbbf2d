"""The device provisioning service of the content-decryption module, per tag.

  POST /t/<tag>/certificateprovisioning/v1/devicecertificates/create?key=K&signedRequest=R
  POST /certificateprovisioning/v1/devicecertificates/create?...   (tag "")

An empty body is expected. The answer is a certificate record of the module
for R: "plenkor-cdm-certificate/1\\n" + 32 lower-case hex digits (from R) +
"\\n", unless a scripted failure is waiting.

Tests script a tag with plain GETs:
  /_provisioning/<tag>/fail?reply_status=N&count=C
                                               the next C requests (0: all
                                               later ones) answer status N
  /_provisioning/<tag>/requests                what arrived: query (raw, as
                                               sent), key and signedRequest
                                               (percent-decoded only, "+"
                                               kept), body length
"""

import hashlib
import threading
import urllib.parse

from ..core import Reply, json_reply

_lock = threading.Lock()
_tags = {}

_PATH = "/certificateprovisioning/v1/devicecertificates/create"


class _Tag:
    def __init__(self):
        self.failures = None  # (status, remaining count; 0 for every request)
        self.requests = []


def _state(tag):
    with _lock:
        return _tags.setdefault(tag, _Tag())


def _raw_pairs(query):
    pairs = {}
    for part in query.split("&"):
        name, _, value = part.partition("=")
        pairs.setdefault(urllib.parse.unquote(name), urllib.parse.unquote(value))
    return pairs


def _serve(request):
    parts = request.path.split("/")
    tag = parts[2] if request.path.startswith("/t/") and len(parts) > 2 else ""
    if not request.path.endswith(_PATH):
        return None
    state = _state(tag)
    query = urllib.parse.urlsplit(request.target).query
    pairs = _raw_pairs(query)
    with _lock:
        state.requests.append({"query": query, "key": pairs.get("key"),
                               "signedRequest": pairs.get("signedRequest"),
                               "bodyLength": len(request.body)})
        failure = state.failures
        if failure is not None:
            status, remaining = failure
            if remaining == 1:
                state.failures = None
            elif remaining > 1:
                state.failures = (status, remaining - 1)
    if failure is not None:
        return json_reply({"error": "scripted failure"}, status=failure[0])
    signed = pairs.get("signedRequest") or ""
    device = hashlib.sha256(signed.encode("utf-8")).hexdigest()[:32]
    body = ("plenkor-cdm-certificate/1\n" + device + "\n").encode("ascii")
    return Reply(200, [("Content-Type", "application/octet-stream")], body)


def _control(request):
    parts = request.path.split("/")
    tag = parts[2] if len(parts) > 2 else ""
    action = parts[3] if len(parts) > 3 else ""
    state = _state(tag)
    with _lock:
        if action == "fail":
            state.failures = (int(request.param("reply_status", "500")), int(request.param("count", "0")))
        elif action == "requests":
            return json_reply(list(state.requests))
        else:
            return None
    return json_reply({"ok": True})


def register(router):
    router.add("POST", "/t/*/certificateprovisioning/", _serve)
    router.add("POST", _PATH, _serve)
    router.add("GET", "/_provisioning/", _control)
