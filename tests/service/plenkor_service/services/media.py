"""/bytes/<n>: n bytes of a fixed pattern (byte i is i % 251), with byte ranges.

Tests know every byte without a copy of the body: a resumed or reassembled
download that repeats or skips a byte shows at once.
"""

from ..core import Reply

_PERIOD = 251
_BLOCK = bytes(range(_PERIOD)) * (1 + (1 << 20) // _PERIOD + 1)


def pattern(offset, size):
    out = bytearray()
    while size > 0:
        start = offset % _PERIOD
        take = min(size, len(_BLOCK) - start)
        out += _BLOCK[start:start + take]
        offset += take
        size -= take
    return bytes(out)


def _bytes(request):
    try:
        total = int(request.path[len("/bytes/"):])
    except ValueError:
        return None
    content_type = request.param("type", "application/octet-stream")
    return Reply(200, [("Content-Type", content_type)], pattern, length=total, ranges=True)


def register(router):
    router.add("GET", "/bytes/", _bytes)
    router.add("HEAD", "/bytes/", _bytes)
