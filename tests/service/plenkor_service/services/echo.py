"""/echo: answers what the request carried, as JSON."""

from ..core import json_reply


def _echo(request):
    return json_reply({
        "method": request.method,
        "path": request.path,
        "query": request.query,
        "headers": request.headers,
        "body": request.body.decode("utf-8", "replace"),
    })


def register(router):
    router.add("*", "/echo", _echo)
