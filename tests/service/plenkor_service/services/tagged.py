"""/t/<tag>/...: service routes that take the test's tag from the path.

The engine drops or extends the query of a service endpoint, so these routes
read the tag from the path instead. Any method and any path below the tag
are answered:

  - when a public key is registered for the tag, the request must carry the
    three signing headers ("x-ktq-alg" "SHA256withRSA:1.0", "x-ktq-token",
    "x-ktq-signature" = Base64 RSASSA-PKCS1-v1_5 SHA-256 signature ":" a
    20-character UTC timestamp ending in "Z") with a signature that verifies
    over "POST" LF path-and-query LF timestamp LF body LF token, built from
    what arrived; otherwise the answer is 403 with an AuthenticationException
    body;
  - then the next queued answer for the tag, else 200 {"ok": true}.

Per tag, tests script the routes with plain GETs:
  /_t/<tag>/push?reply_status=N&reply_body=B   queue an answer (status 200
                                                by default, the body as given)
  /_t/<tag>/key?n=<hex modulus>&e=<exponent>   register the public key
  /_t/<tag>/requests                           what arrived so far as JSON:
                                                method, target, headers in
                                                arrival order, body, and the
                                                signature check's outcome
"""

import base64
import collections
import hashlib
import json
import threading

from ..core import Reply, json_reply

_ALGORITHM = "SHA256withRSA:1.0"
# DER prefix of a SHA-256 DigestInfo, as PKCS #1 v1.5 signatures embed it.
_SHA256_DIGEST_INFO = bytes.fromhex("3031300d060960864801650304020105000420")


class _Tag:
    def __init__(self):
        self.answers = collections.deque()
        self.key = None  # (n, e)
        self.requests = []


_lock = threading.Lock()
_tags = {}


def _state(tag):
    with _lock:
        return _tags.setdefault(tag, _Tag())


def _tag_of(path, prefix):
    rest = path[len(prefix):]
    return rest.split("/", 1)[0]


def _signature_problem(request, key):
    """None when the request is signed correctly, else why not."""
    algorithm = request.header("x-ktq-alg")
    token = request.header("x-ktq-token")
    value = request.header("x-ktq-signature")
    if algorithm != _ALGORITHM or token is None or value is None:
        return "missing signing headers"
    encoded, _, timestamp = value.partition(":")
    if len(timestamp) != 20 or not timestamp.endswith("Z") or timestamp[10] != "T":
        return "bad timestamp"
    try:
        signature = base64.b64decode(encoded, validate=True)
    except ValueError:
        return "signature is not Base64"
    modulus, exponent = key
    size = (modulus.bit_length() + 7) // 8
    if len(signature) != size:
        return "signature has the wrong length"
    text = b"\n".join([b"POST", request.target.encode("latin-1"), timestamp.encode("ascii"),
                       request.body, token.encode("latin-1")])
    digest = _SHA256_DIGEST_INFO + hashlib.sha256(text).digest()
    expected = b"\x00\x01" + b"\xff" * (size - 3 - len(digest)) + b"\x00" + digest
    recovered = pow(int.from_bytes(signature, "big"), exponent, modulus).to_bytes(size, "big")
    return None if recovered == expected else "signature does not verify"


def _serve(request):
    state = _state(_tag_of(request.path, "/t/"))
    with _lock:
        key = state.key
    problem = _signature_problem(request, key) if key is not None else None
    with _lock:
        state.requests.append({
            "method": request.method,
            "target": request.target,
            "headers": [[name, value] for name, value in request.headers],
            "body": request.body.decode("utf-8", "replace"),
            "signature": "unchecked" if key is None else (problem or "valid"),
        })
        answer = state.answers.popleft() if (state.answers and problem is None) else None
    if problem is not None:
        return json_reply({"__type": "com.plenkor.test#AuthenticationException",
                           "message": "INVALID_SIGNATURE: " + problem}, status=403)
    if answer is None:
        return json_reply({"ok": True})
    return Reply(answer["status"], [("Content-Type", "application/json")], answer["body"])


def _control(request):
    tag = _tag_of(request.path, "/_t/")
    action = request.path[len("/_t/") + len(tag):].strip("/")
    state = _state(tag)
    if action == "push":
        with _lock:
            state.answers.append({
                "status": int(request.param("reply_status", "200")),
                "body": request.param("reply_body", "").encode("utf-8"),
            })
        return json_reply({"ok": True})
    if action == "key":
        with _lock:
            state.key = (int(request.param("n"), 16), int(request.param("e", "65537")))
        return json_reply({"ok": True})
    if action == "requests":
        with _lock:
            return json_reply(list(state.requests))
    return None


def register(router):
    router.add("*", "/t/", _serve)
    router.add("GET", "/_t/", _control)
