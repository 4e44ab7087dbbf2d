"""A live DASH origin on a clock the test controls.

  GET /_live/make?name=N&base=B[&seconds=12][&segment=2][&bitrates=64k][&delay=4]
                 [&age_ms=0][&duration=1][&no_ast=1][&emsg=K][&utc=URL][&offset_ms=0]
    name      a plain name; everything is served under "/live/": the MPD at
              "/live/N.mpd", the server time at "/live/N.time", the
              segments at "/live/N-init-R.m4s" and "/live/N-chunk-R-K.m4s"
              (R the representation id, K the segment number from 1)
    base      the service's own URL prefix (https://127.0.0.1:PORT); the MPD's
              BaseURL is base + "/live/"
    seconds   length of the 440 Hz tone; segment: seconds per segment, which
              may have a fraction ("1.92": the MPD's template says 1920 ms)
    sound     "sweep": instead of the tone, a stereo sound whose pitch keeps
              moving, different on each channel, so that no stretch of it
              matches any other (for a judge that places every frame)
    bitrates  one AAC representation per bitrate (ids 0, 1, ...)
    rate      the tone's sample rate (default 44100)
    delay     the MPD's suggestedPresentationDelay in seconds (a fraction allowed)
    age_ms    how long before now (server clock) the stream became available
    duration  0: no mediaPresentationDuration (an endless stream)
    no_ast    1: no availabilityStartTime
    emsg      an emsg box (scheme "urn:plenkor:test:emsg", value "1") goes in
              front of segment K of every representation
    utc       the UTCTiming value instead of the origin's own time URL
              (written XML-escaped, so it may carry "&")
    timings   UTCTiming elements instead of the one above: "SCHEME VALUE"
              pairs separated by "|"; "@NOW@" in a value is replaced by the
              server clock's time (ISO 8601) each time the MPD is served
    offset_ms the server clock runs this far ahead of this machine's clock
    number_format
              a width for the segment numbers in the file names and in the
              MPD's template, as ffmpeg writes it ("%05d": "$Number%05d$")
    media     the MPD's media template instead of the one matching the files
    zone      the time server writes its time in this zone, with the zone's
              offset after it ("+02:00", "-0530", "+01"); by default UTC
              without a zone
    relative  1: "/live/N.mpd" answers 302 to "/live/r/N/manifest.mpd", whose
              MPD has no BaseURL of its own but "../" in the Period and in the
              AdaptationSet, and a SegmentTemplate in each Representation
    timeline  1: the MPD is ffmpeg's own (its SegmentTimeline, its templates
              inside the Representations, no BaseURL) made dynamic, and the
              segments are named by their start in the timeline's units,
              "/live/N-chunk-R-T.m4s" ($Time$); ffmpeg names its first one by
              the encoder's priming (a negative time), which the origin
              renames to the timeline's start
  Answers {"mpd": "/live/N.mpd", "folder": F, "availability_ms": A,
           "segments": {"R": [files in number order]}}; with timeline=1 also
           "times": [T of each segment, in order] and "timescale".

  HEAD /live/N.head  answers with the server clock in its Date header; a
              GET of it answers "not a date" and a Date of this machine's clock
  GET /live/N.ntp    the server clock as a 64-bit NTP timestamp (8 bytes)
  GET /_live/clock?name=N&offset_ms=X     sets the server clock's offset
  GET /_live/fail?name=N&number=K&answer=S[&count=C]
              segment K (every representation) answers S, C times (default
              every time): a status, or one of the files module's body
              steps ("cut:B", "long:B", "slow:R", "slowhead"), taken only once the segment is
              available; "answer", as "status" would be the core's own
              fault, which answers this request itself with S
  GET /_live/requests?name=N
              what arrived, in order: {"path", "target", "server_ms", "status",
              "step"} (target: the path with its query, as it arrived; step:
              the body step the answer took, "pass" for none)

A segment is served only once its end has passed on the server clock
(availability + K * segment, or its end in the timeline); before that it
answers 404.
"""

import datetime
import os
from xml.sax.saxutils import quoteattr
import re
import shutil
import subprocess
import threading
import time

from . import dash, files
from ..core import Reply, json_reply

_lock = threading.Lock()
_streams = {}


class _Stream:
    def __init__(self, folder, segment_ms, availability_ms, offset_ms, zone):
        self.folder = folder
        self.zone = zone
        self.segment_ms = segment_ms
        self.availability_ms = availability_ms
        self.offset_ms = offset_ms
        self.failures = {}  # number -> [status or body step, remaining or None]
        self.requests = []
        self.relative = False
        self.ends_ms = None  # timeline: segment time -> its end in ms from availability

    def now_ms(self):
        return int(time.time() * 1000) + self.offset_ms


def _iso(ms):
    moment = datetime.datetime.fromtimestamp(ms / 1000.0, tz=datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (ms % 1000)


def _zone_offset_ms(zone):
    match = re.match(r"^([+-])(\d\d):?(\d\d)?$", zone)
    if not match:
        raise ValueError("not a zone: " + zone)
    ms = (int(match.group(2)) * 60 + int(match.group(3) or 0)) * 60000
    return ms if match.group(1) == "+" else -ms


def _time_text(ms, zone):
    if not zone:
        moment = datetime.datetime.fromtimestamp(ms / 1000.0, tz=datetime.timezone.utc)
        return moment.strftime("%Y-%m-%d %H:%M:%S.") + "%03d" % (ms % 1000)
    local = ms + _zone_offset_ms(zone)
    moment = datetime.datetime.fromtimestamp(local / 1000.0, tz=datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + "%03d" % (local % 1000) + zone


def _http_date(ms):
    moment = datetime.datetime.fromtimestamp(ms / 1000.0, tz=datetime.timezone.utc)
    return moment.strftime("%a, %d %b %Y %H:%M:%S GMT")


def _ntp_stamp(ms):
    seconds = ms // 1000 + 2208988800
    fraction = ((ms % 1000) << 32) // 1000
    return ((seconds << 32) | fraction).to_bytes(8, "big")


def _timing_elements(timings):
    """UTCTiming lines for "SCHEME VALUE|SCHEME VALUE"."""
    lines = []
    for each in timings.split("|"):
        scheme, _, value = each.partition(" ")
        lines.append('  <UTCTiming schemeIdUri=%s value=%s/>' % (quoteattr(scheme), quoteattr(value)))
    return "\n".join(lines)


def _seconds_text(seconds):
    # "2", "1.92": what an xs:duration's seconds may hold.
    return ("%.3f" % seconds).rstrip("0").rstrip(".")


def _dynamic_attributes(stream, delay, ast):
    return ('type="dynamic" minimumUpdatePeriod="PT10S" timeShiftBufferDepth="PT30S" '
            'suggestedPresentationDelay="PT%sS"%s' % (
                _seconds_text(delay), ' availabilityStartTime="%s"' % _iso(stream.availability_ms) if ast else ""))


def _timeline_mpd(made, stream, delay, ast, utc):
    """ffmpeg's static MPD made dynamic: its type, the live attributes and a time source."""
    text = made.replace('type="static"', _dynamic_attributes(stream, delay, ast), 1)
    return text.replace("</MPD>", '\t<UTCTiming schemeIdUri="urn:mpeg:dash:utc:http-iso:2014" value=%s/>\n</MPD>'
                        % quoteattr(utc), 1)


def _timeline_of(made):
    """The timescale and [(t, d)] of every segment of ffmpeg's SegmentTimeline."""
    timescale = int(re.search(r'<SegmentTemplate[^>]* timescale="(\d+)"', made).group(1))
    segments, time = [], 0
    for entry in re.finditer(r"<S ([^>]*)/>", made):
        attributes = dict(re.findall(r'(\w+)="(-?\d+)"', entry.group(1)))
        time = int(attributes.get("t", time))
        for _ in range(int(attributes.get("r", "0")) + 1):
            segments.append((time, int(attributes["d"])))
            time += int(attributes["d"])
    return timescale, segments


def _mpd(name, base, stream, bitrates, rate, seconds, delay, duration, ast, utc, media):
    if stream.relative:
        template = ('<SegmentTemplate timescale="1000" duration="%d" startNumber="1" '
                    'initialization="%s-init-$RepresentationID$.m4s" media=%s/>'
                    % (stream.segment_ms, name, quoteattr(media)))
        lines = ['<?xml version="1.0" encoding="utf-8"?>',
                 '<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" profiles="urn:mpeg:dash:profile:isoff-live:2011" '
                 'minBufferTime="PT2S" %s%s>' % (
                     _dynamic_attributes(stream, delay, ast),
                     ' mediaPresentationDuration="PT%dS"' % seconds if duration else ""),
                 '  <Period id="p0" start="PT0S">',
                 '    <BaseURL>../</BaseURL>',
                 '    <AdaptationSet id="0" contentType="audio" mimeType="audio/mp4">',
                 '      <BaseURL>../</BaseURL>',
                 '      <InbandEventStream schemeIdUri="urn:plenkor:test:emsg" value="1"/>']
        for index, bitrate in enumerate(bitrates):
            bandwidth = int(bitrate.rstrip("k")) * 1000 if bitrate.endswith("k") else int(bitrate)
            lines += ['      <Representation id="%d" bandwidth="%d" codecs="mp4a.40.2" audioSamplingRate="%d">'
                      % (index, bandwidth, rate),
                      '        ' + template, '      </Representation>']
        lines += ['    </AdaptationSet>', '  </Period>',
                  '  <UTCTiming schemeIdUri="urn:mpeg:dash:utc:http-iso:2014" value=%s/>' % quoteattr(utc),
                  '</MPD>', '']
        return "\n".join(lines)
    lines = ['<?xml version="1.0" encoding="utf-8"?>',
             '<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="dynamic" '
             'profiles="urn:mpeg:dash:profile:isoff-live:2011" minBufferTime="PT2S" '
             'minimumUpdatePeriod="PT10S" timeShiftBufferDepth="PT30S" '
             'suggestedPresentationDelay="PT%sS"%s%s>' % (
                 _seconds_text(delay),
                 ' availabilityStartTime="%s"' % _iso(stream.availability_ms) if ast else "",
                 ' mediaPresentationDuration="PT%dS"' % seconds if duration else ""),
             '  <BaseURL>%s/live/</BaseURL>' % base,
             '  <Period id="p0" start="PT0S">',
             '    <AdaptationSet id="0" contentType="audio" mimeType="audio/mp4">',
             '      <InbandEventStream schemeIdUri="urn:plenkor:test:emsg" value="1"/>',
             '      <SegmentTemplate timescale="1000" duration="%d" startNumber="1" '
             'initialization="%s-init-$RepresentationID$.m4s" '
             'media=%s/>' % (stream.segment_ms, name, quoteattr(media))]
    for index, bitrate in enumerate(bitrates):
        bandwidth = int(bitrate.rstrip("k")) * 1000 if bitrate.endswith("k") else int(bitrate)
        lines.append('      <Representation id="%d" bandwidth="%d" codecs="mp4a.40.2" '
                     'audioSamplingRate="%d"/>' % (index, bandwidth, rate))
    lines += ['    </AdaptationSet>', '  </Period>',
              '  <UTCTiming schemeIdUri="urn:mpeg:dash:utc:http-iso:2014" value=%s/>' % quoteattr(utc),
              '</MPD>', '']
    return "\n".join(lines)


def _make(request):
    name = request.param("name", "")
    base = request.param("base", "").rstrip("/")
    if not name or "/" in name or name.startswith(("_", ".")) or not base:
        return json_reply({"error": "a plain name and a base are needed"}, status=400)
    seconds = int(request.param("seconds", "12"))
    segment = float(request.param("segment", "2"))
    bitrates = [each for each in request.param("bitrates", "64k").split(",") if each]
    rate = int(request.param("rate", "44100"))
    number_format = request.param("number_format", "")
    if number_format and not re.match(r"^%0\d+d$", number_format):
        return json_reply({"error": "number_format is %0<width>d"}, status=400)
    timeline = request.param("timeline") == "1"
    media = name + "-chunk-$RepresentationID$-" + ("$Time$" if timeline else "$Number" + number_format + "$") + ".m4s"
    # Next to the DASH module's content, which is removed at exit.
    folder = os.path.join(dash.workdir(), "live-" + name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    if request.param("sound") == "sweep":
        source = ("aevalsrc=0.3*sin(2*PI*(300+40*t)*t)+0.2*cos(2*PI*(523+17*t)*t)|"
                  "0.3*sin(2*PI*(410+31*t)*t)+0.2*cos(2*PI*(260+11*t)*t):s=%d:d=%d" % (rate, seconds))
    else:
        source = "sine=frequency=440:sample_rate=%d:duration=%d" % (rate, seconds)
    command = ["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", source]
    for _ in bitrates:
        command += ["-map", "0:a"]
    command += ["-c:a", "aac"]
    for index, bitrate in enumerate(bitrates):
        command += ["-b:a:%d" % index, bitrate]
    command += ["-f", "dash", "-use_template", "1", "-use_timeline", "1" if timeline else "0",
                "-seg_duration", _seconds_text(segment),
                "-adaptation_sets", "id=0,streams=a",
                "-init_seg_name", name + "-init-$RepresentationID$.m4s",
                "-media_seg_name", media,
                os.path.join(folder, "made.mpd")]
    made = subprocess.run(command, capture_output=True, text=True)
    if made.returncode != 0:
        return json_reply({"error": "ffmpeg failed", "stderr": made.stderr}, status=500)
    with open(os.path.join(folder, "made.mpd"), encoding="utf-8") as source:
        made_mpd = source.read()
    os.remove(os.path.join(folder, "made.mpd"))
    times, timescale = [], 0
    if timeline:
        timescale, listed = _timeline_of(made_mpd)
        times = [start for start, _ in listed]
        for index in range(len(bitrates)):
            prefix = "%s-chunk-%d-" % (name, index)
            files = sorted((int(entry[len(prefix):-len(".m4s")]), entry) for entry in os.listdir(folder)
                           if entry.startswith(prefix))
            if len(files) != len(listed):
                return json_reply({"error": "ffmpeg wrote %d segments for a timeline of %d"
                                   % (len(files), len(listed))}, status=500)
            renamed = {}
            for (_, entry), (start, _) in zip(files, listed):
                renamed[prefix + "%d.m4s" % start] = os.path.join(folder, entry)
            moved = {target: source + ".renaming" for target, source in renamed.items()}
            for target, source in renamed.items():
                os.rename(source, moved[target])
            for target in renamed:
                os.rename(moved[target], os.path.join(folder, target))
    emsg = request.param("emsg")
    if emsg is not None:
        for entry in os.listdir(folder):
            if entry.endswith("-%d.m4s" % int(emsg)) and "-chunk-" in entry:
                dash.add_event_message(os.path.join(folder, entry))

    offset_ms = int(request.param("offset_ms", "0"))
    zone = request.param("zone", "")
    if zone:
        try:
            _zone_offset_ms(zone)
        except ValueError as error:
            return json_reply({"error": str(error)}, status=400)
    now = int(time.time() * 1000) + offset_ms
    stream = _Stream(folder, int(round(segment * 1000)), now - int(request.param("age_ms", "0")), offset_ms, zone)
    stream.relative = request.param("relative") == "1"
    utc = request.param("utc", "%s/live/%s.time" % (base, name))
    if timeline:
        stream.ends_ms = {start: (start + length) * 1000 // timescale for start, length in listed}
        text = _timeline_mpd(made_mpd, stream, float(request.param("delay", "4")),
                             request.param("no_ast") != "1", utc)
    else:
        text = _mpd(name, base, stream, bitrates, rate, seconds, float(request.param("delay", "4")),
                    request.param("duration", "1") != "0", request.param("no_ast") != "1", utc,
                    request.param("media", media))
    timings = request.param("timings")
    if timings:
        text = re.sub(r'[ \t]*<UTCTiming [^>]*/>', lambda _: _timing_elements(timings), text, count=1)
    with open(os.path.join(folder, name + ".mpd"), "w", encoding="utf-8") as out:
        out.write(text)
    with _lock:
        _streams[name] = stream
    segments = {}
    for entry in os.listdir(folder):
        match = re.match(re.escape(name) + r"-chunk-(\d+)-(\d+)\.m4s$", entry)
        if match:
            segments.setdefault(match.group(1), []).append((int(match.group(2)), entry))
    answer = {"mpd": "/live/%s.mpd" % name, "folder": folder, "availability_ms": stream.availability_ms,
              "segments": {rep: [entry for _, entry in sorted(each)] for rep, each in segments.items()}}
    if timeline:
        answer["times"] = times
        answer["timescale"] = timescale
    return json_reply(answer)


def _stream_of(request):
    with _lock:
        return _streams.get(request.param("name", ""))


def _clock(request):
    stream = _stream_of(request)
    if stream is None:
        return json_reply({"error": "no such stream"}, status=404)
    stream.offset_ms = int(request.param("offset_ms", "0"))
    return json_reply({"now_ms": stream.now_ms()})


def _fail(request):
    stream = _stream_of(request)
    if stream is None:
        return json_reply({"error": "no such stream"}, status=404)
    count = request.param("count")
    answer = request.param("answer", "404")
    if not answer.isdigit() and not re.match(r"^((cut|long|slow):\d+|slowhead)$", answer):
        return json_reply({"error": "answer is a status, cut:B, long:B, slow:R or slowhead"},
                          status=400)
    with _lock:
        stream.failures[int(request.param("number", "0"))] = [
            int(answer) if answer.isdigit() else answer, None if count is None else int(count)]
    return json_reply({"failing": True})


def _take_failure(stream, number, body_step):
    """The failure segment `number` takes now, counted off, or None: only
    statuses, or only body steps (`body_step`)."""
    with _lock:
        failure = stream.failures.get(number)
        if failure is None or isinstance(failure[0], str) != body_step:
            return None
        if failure[1] is not None:
            failure[1] -= 1
            if failure[1] < 0:
                return None
        return failure[0]


def _requests(request):
    stream = _stream_of(request)
    if stream is None:
        return json_reply([])
    with _lock:
        return json_reply(list(stream.requests))


_SERVED = re.compile(r"^/live/([A-Za-z0-9]+)(\.mpd|\.time|\.head|\.ntp|-init-\d+\.m4s|-chunk-\d+-(\d+)\.m4s)$")
_MOVED = re.compile(r"^/live/r/([A-Za-z0-9]+)/manifest\.mpd$")


def _serve(request):
    moved = _MOVED.match(request.path)
    match = _SERVED.match("/live/%s.mpd" % moved.group(1) if moved else request.path)
    if not match:
        return Reply(404, [("Content-Type", "text/plain")], b"not found")
    with _lock:
        stream = _streams.get(match.group(1))
    if stream is None:
        return Reply(404, [("Content-Type", "text/plain")], b"no such stream")
    now = stream.now_ms()
    status, reply, step = 200, None, "pass"
    if stream.relative and match.group(2) == ".mpd" and not moved:
        status = 302
        reply = Reply(302, [("Location", "/live/r/%s/manifest.mpd" % match.group(1)),
                            ("Content-Type", "text/plain")], b"moved")
    elif match.group(2) == ".time":
        reply = Reply(200, [("Content-Type", "text/plain")], _time_text(now, stream.zone).encode())
    elif match.group(2) == ".head":
        if request.method == "HEAD":
            reply = Reply(200, [("Content-Type", "text/plain"), ("Date", _http_date(now))], b"")
        else:
            reply = Reply(200, [("Content-Type", "text/plain"), ("Date", _http_date(int(time.time() * 1000)))],
                          b"not a date")
    elif match.group(2) == ".ntp":
        reply = Reply(200, [("Content-Type", "application/octet-stream")], _ntp_stamp(now))
    else:
        number = None if match.group(3) is None else int(match.group(3))
        if number is not None:
            failure = _take_failure(stream, number, body_step=False)
            if failure is not None:
                status = failure
            elif stream.ends_ms is not None:
                if number not in stream.ends_ms or now < stream.availability_ms + stream.ends_ms[number]:
                    status = 404
            elif now < stream.availability_ms + number * stream.segment_ms:
                status = 404
        if status == 200:
            path = os.path.join(stream.folder, match.group(0)[len("/live/"):])
            body_step = None if number is None else _take_failure(stream, number, body_step=True)
            if not os.path.exists(path):
                status = 404
            elif body_step is not None:
                # The body faults of the files served on the other roads,
                # by the same mechanism: a cut or a length longer than the body.
                step = body_step
                reply = files.step_reply(step, path, "audio/mp4", ranges=False)
            else:
                with open(path, "rb") as source:
                    body = source.read()
                if path.endswith(".mpd"):
                    body = body.replace(b"@NOW@", _iso(now).encode())
                kind = "application/dash+xml" if path.endswith(".mpd") else "audio/mp4"
                reply = Reply(200, [("Content-Type", kind)], body)
        if reply is None:
            reply = Reply(status, [("Content-Type", "text/plain")], b"unavailable")
    with _lock:
        stream.requests.append({"path": request.path, "target": request.target, "server_ms": now,
                                "status": status, "step": step, "method": request.method})
    return reply


def register(router):
    router.add("GET", "/_live/make", _make)
    router.add("GET", "/_live/clock", _clock)
    router.add("GET", "/_live/fail", _fail)
    router.add("GET", "/_live/requests", _requests)
    router.add("GET", "/live/", _serve)
    router.add("HEAD", "/live/", _serve)
