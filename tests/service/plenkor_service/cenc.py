"""Common Encryption sample data for the protected DASH content of the dash service.

ffmpeg's dash muxer, asked for encryption_scheme=cenc-aes-ctr, encrypts each
sample whole with AES-128-CTR, the IV being the sample's index in the stream
(8 bytes, big-endian), but writes no sample encryption box into the segments.
add_sample_encryption gives each segment's moof/traf a "senc" box with those
IVs and moves what the new box shifts: the run's data offset, the traf and
moof sizes and the size that the segment index gives the moof and mdat.
"""

import base64
import struct

# The protection system the manifest parser takes its protection headers from.
SYSTEM_SCHEME = "urn:uuid:EDEF8BA9-79D6-4ACE-A3C8-27DCD51D21ED"
# The system id inside the header's box: the engine's content-decryption
# module reads only boxes of its own system.
MODULE_SYSTEM_ID = bytes.fromhex("7b1e52d4390a4c8e9f612dc50e83a714")

_TRUN_DATA_OFFSET = 0x1
_TRUN_FLAG_FIELDS = (0x100, 0x200, 0x400, 0x800)


def children(data, start, end):
    at = start
    while at + 8 <= end:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        if size < 8 or at + size > end:
            raise ValueError("damaged box at %d" % at)
        yield at, size, kind
        at += size


def find(data, start, end, kind):
    for at, size, each in children(data, start, end):
        if each == kind:
            return at, size
    raise ValueError("no %s box" % kind.decode())


def full_box(kind, version, flags, payload):
    return struct.pack(">I4sI", 12 + len(payload), kind, (version << 24) | flags) + payload


def add_to_size(data, at, delta):
    size = struct.unpack(">I", data[at:at + 4])[0]
    data[at:at + 4] = struct.pack(">I", size + delta)


def grow_fragment(data, moof_at, traf_at, grow):
    """Moves the sizes of the traf, the moof and the segment index's one
    reference on by `grow` bytes added to the traf."""
    for sidx_at, _, kind in children(data, 0, moof_at):
        if kind == b"sidx":
            version = data[sidx_at + 8]
            counts_at = sidx_at + (28 if version == 0 else 36)
            if struct.unpack(">H", data[counts_at + 2:counts_at + 4])[0] == 1:
                add_to_size(data, counts_at + 4, grow)  # referenced size, type bit 0
    add_to_size(data, traf_at, grow)
    add_to_size(data, moof_at, grow)


def add_sample_encryption(segment, first_index):
    """The segment with a senc box in its track fragment; the IVs count on
    from first_index. Answers (bytes, number of samples)."""
    data = bytearray(segment)
    moof_at, moof_size = find(data, 0, len(data), b"moof")
    traf_at, traf_size = find(data, moof_at + 8, moof_at + moof_size, b"traf")
    trun_at, _ = find(data, traf_at + 8, traf_at + traf_size, b"trun")
    flags = struct.unpack(">I", data[trun_at + 8:trun_at + 12])[0] & 0xFFFFFF
    count = struct.unpack(">I", data[trun_at + 12:trun_at + 16])[0]

    ivs = b"".join(struct.pack(">Q", first_index + i) for i in range(count))
    senc = full_box(b"senc", 0, 0, struct.pack(">I", count) + ivs)
    grow = len(senc)
    if flags & _TRUN_DATA_OFFSET:
        # The samples move on by the new box.
        offset = struct.unpack(">i", data[trun_at + 16:trun_at + 20])[0]
        data[trun_at + 16:trun_at + 20] = struct.pack(">i", offset + grow)
    grow_fragment(data, moof_at, traf_at, grow)
    end_of_traf = traf_at + traf_size
    return bytes(data[:end_of_traf] + senc + data[end_of_traf:]), count


def protect_segments(paths):
    """Adds the sample encryption to each segment file of one representation,
    given in play order."""
    index = 0
    for path in paths:
        with open(path, "rb") as stream:
            segment = stream.read()
        protected, count = add_sample_encryption(segment, index)
        index += count
        with open(path, "wb") as stream:
            stream.write(protected)


def _uuid_text(kid):
    text = kid.hex()
    return "%s-%s-%s-%s-%s" % (text[0:8], text[8:12], text[12:16], text[16:20], text[20:32])


def protection_header(kid):
    """A version-1 pssh box naming the key id, with no data of its own."""
    return full_box(b"pssh", 1, 0, MODULE_SYSTEM_ID + struct.pack(">I", 1) + kid + struct.pack(">I", 0))


def add_content_protection(mpd, kid, scheme="cenc"):
    """The MPD with the scheme, the default key id and the protection header
    in every adaptation set."""
    elements = (
        '<ContentProtection schemeIdUri="urn:mpeg:dash:mp4protection:2011" value="%s" '
        'cenc:default_KID="%s" />'
        '<ContentProtection schemeIdUri="%s"><cenc:pssh>%s</cenc:pssh></ContentProtection>'
        % (scheme, _uuid_text(kid), SYSTEM_SCHEME, base64.b64encode(protection_header(kid)).decode()))
    mpd = mpd.replace("<MPD ", '<MPD xmlns:cenc="urn:mpeg:cenc:2013" ', 1)
    out, at = [], 0
    while True:
        start = mpd.find("<AdaptationSet", at)
        if start < 0:
            break
        close = mpd.index(">", start) + 1
        out.append(mpd[at:close] + elements)
        at = close
    out.append(mpd[at:])
    return "".join(out)
