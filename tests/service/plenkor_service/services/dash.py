"""DASH content made by ffmpeg's dash muxer and served through the files module.

  GET /_dash/make?name=N&base=B[&mode=list|template|ranges][&bitrates=64k,128k][&seconds=10]
                 [&segment=2][&rate=44100][&ranges=0][&steps=A,B,...]
                 [&gapless_delay=D&gapless_samples=S][&item=NAME:TEXT ...]
    name      a plain name: the MPD is served at "/N.mpd", everything else at "/N-..."
    base      the service's own URL prefix, such as https://127.0.0.1:PORT; every
              relative name in the MPD (Initialization@sourceURL, SegmentURL@media,
              SegmentTemplate@initialization and @media, BaseURL) becomes
              base + "/" + the name
    mode      list (default): one file per segment, addressed by URL in a segment
              list; template: the same files, named by a SegmentTemplate with a
              fixed @duration and no timeline; ranges: one file per
              representation, addressed by byte ranges
    bitrates  one AAC representation per bitrate, in this order (default 64k,128k)
    codec     aac (default) or flac: the representations' codec (FLAC ignores
              the bitrates but keeps one representation per entry)
    seconds   length of the 440 Hz tone (default 10); segment: segment seconds (2)
    signal    tone (default) or noise: pink noise of a fixed seed instead of the
              tone, for representations whose decodes differ at every frame
    frequency the tone's frequency in Hz (default 440)
    ranges    0: the media files answer Range requests with the whole file
    steps     the files module's steps for the MPD (403, 500, cut:B, ...)
    gapless_delay, gapless_samples
              write the "com.tolvane.music" items encoderDelaySampleCount and
              sourceSampleCount into every initialisation segment (list and
              template modes)
    item      NAME:TEXT, repeatable: any further item of that kind, in order
    emsg      a segment number (list mode): an emsg box (version 0, scheme
              "urn:plenkor:test:emsg", value "1") goes in front of that segment
              of every representation
    key, kid  32 hex digits each: the segments are encrypted with cenc-aes-ctr
              under that key, carry their sample encryption boxes, and the MPD
              names the key id and its protection header; in ranges mode the
              protected segments are joined into each representation's one
              file afterwards, so that the byte ranges fit the grown boxes
    scheme    with key and kid: cenc (default, ffmpeg's own encryption) or
              cbcs (the clear segments protected afterwards: AES-128-CBC of
              every whole block of each sample from the constant IV iv)
    iv        32 hex digits: the cbcs constant IV (default 0f0e...00)
  Answers {"mpd": "/N.mpd", "files": [served names], "folder": F, "init": [init files]}.
Every request for the files is recorded by the files module and the journal.
"""

import atexit
import os
import re
import shutil
import struct
import subprocess
import tempfile
import threading

from . import files
from .. import cbcs, cenc
from ..core import json_reply

_GAPLESS_KEY = b"com.tolvane.music"
_lock = threading.Lock()
_folder = None


def workdir():
    global _folder
    with _lock:
        if _folder is None:
            _folder = tempfile.mkdtemp(prefix="plenkor-dash-")
            atexit.register(shutil.rmtree, _folder, True)
        return _folder


def _box(kind, payload):
    return struct.pack(">I", 8 + len(payload)) + kind + payload


def _children(region):
    at = 0
    while at + 8 <= len(region):
        size, kind = struct.unpack(">I4s", region[at:at + 8])
        if size < 8 or at + size > len(region):
            return
        yield at, size, kind
        at += size


def _header_length(kind):
    return 12 if kind == b"meta" else 8  # meta is a full box


def _nest(path, payload):
    inner = payload
    for kind in reversed(path):
        if kind == b"meta":
            handler = _box(b"hdlr", b"\0" * 8 + b"mdir" + b"\0" * 13)
            inner = _box(kind, b"\0\0\0\0" + handler + inner)
        else:
            inner = _box(kind, inner)
    return inner


def _append(region, path, payload):
    """The run of boxes with payload added at the end of the box path, making
    the boxes that are missing."""
    if not path:
        return region + payload
    for at, size, kind in _children(region):
        if kind == path[0]:
            head = _header_length(kind)
            inner = _append(region[at + head:at + size], path[1:], payload)
            rebuilt = struct.pack(">I", head + len(inner)) + kind + region[at + 8:at + head] + inner
            return region[:at] + rebuilt + region[at + size:]
    return region + _nest(path, payload)


def freeform_item(name, text, mean=_GAPLESS_KEY):
    return _box(b"----", _box(b"mean", b"\0\0\0\0" + mean) + _box(b"name", b"\0\0\0\0" + name)
                + _box(b"data", struct.pack(">II", 1, 0) + text))


def add_items(path, items):
    """Adds (name, text) items to moov.udta.meta.ilst of the MP4 file."""
    with open(path, "rb") as stream:
        data = stream.read()
    payload = b"".join(freeform_item(name.encode(), text.encode()) for name, text in items)
    with open(path, "wb") as stream:
        stream.write(_append(data, [b"moov", b"udta", b"meta", b"ilst"], payload))


def add_event_message(path):
    """Puts a version-0 emsg box in front of the segment file."""
    payload = (b"\0\0\0\0" + b"urn:plenkor:test:emsg\0" + b"1\0"
               + struct.pack(">IIII", 1000, 0, 0, 1) + b"event")
    with open(path, "rb") as stream:
        data = stream.read()
    with open(path, "wb") as stream:
        stream.write(_box(b"emsg", payload) + data)


_RELATIVE = re.compile(r'((?:sourceURL|initialization|media)=")([^"]+)(")|(<BaseURL>)([^<]+)(</BaseURL>)')


def _absolute(mpd, base):
    def join(match):
        if match.group(1):
            head, name, tail = match.group(1), match.group(2), match.group(3)
        else:
            head, name, tail = match.group(4), match.group(5), match.group(6)
        return head + (name if "://" in name else base + "/" + name) + tail
    return _RELATIVE.sub(join, mpd)


def _make(request):
    name = request.param("name", "")
    base = request.param("base", "").rstrip("/")
    mode = request.param("mode", "list")
    items = [tuple(each.split(":", 1)) for each in request.query.get("item", []) if ":" in each]
    if request.param("gapless_delay") is not None:
        items.insert(0, ("encoderDelaySampleCount", request.param("gapless_delay")))
    if request.param("gapless_samples") is not None:
        items.append(("sourceSampleCount", request.param("gapless_samples")))
    if not name or "/" in name or name.startswith(("_", ".")) or not base or mode not in ("list", "template", "ranges"):
        return json_reply({"error": "a plain name, a base and a known mode are needed"}, status=400)
    if items and mode == "ranges":
        return json_reply({"error": "items go into separate init segments only"}, status=400)
    key, kid = request.param("key"), request.param("kid")
    if key is not None or kid is not None:
        if not _is_hex16(key) or not _is_hex16(kid):
            return json_reply({"error": "key and kid are 32 hex digits"}, status=400)
    scheme = request.param("scheme", "cenc")
    iv = request.param("iv", _CBCS_IV)
    if scheme not in ("cenc", "cbcs") or not _is_hex16(iv):
        return json_reply({"error": "the scheme is cenc or cbcs, the iv 32 hex digits"}, status=400)
    codec = request.param("codec", "aac")
    if codec not in ("aac", "flac"):
        return json_reply({"error": "the codec is aac or flac"}, status=400)

    folder = os.path.join(workdir(), name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    bitrates = [each for each in request.param("bitrates", "64k,128k").split(",") if each]
    signal = request.param("signal", "tone")
    if signal not in _SIGNALS:
        return json_reply({"error": "the signal is tone or noise"}, status=400)
    frequency = request.param("frequency", "440")
    if not frequency.isdigit():
        return json_reply({"error": "the frequency is a whole number of Hz"}, status=400)
    source = _SIGNALS[signal] % (request.param("rate", "44100"), request.param("seconds", "10"))
    if signal == "tone":
        source = source.replace("frequency=440", "frequency=" + frequency, 1)
    command = ["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", source]
    for _ in bitrates:
        command += ["-map", "0:a"]
    # FLAC in MP4 is still marked experimental by this ffmpeg.
    # Without noise substitution: a decoder fills such bands from its own
    # random generator, whose state depends on every band it decoded before,
    # so a representation entered part-way (a quality switch, a seek) decodes
    # to other samples than the whole representation decoded from its start.
    command += ["-c:a", "aac", "-aac_pns", "0"] if codec == "aac" else ["-c:a", "flac", "-strict", "-2"]
    for index, bitrate in enumerate(bitrates):
        command += ["-b:a:%d" % index, bitrate]
    command += ["-f", "dash", "-use_template", "1" if mode == "template" else "0", "-use_timeline", "0",
                "-seg_duration", request.param("segment", "2"), "-adaptation_sets", "id=0,streams=a",
                "-init_seg_name", name + "-init-$RepresentationID$.$ext$",
                "-media_seg_name", name + "-chunk-$RepresentationID$-$Number%05d$.$ext$"]
    # Protected ranges are cut from protected segments: ffmpeg writes them apart.
    if mode == "ranges" and key is None:
        command += ["-single_file", "1", "-single_file_name", name + "-stream-$RepresentationID$.$ext$"]
    format_options = []
    if codec == "flac":
        format_options.append("strict=-2")
    if key is not None and scheme == "cenc":
        format_options.append("encryption_scheme=cenc-aes-ctr:encryption_key=%s:encryption_kid=%s"
                              ":fflags=+bitexact" % (key, kid))
    if format_options:
        command += ["-format_options", ":".join(format_options)]
    command.append(os.path.join(folder, name + ".mpd"))
    made = subprocess.run(command, capture_output=True, text=True)
    if made.returncode != 0:
        return json_reply({"error": "ffmpeg failed", "stderr": made.stderr}, status=500)

    mpd_path = os.path.join(folder, name + ".mpd")
    with open(mpd_path, encoding="utf-8") as stream:
        text = stream.read()
    if key is not None:
        if scheme == "cenc":
            _protect(folder)
        else:
            _protect_cbcs(folder, bytes.fromhex(key), bytes.fromhex(kid), bytes.fromhex(iv))
        if mode == "ranges":
            text = _join_protected(folder, name, text)
    text = _absolute(text, base)
    if key is not None:
        text = cenc.add_content_protection(text, bytes.fromhex(kid), scheme)
    with open(mpd_path, "w", encoding="utf-8") as stream:
        stream.write(text)

    media_ranges = request.param("ranges", "1") != "0"
    emsg_segment = request.param("emsg")
    if emsg_segment is not None and mode == "list":
        suffix = "-%05d.m4s" % int(emsg_segment)
        for entry in os.listdir(folder):
            if "-chunk-" in entry and entry.endswith(suffix):
                add_event_message(os.path.join(folder, entry))
    served, inits = [], []
    for entry in sorted(os.listdir(folder)):
        path = os.path.join(folder, entry)
        if entry.endswith(".mpd"):
            files.serve(entry, path, True, "application/dash+xml", request.param("steps", "pass").split(","))
        else:
            if "-init-" in entry:
                inits.append(entry)
                if items:
                    add_items(path, items)
            files.serve(entry, path, media_ranges, "audio/mp4")
        served.append(entry)
    return json_reply({"mpd": "/" + name + ".mpd", "files": served, "folder": folder, "init": inits})


# The sources, by sample rate and seconds. A pure tone takes so few bits that
# the higher AAC bitrates decode to the same samples; noise needs every bit,
# so each representation decodes to samples of its own.
_SIGNALS = {
    "tone": "sine=frequency=440:sample_rate=%s:duration=%s",
    "noise": "anoisesrc=color=pink:amplitude=0.25:seed=7:sample_rate=%s:duration=%s",
}


def _is_hex16(text):
    try:
        return text is not None and len(bytes.fromhex(text)) == 16
    except ValueError:
        return False


_CBCS_IV = "0f0e0d0c0b0a09080706050403020100"


def _segments_by_representation(folder):
    """{representation id: its segment files in number order}."""
    chunks = {}
    for entry in os.listdir(folder):
        match = re.match(r".*-chunk-(.+)-(\d{5})\.m4s$", entry)
        if match:
            chunks.setdefault(match.group(1), []).append((int(match.group(2)), entry))
    return dict((representation, [os.path.join(folder, entry) for _, entry in sorted(segments)])
                for representation, segments in chunks.items())


def _protect(folder):
    """Adds the sample encryption boxes, representation by representation,
    segments in number order (the IVs count on through the stream)."""
    for segments in _segments_by_representation(folder).values():
        cenc.protect_segments(segments)


def _protect_cbcs(folder, key, kid, iv):
    """Protects each representation's clear initialisation segment and
    segments with the cbcs scheme."""
    for representation, segments in _segments_by_representation(folder).items():
        inits = [entry for entry in os.listdir(folder) if re.match(
            r".*-init-%s\.[a-z0-9]+$" % re.escape(representation), entry)]
        if len(inits) != 1:
            raise ValueError("no single initialisation segment for %s" % representation)
        cbcs.protect_files(os.path.join(folder, inits[0]), segments, key, kid, iv)


def _join_protected(folder, name, mpd):
    """Joins each representation's initialisation segment and protected
    segments into "N-stream-<id>.mp4" (the files joined are removed) and
    answers the MPD with their byte ranges in that file."""
    def representation(match):
        block = match.group(0)
        stream = name + "-stream-" + match.group(1) + ".mp4"
        parts = []

        def cut(entry):
            path = os.path.join(folder, entry)
            with open(path, "rb") as source:
                parts.append(source.read())
            os.remove(path)
            last = sum(len(part) for part in parts)
            return "%d-%d" % (last - len(parts[-1]), last - 1)

        block = re.sub(r'<Initialization sourceURL="([^"]+)" />',
                       lambda m: '<Initialization range="%s" />' % cut(m.group(1)), block)
        block = re.sub(r'<SegmentURL media="([^"]+)" />',
                       lambda m: '<SegmentURL mediaRange="%s" />' % cut(m.group(1)), block)
        with open(os.path.join(folder, stream), "wb") as joined:
            joined.write(b"".join(parts))
        return block.replace("<SegmentList", "<BaseURL>%s</BaseURL><SegmentList" % stream, 1)
    return re.sub(r'<Representation id="([^"]+)".*?</Representation>', representation, mpd, flags=re.S)


def register(router):
    router.add("GET", "/_dash/make", _make)
