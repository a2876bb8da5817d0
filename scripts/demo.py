"""A first run of zarn-audio, driven the way the venue player drives it.

Starts zarn-audio as a child process on simulated sound cards with a capture directory,
then over its protocol (framed JSON on stdin/stdout): creates an engine, loads two songs,
plays the first, crossfades to the second, plays a short announcement clip over it, stops,
disposes of the engine and quits. Every request, reply, event and position report is
printed as it happens. At the end it prints the capture file: what the simulated card
"played", with its length and level.

Usage: demo.py ZARN_AUDIO_BINARY [SONG_A SONG_B]
Without songs it makes two 12-second ones with ffmpeg.
"""
import json
import math
import os
import queue
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

ENGINE = "Main Bar"
START = time.monotonic()


def stamp():
    return f"{time.monotonic() - START:6.2f}s"


def frame(header, payload=b""):
    text = json.dumps(header, separators=(",", ":")).encode()
    return struct.pack("<II", len(text), len(payload)) + text + payload


def read_exact(stream, n):
    data = b""
    while len(data) < n:
        chunk = stream.read(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


class Child:
    """zarn-audio as a child: requests go in, a reader thread prints what comes out."""

    def __init__(self, argv, env):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.replies = queue.Queue()
        self.next_id = 0
        self.pos_shown = 0
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._log, daemon=True).start()

    def _log(self):
        for line in self.proc.stderr:
            print(f"{stamp()}  log  {line.decode(errors='replace').rstrip()}", flush=True)

    def _read(self):
        while True:
            prefix = read_exact(self.proc.stdout, 8)
            if prefix is None:
                self.replies.put(None)
                return
            hlen, plen = struct.unpack("<II", prefix)
            header = json.loads(read_exact(self.proc.stdout, hlen))
            if plen:
                read_exact(self.proc.stdout, plen)
            if "ev" in header:
                self._show_event(header)
            else:
                print(f"{stamp()}  <<   {json.dumps(header, ensure_ascii=False)}", flush=True)
                self.replies.put(header)

    def _show_event(self, ev):
        if ev["ev"] == "pos":
            level = "silent" if ev["levelDb"] is None else f"{ev['levelDb']:6.1f} dB"
            what = f"playing {ev['isrc']!r} (voice {ev['voice']})" if ev["playing"] else "not playing"
            print(f"{stamp()}  pos  {what} at {ev['position']:6.2f} of {ev['duration']:5.2f} s, "
                  f"level {level}, output {'open' if ev['outputOpen'] else 'closed'}", flush=True)
        else:
            print(f"{stamp()}  EVENT {json.dumps(ev, ensure_ascii=False)}", flush=True)

    def request(self, header, payload=b"", note=""):
        self.next_id += 1
        header = dict(header, id=self.next_id)
        shown = dict(header)
        if payload:
            shown["<payload>"] = f"{len(payload)} bytes"
        print(f"{stamp()}  >>   {json.dumps(shown, ensure_ascii=False)}" + (f"   # {note}" if note else ""),
              flush=True)
        self.proc.stdin.write(frame(header, payload))
        self.proc.stdin.flush()
        while True:
            reply = self.replies.get(timeout=60)
            if reply is None:
                sys.exit("zarn-audio ended unexpectedly")
            if reply.get("id") == self.next_id:
                return reply


def make_song(path, left_hz, right_hz):
    # A soft two-tone chord with a short fade at each end, AAC in MP4 like the venue's songs.
    expr = (f"0.3*sin(2*PI*{left_hz}*t)*min(1\\,t/0.5)*min(1\\,(12-t)/0.5)|"
            f"0.3*sin(2*PI*{right_hz}*t)*min(1\\,t/0.5)*min(1\\,(12-t)/0.5)")
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"aevalsrc={expr}:s=44100:d=12", "-c:a", "aac", "-b:a", "128k", path], check=True)


def chime(seconds=1.5, rate=48000):
    # The announcement clip: raw 16-bit little-endian stereo PCM at 48000 Hz, two notes.
    out = bytearray()
    for i in range(int(seconds * rate)):
        t = i / rate
        hz = 988 if t < seconds / 2 else 784
        env = min(1.0, t / 0.01) * math.exp(-3 * (t % (seconds / 2)))
        v = int(round(0.5 * 32767 * env * math.sin(2 * math.pi * hz * t)))
        out += struct.pack("<hh", v, v)
    return bytes(out)


def describe_capture(path):
    with open(path, "rb") as f:
        data = f.read()
    rate = struct.unpack_from("<I", data, 24)[0]
    samples = struct.unpack_from(f"<{(len(data) - 44) // 2}h", data, 44)
    frames = len(samples) // 2
    peak = max((abs(s) for s in samples), default=0)
    loud = [s for s in samples if abs(s) > 30]
    rms = math.sqrt(sum(s * s for s in loud) / len(loud)) if loud else 0
    db = lambda v: "-inf" if v == 0 else f"{20 * math.log10(v / 32768):.1f}"
    print(f"capture file: {path}")
    print(f"  {frames} frames at {rate} Hz = {frames / rate:.2f} s, {os.path.getsize(path)} bytes")
    print(f"  peak {db(peak)} dBFS, RMS while sounding {db(rms)} dBFS")


def main():
    binary = sys.argv[1]
    work = tempfile.mkdtemp(prefix="zarn-demo-")
    try:
        if len(sys.argv) >= 4:
            song_a, song_b = sys.argv[2], sys.argv[3]
        else:
            song_a, song_b = os.path.join(work, "song-a.m4a"), os.path.join(work, "song-b.m4a")
            print(f"making two 12-second songs in {work} with ffmpeg ...", flush=True)
            make_song(song_a, 440, 554)
            make_song(song_b, 330, 494)
        # Kept after the run, so the capture can be listened to.
        capture = os.path.join(tempfile.gettempdir(), "zarn-demo-capture")
        shutil.rmtree(capture, ignore_errors=True)
        os.makedirs(capture)
        env = dict(os.environ, ZARN_AUDIO_CAPTURE=capture)
        # The sound-card layer may start a sound-server client; keep its files in the temp folder.
        for var, sub in (("PULSE_RUNTIME_PATH", "pulse-runtime"), ("PULSE_STATE_PATH", "pulse-state"),
                         ("XDG_RUNTIME_DIR", "xdg-runtime"), ("PULSE_COOKIE", "pulse-cookie")):
            env[var] = os.path.join(work, sub)
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)

        child = Child([binary, "--null-output"], env)
        child.request({"op": "hello"}, note="what is this process?")
        child.request({"op": "create", "engine": ENGINE}, note="an engine on a simulated card")
        for isrc, path in (("SONG-A", song_a), ("SONG-B", song_b)):
            with open(path, "rb") as f:
                child.request({"op": "load", "engine": ENGINE, "isrc": isrc}, f.read(),
                              note="decoded on a loader thread; the reply comes when it is ready")
        child.request({"op": "play", "engine": ENGINE, "isrc": "SONG-A", "voice": 1, "seq": 1},
                      note="opens the card, normalises to -16 LUFS")
        time.sleep(3)
        child.request({"op": "crossfade", "engine": ENGINE, "isrc": "SONG-B", "voice": 2, "seconds": 3,
                       "seq": 2}, note="three-second equal-power crossfade")
        time.sleep(4)
        child.request({"op": "clip", "engine": ENGINE, "clipId": 7, "fadeSec": 0.4, "seq": 3}, chime(),
                      note="the song fades out, the chime plays, the song comes back")
        time.sleep(3.5)
        child.request({"op": "status", "engine": ENGINE})
        child.request({"op": "stop", "engine": ENGINE, "seq": 4})
        time.sleep(0.5)
        child.request({"op": "dispose", "engine": ENGINE}, note="closes the card and completes the capture")
        child.request({"op": "quit"})
        child.proc.wait(timeout=10)
        time.sleep(0.2)
        print(f"zarn-audio exited with status {child.proc.returncode}")
        for name in sorted(os.listdir(capture)):
            describe_capture(os.path.join(capture, name))
        return child.proc.returncode
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
