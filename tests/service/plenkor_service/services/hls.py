"""HLS content made by ffmpeg's hls muxer and served through the files module.

  GET /_hls/make?name=N&base=B[&mode=segments|single][&bitrates=48k,96k,160k]
                [&seconds=10][&segment=2][&rate=44100][&frequency=440]
                [&signal=tone|noise][&steps=A,B,...][&segment_steps=A,B,...]
                [&segment_type=mpegts|fmp4][&muxdelay=SECONDS]
    name      a plain name: the master playlist is served at "/N.m3u8", the
              variant playlists at "/N-v<i>.m3u8", everything else at "/N-..."
    base      the service's own URL prefix, such as https://127.0.0.1:PORT;
              every URI line of every playlist becomes base + "/" + the name,
              since the engine does not resolve relative URIs
    mode      segments (default): one MPEG-TS file per segment; single: one
              MPEG-TS file per variant ("/N-v<i>.ts"), its segments addressed
              by "#EXT-X-BYTERANGE"
    bitrates  one AAC variant per bitrate, in this order (default 48k,96k,160k)
    seconds   length of the tone (default 10); segment: segment seconds (2)
    rate      sample rate (44100); frequency: the tone's frequency (440)
    signal    tone (default) or noise, the DASH maker's pink noise, so that
              each variant decodes to samples of its own
    steps     the files module's steps for the master playlist (403, 500, ...)
    segment_steps
              the files module's steps for every media file
    segment_type
              mpegts (default) or fmp4: fragmented MP4 segments
              ("/N-v<i>-000.m4s", ...) after each variant's initialisation
              section "/N-v<i>-init.mp4", which its EXT-X-MAP names
    muxdelay  ffmpeg's -muxdelay for MPEG-TS segments: their timestamps start
              at twice it (ffmpeg's default 0.7 starts them at 1.4 s)
  Answers {"master": "/N.m3u8", "variants": ["/N-v0.m3u8", ...],
           "media": {"/N-v0.m3u8": ["/N-v0-000.ts", ...], ...},
           "init": {"/N-v0.m3u8": "/N-v0-init.mp4", ...} (fmp4 only),
           "folder": F, "files": [served names]}.

  GET /_hls/page?answer=S[&type=T][&text=BODY]
    status S (default 200) with the body BODY and the Content-Type T; by
    default an HTML page as text/html, as an error page of a web server or a
    captive portal would come ("status" itself is the core's injected fault)

Every request for the files is recorded by the files module and the journal.
"""

import atexit
import os
import re
import shutil
import subprocess
import tempfile
import threading

from . import files
from .dash import _SIGNALS
from ..core import Reply, json_reply

_lock = threading.Lock()
_folder = None

_PLAYLIST_TYPE = "application/vnd.apple.mpegurl"
_SEGMENT_TYPE = "video/mp2t"
_FMP4_TYPE = "audio/mp4"


def _workdir():
    global _folder
    with _lock:
        if _folder is None:
            _folder = tempfile.mkdtemp(prefix="plenkor-hls-")
            atexit.register(shutil.rmtree, _folder, True)
        return _folder


def _absolute(text, base):
    """Every URI line as an absolute URL under base; tags and blanks stay."""
    lines = []
    for line in text.split("\n"):
        if line and not line.startswith("#") and "://" not in line:
            line = base + "/" + line
        elif line.startswith('#EXT-X-MAP:URI="') and "://" not in line:
            line = line.replace('URI="', 'URI="' + base + "/", 1)
        lines.append(line)
    return "\n".join(lines)


def _uris(text):
    return [line for line in text.split("\n") if line and not line.startswith("#")]


def _make(request):
    name = request.param("name", "")
    base = request.param("base", "").rstrip("/")
    mode = request.param("mode", "segments")
    bitrates = [each for each in request.param("bitrates", "48k,96k,160k").split(",") if each]
    segment_type = request.param("segment_type", "mpegts")
    if not name or "/" in name or name.startswith(("_", ".")) or not base or not bitrates \
            or mode not in ("segments", "single") or segment_type not in ("mpegts", "fmp4"):
        return json_reply({"error": "a plain name, a base, bitrates, a known mode and segment type are needed"},
                          status=400)
    fmp4 = segment_type == "fmp4"
    extension = ".m4s" if fmp4 else ".ts"

    signal = request.param("signal", "tone")
    if signal not in _SIGNALS:
        return json_reply({"error": "the signal is tone or noise"}, status=400)
    if signal == "tone":
        source = "sine=frequency=%s:sample_rate=%s:duration=%s" % (
            request.param("frequency", "440"), request.param("rate", "44100"), request.param("seconds", "10"))
    else:
        source = _SIGNALS[signal] % (request.param("rate", "44100"), request.param("seconds", "10"))
    folder = os.path.join(_workdir(), name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    command = ["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", source]
    for _ in bitrates:
        command += ["-map", "0:a"]
    # Without noise substitution, so that a variant entered part-way decodes
    # as the whole variant does (the decoder's noise generator would differ).
    command += ["-c:a", "aac", "-aac_pns", "0"]
    if request.param("muxdelay") is not None:
        try:
            command += ["-muxdelay", "%.7f" % float(request.param("muxdelay"))]
        except ValueError:
            return json_reply({"error": "muxdelay is a number of seconds"}, status=400)
    for index, bitrate in enumerate(bitrates):
        command += ["-b:a:%d" % index, bitrate]
    command += ["-f", "hls", "-hls_time", request.param("segment", "2"), "-hls_playlist_type", "vod",
                "-hls_segment_type", segment_type, "-hls_list_size", "0",
                "-var_stream_map", " ".join("a:%d" % index for index in range(len(bitrates))),
                "-master_pl_name", name + ".m3u8"]
    if fmp4:
        command += ["-hls_fmp4_init_filename", name + "-v%v-init.mp4"]
    if mode == "single":
        command += ["-hls_flags", "single_file",
                    "-hls_segment_filename", os.path.join(folder, name + "-v%v" + extension)]
    else:
        command += ["-hls_segment_filename", os.path.join(folder, name + "-v%v-%03d" + extension)]
    command.append(os.path.join(folder, name + "-v%v.m3u8"))
    made = subprocess.run(command, capture_output=True, text=True)
    if made.returncode != 0:
        return json_reply({"error": "ffmpeg failed", "stderr": made.stderr}, status=500)

    master_name = name + ".m3u8"
    media = {}
    init = {}
    for entry in os.listdir(folder):
        if not entry.endswith(".m3u8"):
            continue
        path = os.path.join(folder, entry)
        with open(path, encoding="utf-8") as stream:
            text = stream.read()
        if entry != master_name:
            media["/" + entry] = list(dict.fromkeys("/" + uri for uri in _uris(text)))
            mapped = re.search(r'#EXT-X-MAP:URI="([^"]+)"', text)
            if mapped:
                init["/" + entry] = "/" + mapped.group(1)
        with open(path, "w", encoding="utf-8") as stream:
            stream.write(_absolute(text, base))

    master_steps = request.param("steps", "pass").split(",")
    segment_steps = request.param("segment_steps", "pass").split(",")
    served = []
    for entry in sorted(os.listdir(folder)):
        path = os.path.join(folder, entry)
        if entry.endswith(".m3u8"):
            files.serve(entry, path, True, _PLAYLIST_TYPE, master_steps if entry == master_name else None)
        else:
            files.serve(entry, path, True, _FMP4_TYPE if fmp4 else _SEGMENT_TYPE, segment_steps)
        served.append(entry)
    variants = ["/%s-v%d.m3u8" % (name, index) for index in range(len(bitrates))]
    answer = {"master": "/" + master_name, "variants": variants, "media": media,
              "folder": folder, "files": served}
    if fmp4:
        answer["init"] = init
    return json_reply(answer)


def _page(request):
    status = int(request.param("answer", "200"))
    body = request.param("text")
    if body is None:
        body = ("<!DOCTYPE html>\n<html><head><title>%d</title></head>"
                "<body><h1>%d</h1><p>Not the file you asked for.</p></body></html>\n" % (status, status))
    content_type = request.param("type", "text/html; charset=utf-8")
    return Reply(status, [("Content-Type", content_type)], body.encode())


def register(router):
    router.add("GET", "/_hls/make", _make)
    router.add("GET", "/_hls/page", _page)
