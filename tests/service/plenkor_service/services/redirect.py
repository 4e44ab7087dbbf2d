"""/_redirect: answers a redirect, for the tests of what follows one.

  GET|POST /_redirect?to=<URL>[&code=302]
    answers `code` (default 302) with "Location: <URL>"; the URL may be
    relative or point at another server of the test service.
"""

from ..core import Reply


def _redirect(request):
    target = request.param("to", "/")
    code = int(request.param("code", "302"))
    return Reply(code, [("Location", target), ("Content-Type", "text/plain")],
                 b"redirected elsewhere")


def register(router):
    router.add("*", "/_redirect", _redirect)
