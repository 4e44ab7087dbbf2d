"""The play-queue service, per tag.

  POST /t/<tag>/quol/getTrackAndQueueMetadata

A request must carry Content-Type "application/json; charset=UTF-8",
Content-Encoding "tvn-1.0", the built-in X-Tvn-Target of the operation, a
matching Content-Length and a JSON object body with a string "trackId";
anything else gets 400 with a "__type" error body. The answer, unless a
queued one is waiting:

  {"trackMetadata": {"identifier": I, "identifierType": T}} for a trackId
  registered with I and T; for any other, 404 with a
  "...#MetadataNotFoundException" body whose message says CONTENT_NOT_FOUND

Tests script a tag with plain GETs below /_playqueue/<tag>/ (see
scripted.py for push, release and requests), and:
  track?trackId=U&identifier=I&type=T   what U resolves to
"""

from .. import scripted
from ..core import json_reply

_SERVICE = scripted.ScriptedService("playqueue")
_TARGET = ("com.tolvane.quolservice.model.client.external.voiceenabled."
           "QuolServiceExternalVoiceEnabledClient.getTrackAndQueueMetadata")


def _answer(state, request, body):
    problem = scripted.request_problem(request, "getTrackAndQueueMetadata", _TARGET)
    if problem is None and not isinstance(body.get("trackId"), str):
        problem = "trackId must be a string"
    if problem:
        return scripted.error_reply(problem)
    found = state.values.get(body["trackId"])
    if found is None:
        return json_reply({"__type": "com.plenkor.test#MetadataNotFoundException",
                           "message": "CONTENT_NOT_FOUND: " + body["trackId"]}, status=404)
    return json_reply({"trackMetadata": {"identifier": found[0], "identifierType": found[1]}})


def _serve(request):
    op = scripted.operation_of(request.path)
    return _SERVICE.serve(request, scripted.tag_of(request.path), op, _answer)


def _extra(state, action, request):
    if action == "track":
        state.values[request.param("trackId", "")] = (request.param("identifier", ""),
                                                      request.param("type", ""))
        return json_reply({"ok": True})
    return None


def register(router):
    router.add("*", "/t/*/quol/", _serve)
    router.add("GET", "/_playqueue/", lambda request: _SERVICE.control(request, _extra))
