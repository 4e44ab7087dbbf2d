"""The eligibility service, per tag.

  POST /t/<tag>/vosk/getEligibility

A request must carry Content-Type "application/json; charset=UTF-8",
Content-Encoding "tvn-1.0", an X-Tvn-Target ending in "getEligibility", a
matching Content-Length and a JSON object body with a "zelns" list;
anything else gets 400 with a "__type" error body. The answer, unless a
queued one is waiting:

  {"trackEligibilityMap": {Z: {"isHighQuality": B}, ...}}: one entry per
  distinct requested Z, B false for the identifiers set ineligible

Tests script a tag with plain GETs below /_eligibility/<tag>/ (see
scripted.py for push, release and requests), and:
  ineligible?id=Z      Z answers "isHighQuality": false from now on
"""

from .. import scripted
from ..core import json_reply

_SERVICE = scripted.ScriptedService("eligibility")


def _answer(state, request, body):
    problem = scripted.request_problem(request, "getEligibility", None)
    if problem is None and not isinstance(body.get("zelns"), list):
        problem = "zelns must be a list"
    if problem:
        return scripted.error_reply(problem)
    ineligible = state.values.get("ineligible", set())
    return json_reply({"trackEligibilityMap": {
        zeln: {"isHighQuality": zeln not in ineligible} for zeln in body["zelns"]}})


def _serve(request):
    op = scripted.operation_of(request.path)
    return _SERVICE.serve(request, scripted.tag_of(request.path), op, _answer)


def _extra(state, action, request):
    if action == "ineligible":
        state.values.setdefault("ineligible", set()).add(request.param("id", ""))
        return json_reply({"ok": True})
    return None


def register(router):
    router.add("*", "/t/*/vosk/", _serve)
    router.add("GET", "/_eligibility/", lambda request: _SERVICE.control(request, _extra))
