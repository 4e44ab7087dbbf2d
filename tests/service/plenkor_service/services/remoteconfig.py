"""/remote-config/: the remote-configuration query service.

POST /remote-config/query?tag=T answers the engine's configuration query. The
request must carry Content-Type "application/x-tvn-json-1.1", X-Tvn-Target
"RemoteConfigurationDistributionService.QueryConfiguration" and a JSON object
of exactly the string members "appConfigId", "clientAttributes" and
"lastSeenEntityTag"; anything else gets 400. A query whose
"lastSeenEntityTag" differs from the configuration's entity tag gets

    {"updatedConfigurationAvailable": true, "entityTag": E, "resultVariables": V}

and one that names the current tag gets {"updatedConfigurationAvailable":
false, "entityTag": E}. Each tag has its own configuration (until set: tag
32 zeros, variables "{}") and its own record of queries.

Per tag, tests script the service with plain GETs:
  _set?tag=T&entityTag=E&variables=V   the configuration to hand out
  _push?tag=T[&reply_status=N][&reply_body=B][&reply_retry_after=S][&hold=1]
                                       the next query gets this answer instead
                                       (status 200 by default, the body as
                                       given: any text, JSON or not); with
                                       hold=1 the answer waits for _release
                                       (the names keep clear of the faults
                                       that every route takes, such as status)
  _release?tag=T                       lets held queries answer
  _queries?tag=T                       the queries so far as JSON: method,
                                       headers (in arrival order) and body
"""

import collections
import json
import threading

from ..core import Reply, json_reply

_CONTENT_TYPE = "application/x-tvn-json-1.1"
_TARGET = "RemoteConfigurationDistributionService.QueryConfiguration"
_MEMBERS = ["appConfigId", "clientAttributes", "lastSeenEntityTag"]
# A held query answers after this long even without a release, so that a
# forgotten release never keeps a server thread for good.
_LONGEST_HOLD_S = 120.0


class _Tag:
    def __init__(self):
        self.entity_tag = "0" * 32
        self.variables = "{}"
        self.pushed = collections.deque()
        self.queries = []
        self.release = threading.Event()


_lock = threading.Lock()
_tags = {}


def _state(request):
    name = request.param("tag", "")
    with _lock:
        return _tags.setdefault(name, _Tag())


def _bad_request(message):
    return json_reply({"message": message}, status=400)


def _check(request):
    """The reason the query is malformed, or None."""
    if request.method != "POST":
        return "method must be POST"
    if request.header("Content-Type") != _CONTENT_TYPE:
        return "wrong Content-Type"
    if request.header("X-Tvn-Target") != _TARGET:
        return "wrong X-Tvn-Target"
    try:
        query = json.loads(request.body.decode("utf-8"))
    except ValueError:
        return "body is not JSON"
    if not isinstance(query, dict) or sorted(query) != sorted(_MEMBERS):
        return "body must hold exactly " + ", ".join(_MEMBERS)
    if not all(isinstance(query[name], str) for name in _MEMBERS):
        return "members must be strings"
    return None


def _query(request):
    state = _state(request)
    with _lock:
        state.queries.append({
            "method": request.method,
            "headers": [[name, value] for name, value in request.headers],
            "body": request.body.decode("utf-8", "replace"),
        })
        pushed = state.pushed.popleft() if state.pushed else None
        entity_tag, variables = state.entity_tag, state.variables

    if pushed is not None:
        if pushed.get("hold"):
            state.release.wait(_LONGEST_HOLD_S)
        headers = [("Content-Type", "application/json")]
        if pushed.get("retry_after") is not None:
            headers.append(("Retry-After", pushed["retry_after"]))
        return Reply(pushed["status"], headers, pushed["body"].encode("utf-8"))

    problem = _check(request)
    if problem:
        return _bad_request(problem)
    seen = json.loads(request.body.decode("utf-8"))["lastSeenEntityTag"]
    answer = {"updatedConfigurationAvailable": seen != entity_tag, "entityTag": entity_tag}
    if seen != entity_tag:
        answer["resultVariables"] = variables
    return json_reply(answer)


def _set(request):
    state = _state(request)
    with _lock:
        state.entity_tag = request.param("entityTag", state.entity_tag)
        state.variables = request.param("variables", state.variables)
    return json_reply({"ok": True})


def _push(request):
    state = _state(request)
    with _lock:
        state.pushed.append({
            "status": int(request.param("reply_status", "200")),
            "body": request.param("reply_body", ""),
            "retry_after": request.param("reply_retry_after"),
            "hold": request.param("hold") == "1",
        })
    return json_reply({"ok": True})


def _release(request):
    _state(request).release.set()
    return json_reply({"ok": True})


def _queries(request):
    state = _state(request)
    with _lock:
        return json_reply(list(state.queries))


def register(router):
    router.add("*", "/remote-config/query", _query)
    router.add("GET", "/remote-config/_set", _set)
    router.add("GET", "/remote-config/_push", _push)
    router.add("GET", "/remote-config/_release", _release)
    router.add("GET", "/remote-config/_queries", _queries)
