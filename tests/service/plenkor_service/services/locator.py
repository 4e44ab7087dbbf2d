"""The locator and licence service and the audio-locator service, per tag.

  POST /t/<tag>/vexl/<op>, /t/<tag>/vexl/offline/<op>, /t/<tag>/vexl/
  POST /t/<tag>/brivo/

The operation is the last "." segment of "X-Tvn-Target" (the path may not
name it); the content id comes from the body ("contentIdList", "contentID",
or the end of the licence's "musicAgent"). Answers, unless a queued one is
waiting for the operation:

  getDashManifests, getDashManifestsV2
      {"contentResponseList": [{"contentResponseStatusCode": "SUCCESS",
        "manifest": M, "substituteZeln": S}]}: M the registered manifest of
      the id, else a small MPD with CR LF line ends naming the id; S only
      when registered
  getStreamingURLs, GetOnDemandStreamingURLs
      {"contentResponseList": [{"statusCode": "SUCCESS", "urlList": [U]}]}:
      U registered for the id, else "/<id>" on the server that was asked
      (a file registered with /_files/register)
  GetLiveStreamingURLs
      as above, with "streamStartTime" and "expiration" (registered, or
      1700000000000 and 1700003600000)
  getLicenseForPlaybackV2
      {"license": Base64 of the registered bytes}; without bytes for the id,
      the challenge (Base64 of the module's request {"kids": [...]}) is
      answered with a JWK set of the registered keys it asks for (with the
      registered expiration); in "reject" mode with a licence the module
      refuses, in "nested" mode with one nested 200,000 arrays deep;
      anything else with "licence-for-<id>"
  updateStreamingStatus
      the registered status answer, else {"statusCode": "SUCCESS",
      "statusMessage": "", "requestId": "request-<n>",
      "inactivityThreshold": 900, "streamingStatusResponseList": []}
  terminateAndUpdateStreamingStatus
      {"statusCode": "SUCCESS", "statusMessage": ""}

Tests script a tag with plain GETs (values percent-encoded):
  /_locator/<tag>/manifest?id=X&text=T        the manifest text of X
  /_locator/<tag>/substitute?id=X&sub=Y       the substitute id of X
  /_locator/<tag>/url?id=X&url=U              the streaming URL of X
  /_locator/<tag>/live?id=X&start=S&expiration=E
                                              the live times of X; "omit"
                                              leaves the member out
  /_locator/<tag>/license?id=X&hex=H          the licence bytes of X
  /_locator/<tag>/key?kid=K&key=V             a content key (32 hex digits
                                              each) for the JWK answers
  /_locator/<tag>/license_mode?mode=M&expiration=E
                                              "jwk" (default), "reject" or
                                              "nested";
                                              E the licences' expiration in ms
  /_locator/<tag>/entitlement?group=G&kid=K&key=V
                                              the entitlement key of the
                                              content group G (32 hex digits
                                              each): "WIDEVINE_ENTITLEMENT"
                                              requests whose challenge names K
                                              count for G and are answered by
                                              G's mode
  /_locator/<tag>/entitlement_mode?group=G&mode=M&reply_status=N
                                              "answer" (default: a JWK set of
                                              K with the licence expiration),
                                              "hold" (requests wait, for 30 s
                                              at most, until the mode changes),
                                              "fail" (status N, default 500,
                                              empty JSON body) or "refuse" (a
                                              licence the module refuses)
  /_locator/<tag>/entitlement_requests?group=G&count=N
                                              {"<group>": requests, ...}, once
                                              G has N requests (30 s at most)
  /_locator/<tag>/license_fault?fault=F&delay_ms=D&reply_status=N
                                              every later licence request
                                              (getLicenseForPlaybackV2) meets
                                              F: "late" (its answer after D
                                              ms), "empty" (200, no body),
                                              "garbage" (200, a body that is
                                              not JSON), "fail" (status N,
                                              default 500, body {}) or "none"
  /_locator/<tag>/licenses                    every licence request read:
                                              DrmType, persistent, challenge
                                              (the decoded request text)
  /_locator/<tag>/status?body=B               the status answer (kept)
  /_locator/<tag>/push?op=O&reply_status=N&reply_body=B
                                              the next answer to O (op "*":
                                              to any operation), once
  /_locator/<tag>/error?op=O&style=S&code=C&message=M&sub=U&reply_status=N
                                              the next answer to O is an
                                              error body of the style:
        exception       {"__type": C, "message": M}
        content         {"contentResponseList": [{<status>: C, <message>: M}]}
                        with the manifest answer's own member names for
                        the manifest operations
        root            {"statusCode": C, "statusMessage": M, "requestId": "r"}
        legacy          {"statusCode": C, "subStatusCodes": [U]}
        legacy-content  {"statusCode": "SUCCESS", "contentResponseList":
                         [{"statusCode": C, "subStatusCodes": [U]}]}
  /_locator/<tag>/requests                    what arrived: method, path,
                                              op, headers, body (text)
"""

import base64
import collections
import json
import threading
import time

from ..core import Reply, json_reply

_lock = threading.Lock()
# Held entitlement requests and waiting count queries wake on every change.
_changed = threading.Condition(_lock)
_tags = {}
_WAIT_SECONDS = 30

_MANIFEST_OPS = ("getDashManifests", "getDashManifestsV2")


class _Tag:
    def __init__(self):
        self.entitlement_keys = {}   # group -> (kid, key)
        self.entitlement_modes = {}  # group -> (mode, status)
        self.entitlement_counts = collections.Counter()
        self.manifests = {}
        self.substitutes = {}
        self.urls = {}
        self.live = {}
        self.licenses = {}
        self.keys = {}
        self.license_mode = "jwk"
        self.license_expiration = 0
        self.license_requests = []
        self.license_fault = ("none", 0, 500)  # fault, delay ms, status
        self.status = None
        self.queued = collections.defaultdict(collections.deque)
        self.requests = []


def _state(tag):
    with _lock:
        return _tags.setdefault(tag, _Tag())


def _segment(path, index):
    parts = path.split("/")
    return parts[index] if len(parts) > index else ""


def _operation(request):
    target = request.header("X-Tvn-Target") or ""
    return target.rsplit(".", 1)[-1]


def _content_id(body):
    if not isinstance(body, dict):
        return ""
    listed = body.get("contentIdList")
    if isinstance(listed, list) and listed and isinstance(listed[0], dict):
        return listed[0].get("identifier", "")
    single = body.get("contentID")
    if isinstance(single, dict):
        return single.get("identifier", "")
    agent = (body.get("appInfo") or {}).get("musicAgent", "")
    words = agent.split()
    return words[-2] if len(words) >= 2 and words[-1] == ")" and words[-2] != "(" else ""


def _default_manifest(content_id):
    lines = ['<?xml version="1.0" encoding="UTF-8"?>',
             '<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" id="%s">' % content_id,
             '</MPD>', '']
    return "\r\n".join(lines)


def _b64url(data):
    return base64.urlsafe_b64encode(data).decode("ascii").rstrip("=")


def _unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def _challenge_text(body):
    try:
        return base64.b64decode(body.get("licenseChallenge", ""), validate=True).decode("utf-8")
    except (ValueError, AttributeError):
        return None


def _module_licence(state, body):
    """The answer to a module licence request, or None when the challenge is
    not one."""
    text = _challenge_text(body) if isinstance(body, dict) else None
    try:
        kids = json.loads(text)["kids"] if text else None
    except (ValueError, KeyError, TypeError):
        kids = None
    if not isinstance(kids, list):
        return None
    if state.license_mode == "reject":
        return b'{"keys":"refused"}'
    if state.license_mode == "nested":
        return b'{"keys":' + b"[" * 200000 + b"]" * 200000 + b"}"
    keys = []
    for kid in kids:
        try:
            raw = _unb64url(kid)
        except (ValueError, TypeError):
            continue
        if raw in state.keys:
            keys.append({"kty": "oct", "kid": _b64url(raw), "k": _b64url(state.keys[raw])})
    return json.dumps({"keys": keys, "expiration": state.license_expiration},
                      separators=(",", ":")).encode()


def _challenge_kids(body):
    text = _challenge_text(body) if isinstance(body, dict) else None
    try:
        kids = json.loads(text)["kids"] if text else None
    except (ValueError, KeyError, TypeError):
        return []
    raw = []
    for kid in kids if isinstance(kids, list) else []:
        try:
            raw.append(_unb64url(kid))
        except (ValueError, TypeError):
            pass
    return raw


def _entitlement_group(state, body):
    """The group whose entitlement key the challenge asks for, or None."""
    if not isinstance(body, dict) or body.get("DrmType") != "WIDEVINE_ENTITLEMENT":
        return None
    kids = _challenge_kids(body)
    for group, (kid, _) in state.entitlement_keys.items():
        if kid in kids:
            return group
    return None


def _entitlement_reply(state, group):
    """Waits (under _lock) while the group is held, then its answer."""
    _changed.wait_for(lambda: state.entitlement_modes.get(group, ("answer", 0))[0] != "hold",
                      timeout=_WAIT_SECONDS)
    mode, status = state.entitlement_modes.get(group, ("answer", 0))
    if mode == "fail":
        return Reply(status, [("Content-Type", "application/json")], b"{}")
    if mode == "refuse":
        data = b'{"keys":"refused"}'
    else:
        kid, key = state.entitlement_keys[group]
        data = json.dumps({"keys": [{"kty": "oct", "kid": _b64url(kid), "k": _b64url(key)}],
                           "expiration": state.license_expiration}, separators=(",", ":")).encode()
    return json_reply({"license": base64.b64encode(data).decode("ascii")})


def _answer(state, request, op, content_id, sequence, body):
    if op in _MANIFEST_OPS:
        entry = {"contentResponseStatusCode": "SUCCESS",
                 "manifest": state.manifests.get(content_id, _default_manifest(content_id))}
        if content_id in state.substitutes:
            entry["substituteZeln"] = state.substitutes[content_id]
        return {"contentResponseList": [entry]}
    if op in ("getStreamingURLs", "GetOnDemandStreamingURLs", "GetLiveStreamingURLs"):
        scheme = "https" if request.secure else "http"
        default = "%s://%s/%s" % (scheme, request.header("Host") or "127.0.0.1", content_id)
        entry = {"statusCode": "SUCCESS", "urlList": [state.urls.get(content_id, default)]}
        if op == "GetLiveStreamingURLs":
            start, expiration = state.live.get(content_id, ("1700000000000", "1700003600000"))
            if start != "omit":
                entry["streamStartTime"] = int(start)
            if expiration != "omit":
                entry["expiration"] = int(expiration)
        return {"contentResponseList": [entry]}
    if op == "getLicenseForPlaybackV2":
        data = state.licenses.get(content_id)
        if data is None:
            data = _module_licence(state, body) or ("licence-for-" + content_id).encode()
        return {"license": base64.b64encode(data).decode("ascii")}
    if op == "updateStreamingStatus":
        if state.status is not None:
            return state.status
        return {"statusCode": "SUCCESS", "statusMessage": "", "requestId": "request-%d" % sequence,
                "inactivityThreshold": 900, "streamingStatusResponseList": []}
    if op == "terminateAndUpdateStreamingStatus":
        return {"statusCode": "SUCCESS", "statusMessage": ""}
    return None


def _serve(request):
    state = _state(_segment(request.path, 2))
    op = _operation(request)
    if op != "getLicenseForPlaybackV2":
        return _serve_answer(request, state, op)
    with _lock:
        fault, delay_ms, status = state.license_fault
    reply = _serve_answer(request, state, op)
    kind = [("Content-Type", "application/json")]
    if fault == "late":
        time.sleep(delay_ms / 1000.0)
    elif fault == "empty":
        reply = Reply(200, kind, b"")
    elif fault == "garbage":
        reply = Reply(200, kind, b"<html>no licence here</html>")
    elif fault == "fail":
        reply = Reply(status, kind, b"{}")
    return reply


def _serve_answer(request, state, op):
    text = request.body.decode("utf-8", "replace")
    try:
        body = json.loads(text)
    except ValueError:
        body = None
    with _lock:
        state.requests.append({
            "method": request.method, "path": request.path, "op": op,
            "headers": [[name, value] for name, value in request.headers],
            "body": text,
        })
        sequence = len(state.requests)
        if op == "getLicenseForPlaybackV2" and isinstance(body, dict):
            state.license_requests.append({
                "DrmType": body.get("DrmType"), "persistent": body.get("persistent"),
                "challenge": _challenge_text(body),
            })
        group = _entitlement_group(state, body) if op == "getLicenseForPlaybackV2" else None
        if group is not None:
            state.entitlement_counts[group] += 1
            _changed.notify_all()
            return _entitlement_reply(state, group)
        queue = state.queued.get(op) or state.queued.get("*")
        queued = queue.popleft() if queue else None
        if queued is None:
            answer = _answer(state, request, op, _content_id(body), sequence, body)
    if queued is not None:
        return Reply(queued[0], [("Content-Type", "application/json")], queued[1])
    if answer is None:
        return json_reply({"__type": "com.plenkor.test#UnknownOperationException",
                           "message": "no operation " + op}, status=400)
    if isinstance(answer, bytes):
        return Reply(200, [("Content-Type", "application/json")], answer)
    return json_reply(answer)


def _error_body(op, style, code, message, sub):
    if style == "exception":
        return {"__type": code, "message": message}
    if style == "content":
        names = (("contentResponseStatusCode", "contentResponseStatusMessage") if op in _MANIFEST_OPS
                 else ("statusCode", "statusMessage"))
        return {"contentResponseList": [{names[0]: code, names[1]: message}]}
    if style == "root":
        return {"statusCode": code, "statusMessage": message, "requestId": "r"}
    if style == "legacy":
        return {"statusCode": code, "subStatusCodes": [sub]}
    if style == "legacy-content":
        return {"statusCode": "SUCCESS",
                "contentResponseList": [{"statusCode": code, "subStatusCodes": [sub]}]}
    return None


def _control(request):
    tag = _segment(request.path, 2)
    action = _segment(request.path, 3)
    state = _state(tag)
    content_id = request.param("id", "")
    with _lock:
        if action == "manifest":
            state.manifests[content_id] = request.param("text", "")
        elif action == "substitute":
            state.substitutes[content_id] = request.param("sub", "")
        elif action == "url":
            state.urls[content_id] = request.param("url", "")
        elif action == "live":
            state.live[content_id] = (request.param("start", "omit"),
                                      request.param("expiration", "omit"))
        elif action == "license":
            state.licenses[content_id] = bytes.fromhex(request.param("hex", ""))
        elif action == "key":
            state.keys[bytes.fromhex(request.param("kid", ""))] = bytes.fromhex(request.param("key", ""))
        elif action == "license_mode":
            state.license_mode = request.param("mode", "jwk")
            state.license_expiration = int(request.param("expiration", "0"))
        elif action == "entitlement":
            state.entitlement_keys[request.param("group", "")] = (bytes.fromhex(request.param("kid", "")),
                                                                  bytes.fromhex(request.param("key", "")))
        elif action == "entitlement_mode":
            state.entitlement_modes[request.param("group", "")] = (request.param("mode", "answer"),
                                                                   int(request.param("reply_status", "500")))
            _changed.notify_all()
        elif action == "entitlement_requests":
            group = request.param("group", "")
            count = int(request.param("count", "0"))
            _changed.wait_for(lambda: state.entitlement_counts[group] >= count, timeout=_WAIT_SECONDS)
            return json_reply(dict(state.entitlement_counts))
        elif action == "license_fault":
            state.license_fault = (request.param("fault", "none"), int(request.param("delay_ms", "0")),
                                   int(request.param("reply_status", "500")))
        elif action == "licenses":
            return json_reply(list(state.license_requests))
        elif action == "status":
            state.status = request.param("body", "").encode("utf-8")
        elif action in ("push", "error"):
            op = request.param("op", "*")
            status = int(request.param("reply_status", "200"))
            if action == "push":
                body = request.param("reply_body", "").encode("utf-8")
            else:
                value = _error_body(op, request.param("style", ""), request.param("code", ""),
                                    request.param("message", ""), request.param("sub", ""))
                if value is None:
                    return json_reply({"error": "unknown style"}, status=400)
                body = json.dumps(value).encode("utf-8")
            state.queued[op].append((status, body))
        elif action == "requests":
            return json_reply(list(state.requests))
        else:
            return None
    return json_reply({"ok": True})


def register(router):
    router.add("POST", "/t/*/vexl/", _serve)
    router.add("POST", "/t/*/brivo/", _serve)
    router.add("GET", "/_locator/", _control)
