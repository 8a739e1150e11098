#!/usr/bin/env python3
"""The demo's identification server: a small stand-in for the MusicBrainz
web service and the Cover Art Archive that knows the demo discs, so that a
disc put into the demo's simulated drive is named with its cover.

  demo-identify.py serve [--port 7790] [--pidfile FILE]
      answers GET /ws/2/discid/ID (JSON, as the service does) and
      GET /release/MBID/front-500 (a PNG) on 127.0.0.1
  demo-identify.py disc N
      prints the simulated drive's disc file of demo disc N (1, 2), to be
      written to ROOT/drive/disc
  demo-identify.py list
      the demo discs, their MusicBrainz disc ids and releases

The server's settings for it: MUSICBRAINZ_URL and COVERART_URL =
http://127.0.0.1:PORT.
"""
import argparse
import base64
import hashlib
import json
import os
import signal
import struct
import sys
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Each disc: its tracks' start addresses and its lead-out, in frames from
# the start of the lead-in (as the simulated drive's disc file holds them),
# and its releases.
DISCS = [
    {
        "starts": [150, 15150],
        "leadout": 30150,
        "releases": [
            {"id": "d3e0a0f1-0000-4000-8000-000000000001", "artist": "Demo Ensemble",
             "title": "Café Sessions", "date": "2024-03-01", "colour": (200, 120, 40),
             "tracks": ["Crème brûlée", "Über den Wolken"]},
        ],
    },
    {
        "starts": [150, 16275, 30300, 48450],
        "leadout": 71025,
        "releases": [
            {"id": "d3e0a0f1-0000-4000-8000-000000000002", "artist": "Zoë Quartet", "title": "Décembre",
             "date": "1999-05-01", "colour": (40, 90, 180),
             "tracks": ["Café Müller", "Señora", "Øresund", "Ça ira"]},
            {"id": "d3e0a0f1-0000-4000-8000-000000000003", "artist": "Zoë Quartet", "title": "Décembre (Live)",
             "date": "2003-11-20", "colour": (160, 40, 120),
             "tracks": ["Café Müller (live)", "Señora (live)", "Øresund (live)", "Ça ira (live)"]},
        ],
    },
]


def disc_id(disc):
    """The MusicBrainz disc id: SHA-1 of the first and last track numbers
    and 100 offsets (lead-out first) in hexadecimal, in the service's
    Base64."""
    starts = disc["starts"]
    offsets = [disc["leadout"]] + starts + [0] * (99 - len(starts))
    text = "%02X%02X" % (1, len(starts)) + "".join("%08X" % o for o in offsets)
    digest = base64.b64encode(hashlib.sha1(text.encode()).digest()).decode()
    return digest.replace("+", ".").replace("/", "_").replace("=", "-")


def discid_answer(disc):
    did = disc_id(disc)
    releases = []
    for r in disc["releases"]:
        tracks = [{"position": i + 1, "number": str(i + 1), "title": t,
                   "artist-credit": [{"name": r["artist"], "joinphrase": ""}]}
                  for i, t in enumerate(r["tracks"])]
        releases.append({
            "id": r["id"], "title": r["title"], "date": r["date"], "status": "Official",
            "artist-credit": [{"name": r["artist"], "joinphrase": ""}],
            "cover-art-archive": {"artwork": True, "front": True, "back": False, "count": 1},
            "media": [{"position": 1, "format": "CD", "track-count": len(tracks),
                       "discs": [{"id": did}], "tracks": tracks}],
        })
    return {"id": did, "offset-count": len(disc["starts"]), "releases": releases}


def png(colour, size=64):
    """A square of one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    row = b"\x00" + bytes(colour) * size
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(row * size)) + chunk(b"IEND", b""))


class Handler(BaseHTTPRequestHandler):
    def reply(self, status, body, kind):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        parts = path.strip("/").split("/")
        if len(parts) == 4 and parts[:3] == ["ws", "2", "discid"]:
            for disc in DISCS:
                if disc_id(disc) == parts[3]:
                    body = json.dumps(discid_answer(disc), ensure_ascii=False).encode()
                    return self.reply(200, body, "application/json; charset=utf-8")
            return self.reply(404, b'{"error": "Not Found"}', "application/json")
        if len(parts) == 3 and parts[0] == "release" and parts[2] in ("front", "front-500"):
            for disc in DISCS:
                for r in disc["releases"]:
                    if r["id"] == parts[1]:
                        return self.reply(200, png(r["colour"]), "image/png")
        return self.reply(404, b"Not Found", "text/plain")

    def log_message(self, fmt, *args):
        sys.stderr.write("demo-identify: " + (fmt % args) + "\n")


def stop(*_):
    raise KeyboardInterrupt


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="verb", required=True)
    serve = sub.add_parser("serve")
    serve.add_argument("--port", type=int, default=7790)
    serve.add_argument("--pidfile")
    disc = sub.add_parser("disc")
    disc.add_argument("number", type=int, choices=range(1, len(DISCS) + 1))
    sub.add_parser("list")
    args = parser.parse_args()

    if args.verb == "disc":
        d = DISCS[args.number - 1]
        sys.stdout.write("audio\n" + "".join("%d\n" % s for s in d["starts"]) + "leadout %d\n" % d["leadout"])
    elif args.verb == "list":
        for n, d in enumerate(DISCS, 1):
            titles = "; ".join("%s - %s" % (r["artist"], r["title"]) for r in d["releases"])
            print("%d  %s  %d tracks  %s" % (n, disc_id(d), len(d["starts"]), titles))
    else:
        server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
        # Stopped with SIGTERM (kill $(cat PIDFILE)): the pid file goes too.
        signal.signal(signal.SIGTERM, stop)
        if args.pidfile:
            with open(args.pidfile, "w") as f:
                f.write("%d\n" % os.getpid())
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass
        finally:
            if args.pidfile and os.path.exists(args.pidfile):
                os.unlink(args.pidfile)


if __name__ == "__main__":
    main()
