"""/account/<tag>/...: the account service.

The engine appends the operation's name to the endpoint's text without a
separator, so a test points both account endpoints below its tag, e.g.
"http://127.0.0.1:<port>/account/<tag>/" and ".../account/<tag>/global/".
A POST whose path ends in "retrieveCustomerHome" or "isAccountValid" is
answered; the request must carry Content-Type "application/json;
charset=UTF-8", Content-Encoding "tvn-1.0", an X-Tvn-Target ending in the
operation's name and a JSON object body with the string members
"deviceType" and "deviceId" (and, for "isAccountValid", a string
"customerId" and "verbose": true); anything else gets 400 with a
"__type" error body.

Answers, unless a scripted one is queued for the operation:
  retrieveCustomerHome  {"accountExists": true, "marketplaceId": M,
                         "musicTerritory": T, "customerId": C} from the
                         tag's home, or {"accountExists": false} once the
                         tag's account is set missing
  isAccountValid        {"customerAccount": {"customerBenefits": B}} with
                         the tag's benefits object (until set: all three
                         benefits "false")

Per tag, tests script the service with plain GETs:
  /_account/<tag>/home?marketplaceId=M&musicTerritory=T&customerId=C
                         the home to hand out (accountExists=false: none)
  /_account/<tag>/benefits?value=B
                         the "customerBenefits" value, as JSON text
  /_account/<tag>/push?op=O&reply_status=N&reply_body=B[&hold=1]
                         the next request for operation O gets this answer
                         (status 200 by default, the body verbatim, so
                         empty bodies and "__type" errors too); with hold=1
                         it waits for release
  /_account/<tag>/release
                         lets held answers go
  /_account/<tag>/requests
                         what arrived so far as JSON: method, target,
                         operation, headers in arrival order and body
"""

import collections
import json
import threading

from ..core import Reply, json_reply

_OPERATIONS = ("retrieveCustomerHome", "isAccountValid")
_CONTENT_TYPE = "application/json; charset=UTF-8"
# A held answer goes after this long even without a release, so that a
# forgotten release never keeps a server thread for good.
_LONGEST_HOLD_S = 120.0


class _Tag:
    def __init__(self):
        self.home = {"marketplaceId": "MKT-US", "musicTerritory": "US", "customerId": "customer-1"}
        self.account_exists = True
        self.benefits = {"TAVOR_MUSIC_CONTENT_ACCESS": "false",
                         "QUENDRAL_PLAYBACK_ACCESS": "false",
                         "QUENDRAL_TOLMIR_ACCESS": "false"}
        self.pushed = collections.defaultdict(collections.deque)
        self.requests = []
        self.release = threading.Event()


_lock = threading.Lock()
_tags = {}


def _state(tag):
    with _lock:
        return _tags.setdefault(tag, _Tag())


def _tag_of(path, prefix):
    return path[len(prefix):].split("/", 1)[0]


def _operation_of(path):
    for name in _OPERATIONS:
        if path.endswith(name):
            return name
    return None


def _error(message):
    return json_reply({"__type": "com.plenkor.test#InvalidRequestException", "message": message},
                      status=400)


def _problem(request, operation):
    """Why the request is malformed, or None."""
    if request.method != "POST":
        return "method must be POST"
    if request.header("Content-Type") != _CONTENT_TYPE:
        return "wrong Content-Type"
    if request.header("Content-Encoding") != "tvn-1.0":
        return "wrong Content-Encoding"
    if not (request.header("X-Tvn-Target") or "").endswith(operation):
        return "wrong X-Tvn-Target"
    try:
        body = json.loads(request.body.decode("utf-8"))
    except ValueError:
        return "body is not JSON"
    if not isinstance(body, dict):
        return "body must be an object"
    required = ["deviceType", "deviceId"]
    if operation == "isAccountValid":
        required.append("customerId")
        if body.get("verbose") is not True:
            return "verbose must be true"
    for name in required + (["customerId"] if "customerId" in body else []):
        if not isinstance(body.get(name), str):
            return name + " must be a string"
    return None


def _serve(request):
    state = _state(_tag_of(request.path, "/account/"))
    operation = _operation_of(request.path)
    with _lock:
        state.requests.append({
            "method": request.method,
            "target": request.target,
            "operation": operation,
            "headers": [[name, value] for name, value in request.headers],
            "body": request.body.decode("utf-8", "replace"),
        })
        pushed = state.pushed[operation].popleft() if state.pushed[operation] else None
        home, exists, benefits = dict(state.home), state.account_exists, state.benefits
    if operation is None:
        return None
    if pushed is not None:
        if pushed["hold"]:
            state.release.wait(_LONGEST_HOLD_S)
        return Reply(pushed["status"], [("Content-Type", "application/json")], pushed["body"])
    problem = _problem(request, operation)
    if problem:
        return _error(problem)
    if operation == "isAccountValid":
        return json_reply({"customerAccount": {"customerBenefits": benefits}})
    if not exists:
        return json_reply({"accountExists": False})
    home["accountExists"] = True
    return json_reply(home)


def _control(request):
    tag = _tag_of(request.path, "/_account/")
    action = request.path[len("/_account/") + len(tag):].strip("/")
    state = _state(tag)
    with _lock:
        if action == "home":
            state.account_exists = request.param("accountExists", "true") != "false"
            for name in ("marketplaceId", "musicTerritory", "customerId"):
                state.home[name] = request.param(name, state.home[name])
            return json_reply({"ok": True})
        if action == "benefits":
            state.benefits = json.loads(request.param("value", "{}"))
            return json_reply({"ok": True})
        if action == "push":
            state.pushed[request.param("op")].append({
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
    return None


def register(router):
    router.add("*", "/account/", _serve)
    router.add("GET", "/_account/", _control)
