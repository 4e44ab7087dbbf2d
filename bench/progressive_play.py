#!/usr/bin/env python3
"""Plays one progressive file through a throttled (and perhaps cut) loopback
link with plenkor-play on a real-time WAV device and reports, from the
rendered audio's timeline against the link's own log:

  first_sound_ms      when the first sample was rendered, after the moment
                      the head (moov) and the first second of audio had gone
                      out on the link (negative: before it)
  stalls              the pauses of the rendered audio after the first sound
                      (longer than --gap-ms), with their length
  resumed_after_ms    with a cut: when sound came again after the link flowed
                      again (0 when playback never ran dry)
  exact               whether the rendered samples are, to the byte, those the
                      same player renders from the local file

The rendered timeline is the WAV file's growth, polled every 10 ms: the
device writes in real time as it plays. Times are monotonic ms.

  bench/progressive_play.py --play build/release/tools/plenkor-play/plenkor-play \\
      --media FILE --factor 1.5 [--cut-after-fraction 0.25 --cut-ms 5000]

Used by hand and by bench/progressive-long-play (the 30-minute rows).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
WAV_HEADER = 44


def probe_duration(media):
    out = subprocess.check_output(
        ["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", media])
    return float(out.decode().strip())


def first_second_end(media):
    """The file offset by which the head and the first second of audio lie."""
    out = subprocess.check_output(
        ["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
         "packet=pts_time,pos,size", "-read_intervals", "%+3", "-of", "csv=p=0", media])
    end = 0
    for line in out.decode().splitlines():
        parts = line.split(",")
        if len(parts) < 3 or parts[0] in ("", "N/A") or parts[2] in ("", "N/A"):
            continue
        pts, size, pos = float(parts[0]), int(parts[1]), int(parts[2])
        if pts < 1.0:
            end = max(end, pos + size)
    return end


def wav_data(path):
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(b"data")
    return data[at + 8:] if at >= 0 else b""


def without_silences(data, frame=8, shortest=32):
    """The samples with every run of at least `shortest` silent frames left
    out: a real-time device writes silence while it waits at a stall, which
    is no audio of the track."""
    silent = bytes(frame * shortest)
    kept = []
    at = 0
    while True:
        found = data.find(silent, at)
        while found >= 0 and (found - at) % frame != 0:
            found = data.find(silent, found + 1)
        if found < 0:
            kept.append(data[at:])
            break
        kept.append(data[at:found])
        end = found + len(silent)
        while data[end:end + frame] == bytes(frame):
            end += frame
        at = end
    return b"".join(kept)


class Link:
    def __init__(self, folder, rate, hold_after, hold_ms):
        argv = [sys.executable, os.path.join(HERE, "progressive_link.py"), folder,
                "--rate", str(rate)]
        if hold_after is not None:
            argv += ["--hold-after", str(hold_after), "--hold-ms", str(hold_ms)]
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
        self.events = []
        first = json.loads(self.process.stdout.readline())
        self.port = first["port"]
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.process.stdout:
            self.events.append(json.loads(line))

    def stop(self):
        self.process.terminate()
        self.process.wait()

    def first(self, name):
        for event in self.events:
            if event["event"] == name:
                return event
        return None


def play_once(args, media, rate, hold_after):
    folder = os.path.dirname(os.path.abspath(media))
    link = Link(folder, rate, hold_after, args.cut_ms)
    out_dir = tempfile.mkdtemp(prefix="progressive-play-")
    wav = os.path.join(out_dir, "heard.wav")
    url = "http://127.0.0.1:%d/%s" % (link.port, os.path.basename(media))
    started = time.monotonic() * 1000
    player = subprocess.Popen([args.play, "--device", "wav:" + wav, "-q", url],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    timeline = []  # (ms, bytes of audio rendered)
    while player.poll() is None:
        size = os.path.getsize(wav) - WAV_HEADER if os.path.exists(wav) else 0
        timeline.append((time.monotonic() * 1000, max(size, 0)))
        time.sleep(0.01)
    link.stop()
    return link, started, timeline, wav, player.returncode


def analyse(args, media, link, started, timeline, wav, status):
    duration = probe_duration(media)
    head_and_second = first_second_end(media)
    size = os.path.getsize(media)
    rate = int(size * args.factor / duration)
    # When the head and the first second had gone out: the first request
    # starts at byte 0 at the link's rate.
    request = link.first("request")
    mark_ms = (request["ms"] + head_and_second * 1000.0 / rate) if request and rate else None
    first_sound = next((ms for ms, size in timeline if size > 0), None)
    # Pauses of the rendered audio after the first sound, until its end.
    stalls = []
    last_growth = None
    last_size = 0
    final = timeline[-1][1] if timeline else 0
    for ms, size in timeline:
        if size > last_size:
            if last_growth is not None and ms - last_growth > args.gap_ms and last_size < final:
                stalls.append((round(last_growth), round(ms - last_growth)))
            last_growth = ms
            last_size = size
    resumed = link.first("resumed")
    resumed_after = None
    if resumed:
        resumed_after = 0
        for at, length in stalls:
            if at <= resumed["ms"] <= at + length:
                resumed_after = round(at + length - resumed["ms"])
    local = os.path.join(os.path.dirname(wav), "local.wav")
    subprocess.run([args.play, "--device", "wav-fast:" + local, "-q", media],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    exact = without_silences(wav_data(local)) == without_silences(wav_data(wav))
    return {
        "media": os.path.basename(media),
        "factor": args.factor,
        "cut_ms": args.cut_ms if args.cut_after_fraction is not None else 0,
        "exit_status": status,
        "first_sound_ms": None if first_sound is None or mark_ms is None
        else round(first_sound - mark_ms),
        "first_sound_from_start_ms": None if first_sound is None else round(first_sound - started),
        "stalls": [{"at_ms": round(at - (first_sound or 0)), "ms": length}
                   for at, length in stalls],
        "resumed_after_ms": resumed_after,
        "exact": exact,
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--play", required=True)
    parser.add_argument("--media", required=True)
    parser.add_argument("--factor", type=float, default=1.5)
    parser.add_argument("--cut-after-fraction", type=float)
    parser.add_argument("--cut-ms", type=int, default=0)
    # The device writes about every half second.
    parser.add_argument("--gap-ms", type=int, default=1000)
    args = parser.parse_args()
    duration = probe_duration(args.media)
    size = os.path.getsize(args.media)
    rate = int(size * args.factor / duration)
    hold_after = None if args.cut_after_fraction is None else int(size * args.cut_after_fraction)
    link, started, timeline, wav, status = play_once(args, args.media, rate, hold_after)
    print(json.dumps(analyse(args, args.media, link, started, timeline, wav, status)))


if __name__ == "__main__":
    main()
