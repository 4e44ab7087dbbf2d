"""'cbcs' protection of clear fragmented MP4 audio, as a packager makes it.

ffmpeg encrypts only with AES-128-CTR, so the dash service protects its clear
segments here for the 'cbcs' scheme: every sample is encrypted whole with
AES-128-CBC from the same constant IV, block after block, the trailing bytes
that do not fill a 16-byte block left clear (audio takes no pattern: the
track's crypt and skip blocks are both 0). The cipher is the openssl
program's, not the engine's.

protect_init turns the first sample entry of the initialisation segment into
an "enca" entry with a sinf box: frma (the clear entry's type), schm ("cbcs",
version 1.0) and a version-1 tenc with no per-sample IV, the key id and the
constant IV. protect_segment encrypts a media segment's samples in place and
gives its traf a senc box that lists the samples with no IV of their own (a
constant IV and no subsamples leave nothing else to say); the run's data
offset, the traf and moof sizes and the segment index's referenced size move
by what the new box adds.
"""

import struct
import subprocess

from .cenc import children, find, full_box, grow_fragment

_TFHD_BASE_DATA_OFFSET = 0x1
_TFHD_DEFAULT_SIZE = 0x10
_TFHD_BASE_IS_MOOF = 0x20000
_TRUN_DATA_OFFSET = 0x1
_TRUN_FIRST_FLAGS = 0x4
_TRUN_DURATION = 0x100
_TRUN_SIZE = 0x200
_TRUN_FLAGS = 0x400
_TRUN_COMPOSITION = 0x800
_BLOCK = 16
_CONTAINERS = (b"moov", b"trak", b"mdia", b"minf", b"stbl")


def _box(kind, payload):
    return struct.pack(">I", 8 + len(payload)) + kind + payload


def _encrypt(key, iv, clear):
    """AES-128-CBC of whole blocks, no padding, by the openssl program."""
    if not clear:
        return clear
    made = subprocess.run(["openssl", "enc", "-aes-128-cbc", "-nopad", "-K", key.hex(), "-iv", iv.hex()],
                          input=clear, capture_output=True, check=True)
    if len(made.stdout) != len(clear):
        raise ValueError("openssl answered %d bytes for %d" % (len(made.stdout), len(clear)))
    return made.stdout


def encrypt_sample(key, iv, sample):
    whole = len(sample) - len(sample) % _BLOCK
    return _encrypt(key, iv, sample[:whole]) + sample[whole:]


def _protected_entry(entry, kid, iv):
    kind = entry[4:8]
    tenc = full_box(b"tenc", 1, 0, b"\0" + b"\0" + b"\x01" + b"\0" + kid + bytes([len(iv)]) + iv)
    sinf = _box(b"sinf", _box(b"frma", kind)
                + full_box(b"schm", 0, 0, b"cbcs" + struct.pack(">I", 0x00010000))
                + _box(b"schi", tenc))
    return _box(b"enca", entry[8:] + sinf)


def _rebuild(box, kid, iv):
    kind = box[4:8]
    if kind in _CONTAINERS:
        return _box(kind, b"".join(_rebuild(box[at:at + size], kid, iv)
                                   for at, size, _ in children(box, 8, len(box))))
    if kind == b"stsd":
        entries = list(children(box, 16, len(box)))
        at, size, _ = entries[0]
        rest = b"".join(box[each:each + length] for each, length, _ in entries[1:])
        return _box(kind, box[8:16] + _protected_entry(box[at:at + size], kid, iv) + rest)
    return box


def protect_init(init, kid, iv):
    """The initialisation segment with its first track's first sample entry
    protected."""
    return b"".join(_rebuild(init[at:at + size], kid, iv) for at, size, _ in children(init, 0, len(init)))


def _sample_sizes(data, tfhd_at, trun_at):
    tfhd_flags = struct.unpack(">I", data[tfhd_at + 8:tfhd_at + 12])[0] & 0xFFFFFF
    default_size = None
    if tfhd_flags & _TFHD_DEFAULT_SIZE:
        at = tfhd_at + 16 + (8 if tfhd_flags & _TFHD_BASE_DATA_OFFSET else 0)
        for flag in (0x2, 0x8):
            if tfhd_flags & flag:
                at += 4
        default_size = struct.unpack(">I", data[at:at + 4])[0]
    if tfhd_flags & _TFHD_BASE_DATA_OFFSET or not tfhd_flags & _TFHD_BASE_IS_MOOF:
        raise ValueError("the samples are placed from the moof only")
    flags = struct.unpack(">I", data[trun_at + 8:trun_at + 12])[0] & 0xFFFFFF
    count = struct.unpack(">I", data[trun_at + 12:trun_at + 16])[0]
    if not flags & _TRUN_DATA_OFFSET:
        raise ValueError("the run has no data offset")
    offset = struct.unpack(">i", data[trun_at + 16:trun_at + 20])[0]
    at = trun_at + 20 + (4 if flags & _TRUN_FIRST_FLAGS else 0)
    sizes = []
    for _ in range(count):
        if flags & _TRUN_DURATION:
            at += 4
        if flags & _TRUN_SIZE:
            sizes.append(struct.unpack(">I", data[at:at + 4])[0])
            at += 4
        elif default_size is not None:
            sizes.append(default_size)
        else:
            raise ValueError("no sample size")
        for flag in (_TRUN_FLAGS, _TRUN_COMPOSITION):
            if flags & flag:
                at += 4
    return offset, sizes


def protect_segment(segment, key, iv):
    """The media segment with its samples encrypted and its senc box added."""
    data = bytearray(segment)
    moof_at, moof_size = find(data, 0, len(data), b"moof")
    traf_at, traf_size = find(data, moof_at + 8, moof_at + moof_size, b"traf")
    tfhd_at, _ = find(data, traf_at + 8, traf_at + traf_size, b"tfhd")
    trun_at, _ = find(data, traf_at + 8, traf_at + traf_size, b"trun")
    offset, sizes = _sample_sizes(data, tfhd_at, trun_at)

    at = moof_at + offset
    for size in sizes:
        if at + size > len(data):
            raise ValueError("a sample runs past the segment")
        data[at:at + size] = encrypt_sample(key, iv, bytes(data[at:at + size]))
        at += size

    # With a constant IV and no subsamples each sample's auxiliary
    # information is empty, so no saiz/saio points at it; the senc box still
    # lists the samples for readers that match it to the run.
    senc = full_box(b"senc", 0, 0, struct.pack(">I", len(sizes)))
    grow = len(senc)
    end_of_traf = traf_at + traf_size
    data[trun_at + 16:trun_at + 20] = struct.pack(">i", offset + grow)
    grow_fragment(data, moof_at, traf_at, grow)
    return bytes(data[:end_of_traf] + senc + data[end_of_traf:])


def protect_files(init_path, segment_paths, key, kid, iv):
    """Protects one representation's initialisation segment and media
    segments in their files."""
    with open(init_path, "rb") as stream:
        init = stream.read()
    with open(init_path, "wb") as stream:
        stream.write(protect_init(init, kid, iv))
    for path in segment_paths:
        with open(path, "rb") as stream:
            segment = stream.read()
        with open(path, "wb") as stream:
            stream.write(protect_segment(segment, key, iv))
