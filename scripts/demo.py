"""Drives zarn-audio the way the parent application does: starts it as a child process,
sends framed JSON requests on its stdin and prints every frame it answers with."""
import json
import struct
import subprocess
import sys


def frame(header, payload=b""):
    text = json.dumps(header, separators=(",", ":")).encode()
    return struct.pack("<II", len(text), len(payload)) + text + payload


def read_frame(stream):
    prefix = stream.read(8)
    if len(prefix) < 8:
        return None, b""
    hlen, plen = struct.unpack("<II", prefix)
    header = stream.read(hlen)
    payload = stream.read(plen)
    return json.loads(header), payload


def main():
    binary, args = sys.argv[1], sys.argv[2:]
    child = subprocess.Popen([binary, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    script = [
        {"op": "hello", "id": 1},
        {"op": "devices", "id": 2},
        {"op": "vemoCards", "id": 3},
        {"op": "status", "engine": "main", "id": 4},
        {"op": "quit", "id": 5},
    ]
    for request in script:
        print(">>", json.dumps(request), flush=True)
        child.stdin.write(frame(request))
        child.stdin.flush()
        reply, _ = read_frame(child.stdout)
        print("<<", json.dumps(reply, ensure_ascii=False), flush=True)
    child.stdin.close()
    status = child.wait(timeout=10)
    print(f"zarn-audio exited with status {status}")
    return status


if __name__ == "__main__":
    sys.exit(main())
