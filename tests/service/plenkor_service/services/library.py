"""The library service, per tag.

  POST /t/<tag>/nevrin/.../getDownloadUrls          (version 2)
  POST /t/<tag>/nevrin/.../v3/getTracksById
  POST /t/<tag>/nevrin/.../v3/reportClientActions

The operation is the last path segment. A request must carry Content-Type
"application/json; charset=UTF-8", Content-Encoding "tvn-1.0",
X-Requested-With "XMLHttpRequest", an X-Tvn-Target ending in the operation,
a matching Content-Length and a JSON object body; anything else gets 400
with a "__type" error body. Answers, unless a queued one is waiting:

  getDownloadUrls      {"trackDownloadUrlList": [{"url": U}]}: U registered
                       for the first "trackIdList" id, else
                       "https://<Host>/<id>"
  getTracksById        {"trackList": [{"metadata": {"fileName": F}}]}: F
                       registered for the id, else "<id>.m4a"
  reportClientActions  200 with {}

Tests script a tag with plain GETs below /_library/<tag>/ (see scripted.py
for push, release and requests), and:
  value?id=X&url=U&fileName=F   the URL and file name of X
"""

from .. import scripted
from ..core import json_reply

_SERVICE = scripted.ScriptedService("library")
_OPERATIONS = ("getDownloadUrls", "getTracksById", "reportClientActions")


def _first_id(body):
    listed = body.get("trackIdList") if isinstance(body, dict) else None
    return listed[0] if isinstance(listed, list) and listed and isinstance(listed[0], str) else ""


def _answer(op):
    def answer(state, request, body):
        problem = scripted.request_problem(request, op, None,
                                           [("X-Requested-With", "XMLHttpRequest")])
        if problem:
            return scripted.error_reply(problem)
        track_id = _first_id(body)
        registered = state.values.get(track_id, {})
        if op == "getDownloadUrls":
            default = "https://%s/%s" % (request.header("Host") or "127.0.0.1", track_id)
            return json_reply({"trackDownloadUrlList": [{"url": registered.get("url", default)}]})
        if op == "getTracksById":
            name = registered.get("fileName", track_id + ".m4a")
            return json_reply({"trackList": [{"metadata": {"fileName": name}}]})
        return json_reply({})
    return answer


def _serve(request):
    op = scripted.operation_of(request.path)
    if op not in _OPERATIONS:
        return scripted.error_reply("no operation " + op)
    return _SERVICE.serve(request, scripted.tag_of(request.path), op, _answer(op))


def _extra(state, action, request):
    if action == "value":
        entry = state.values.setdefault(request.param("id", ""), {})
        for name in ("url", "fileName"):
            if request.param(name) is not None:
                entry[name] = request.param(name)
        return json_reply({"ok": True})
    return None


def register(router):
    router.add("*", "/t/*/nevrin/", _serve)
    router.add("GET", "/_library/", lambda request: _SERVICE.control(request, _extra))
