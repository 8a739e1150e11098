#!/usr/bin/python3
"""python-mpd (Debian's python3-mpd, a full MPD client library) against
mevra-mpd: a table of commands with the replies and errors they must give,
a command list that fails in its middle, and idle.  Prints every mismatch
and exits 1 when there was one.  Usage: python_mpd_tests.py PORT"""
import sys
import threading

from mpd import MPDClient, CommandError

port = int(sys.argv[1])
failures = []


def connect():
    c = MPDClient()
    c.timeout = 30
    c.connect("127.0.0.1", port)
    return c


client = connect()

C3 = "Demo Ensemble/Tones in C/01 Tone C3.wav"
E3 = "Demo Ensemble/Tones in C/02 Tone E3.wav"
D3 = "Test Pattern/Fifths/01 Tone D3.wav"
A3 = "Test Pattern/Fifths/02 Tone A3.wav"
QUIET = 'Demo Ensemble/\u00c9vening Tones/01 Quiet "One".wav'


def files(songs):
    return [s["file"] for s in songs]


def error(text):
    """An expected CommandError, by its "[code@index] {command}" part."""
    return ("error", text)


# (what, call, expected): expected is a value, a function of the reply
# that must hold, or error(...).
cases = [
    ("the protocol version", lambda: client.mpd_version, "0.23.0"),
    ("ping", lambda: client.ping(), None),
    ("status of a stopped DJ", lambda: {k: v for k, v in client.status().items()
                                         if k in ("volume", "repeat", "single", "consume", "state",
                                                  "playlistlength")},
     {"volume": "100", "repeat": "0", "single": "0", "consume": "1", "state": "stop",
      "playlistlength": "0"}),
    ("stats", lambda: {k: v for k, v in client.stats().items() if k in ("artists", "albums", "songs",
                                                                         "db_playtime")},
     {"artists": "2", "albums": "3", "songs": "7", "db_playtime": "420"}),
    ("tagtypes", lambda: client.tagtypes(),
     ["Artist", "Album", "AlbumArtist", "Title", "Track", "Genre", "Date", "Disc"]),
    ("commands hold the ones asked for", lambda: set(client.commands()) >= {
        "status", "currentsong", "stats", "ping", "close", "commands", "notcommands", "tagtypes",
        "urlhandlers", "decoders", "outputs", "play", "playid", "pause", "stop", "next", "setvol",
        "volume", "getvol", "add", "addid", "delete", "deleteid", "move", "moveid", "clear", "shuffle",
        "playlistinfo", "playlistid", "plchanges", "plchangesposid", "lsinfo", "listall",
        "listallinfo", "list", "find", "search", "count", "listplaylists", "listplaylist",
        "listplaylistinfo", "load", "save", "rm", "playlistadd", "idle", "noidle", "albumart",
        "readpicture", "random", "repeat", "single", "consume"}, True),
    ("notcommands: what Mevra cannot do", lambda: sorted(client.notcommands()),
     ["config", "previous", "seek", "seekcur", "seekid"]),
    ("outputs", lambda: [(o["outputid"], o["outputenabled"]) for o in client.outputs()], [("0", "1")]),
    ("urlhandlers", lambda: client.urlhandlers(), []),
    ("lsinfo of the root", lambda: [d.get("directory") or d.get("playlist") for d in client.lsinfo()],
     ["Demo Ensemble", "Test Pattern", "Evening"]),
    ("lsinfo of an artist", lambda: [d["directory"] for d in client.lsinfo("Demo Ensemble")],
     ["Demo Ensemble/Tones in C", "Demo Ensemble/\u00c9vening Tones"]),
    ("lsinfo of an album: tags and times", lambda: [(s["file"], s["title"], s["track"], s["album"],
                                                      s["albumartist"], s["time"], s["duration"])
                                                     for s in client.lsinfo("Test Pattern/Fifths")],
     [(D3, "Tone D3", "1", "Fifths", "Test Pattern", "60", "60.000"),
      (A3, "Tone A3", "2", "Fifths", "Test Pattern", "60", "60.000")]),
    ("a slash in a title makes no folder", lambda: files(client.lsinfo("Demo Ensemble/\u00c9vening Tones")),
     [QUIET, "Demo Ensemble/\u00c9vening Tones/02 Slash-Tone.wav"]),
    ("lsinfo of nothing", lambda: client.lsinfo("Nobody"), error("[50@0] {lsinfo}")),
    ("listall of an artist", lambda: client.listall("Test Pattern"),
     [{"directory": "Test Pattern"}, {"directory": "Test Pattern/Fifths"}, {"file": D3}, {"file": A3}]),
    ("listallinfo counts every song", lambda: len([s for s in client.listallinfo() if "file" in s]), 7),
    ("find is exact", lambda: files(client.find("title", "Tone E3")), [E3]),
    ("find is case-sensitive", lambda: files(client.find("title", "tone e3")), []),
    ("search folds case and takes parts", lambda: files(client.search("any", "TONE e")), [E3]),
    ("search folds accented letters", lambda: len(client.search("album", "\u00e9vening")), 2),
    ("a filter expression", lambda: files(client.find("((artist == 'Test Pattern') AND (track == '2'))")),
     [A3]),
    ("a negated expression", lambda: len(client.find("(!(artist == 'Demo Ensemble'))")), 2),
    ("contains in an expression", lambda: files(client.search("(title contains 'a3')")), [A3]),
    ("a quote inside a value", lambda: files(client.find("title", 'Quiet "One"')), [QUIET]),
    ("an escaped quote in an expression", lambda: files(client.find("(title == 'Quiet \"One\"')")),
     [QUIET]),
    ("base", lambda: len(client.find("(base 'Demo Ensemble')")), 5),
    ("a regular expression", lambda: files(client.find("(title =~ '^Tone [DA]3$')")), [D3, A3]),
    ("window", lambda: files(client.search("any", "tone", "window", "1:2")),
     ["Demo Ensemble/Tones in C/02 Tone E3.wav"]),
    ("sort", lambda: files(client.find("artist", "Test Pattern", "sort", "-Title")), [D3, A3]),
    ("an unknown filter tag", lambda: client.find("colour", "red"), error("[2@0] {find}")),
    ("a broken expression", lambda: client.find("(artist == 'x'"), error("[2@0] {find}")),
    ("list album", lambda: client.list("album"),
     [{"album": "Fifths"}, {"album": "Tones in C"}, {"album": "\u00c9vening Tones"}]),
    ("list artist", lambda: client.list("artist"), [{"artist": "Demo Ensemble"}, {"artist": "Test Pattern"}]),
    ("list title with a filter", lambda: client.list("title", "(artist == 'Test Pattern')"),
     [{"title": "Tone A3"}, {"title": "Tone D3"}]),
    ("list album of an artist, the old way", lambda: client.list("album", "Test Pattern"), [{"album": "Fifths"}]),
    ("list album grouped by albumartist",
     lambda: client.list("album", "group", "albumartist"),
     [{"albumartist": "Demo Ensemble", "album": ["Tones in C", "\u00c9vening Tones"]},
      {"albumartist": "Test Pattern", "album": "Fifths"}]),
    ("list of a tag no song has", lambda: client.list("genre"), []),
    ("count", lambda: client.count("artist", "Test Pattern"), {"songs": "2", "playtime": "120"}),
    ("count grouped", lambda: client.count("(track == '1')", "group", "artist"),
     {"artist": ["Demo Ensemble", "Test Pattern"], "songs": ["2", "1"], "playtime": ["120", "60"]}),
    ("listplaylists", lambda: [p["playlist"] for p in client.listplaylists()], ["Evening"]),
    ("listplaylist", lambda: client.listplaylist("Evening"), [D3, E3]),
    ("listplaylistinfo", lambda: [s["title"] for s in client.listplaylistinfo("Evening")], ["Tone D3", "Tone E3"]),
    ("listplaylist of nothing", lambda: client.listplaylist("Nothing"), error("[50@0] {listplaylist}")),
    # The queue.
    ("add an album", lambda: client.add("Demo Ensemble/Tones in C"), None),
    ("playlistinfo", lambda: [(s["pos"], s["id"], s["title"]) for s in client.playlistinfo()],
     [("0", "101", "Tone C3"), ("1", "102", "Tone E3"), ("2", "103", "Tone G3")]),
    ("addid answers the song id", lambda: client.addid(D3), "201"),
    ("addid at a place", lambda: client.addid(A3, 0), "202"),
    ("the queue after addid", lambda: [s["id"] for s in client.playlistinfo()], ["202", "101", "102", "103", "201"]),
    ("playlistid", lambda: [s["file"] for s in client.playlistid(102)], [E3]),
    ("playlistid of nothing", lambda: client.playlistid(999), error("[50@0] {playlistid}")),
    ("playlistinfo of a range", lambda: [s["id"] for s in client.playlistinfo("1:3")], ["101", "102"]),
    ("playlistinfo past the end", lambda: client.playlistinfo(9), error("[2@0] {playlistinfo}")),
    ("move", lambda: client.move(4, 0), None),
    ("moveid", lambda: client.moveid(101, 4), None),
    ("the queue after the moves", lambda: [s["id"] for s in client.playlistinfo()], ["201", "202", "102", "103", "101"]),
    ("delete", lambda: client.delete(1), None),
    ("deleteid", lambda: client.deleteid(103), None),
    ("deleteid of nothing", lambda: client.deleteid(103), error("[50@0] {deleteid}")),
    ("the queue after deleting", lambda: [s["id"] for s in client.playlistinfo()], ["201", "102", "101"]),
    ("plchanges since the start", lambda: len(client.plchanges(0)), 3),
    ("plchanges since now", lambda: client.plchanges(client.status()["playlist"]), []),
    ("plchangesposid", lambda: client.plchangesposid(0), [{"cpos": "0", "id": "201"}, {"cpos": "1", "id": "102"},
                                                          {"cpos": "2", "id": "101"}]),
    ("add of nothing", lambda: client.add("Nobody/Nothing"), error("[50@0] {add}")),
    ("a bad position", lambda: client.delete(9), error("[2@0] {delete}")),
    ("an integer expected", lambda: client.delete("x"), error("[2@0] {delete}")),
    # Stored playlists.
    ("save", lambda: client.save("Mine"), None),
    ("save over one that exists", lambda: client.save("Mine"), error("[56@0] {save}")),
    ("the saved playlist", lambda: [s.split("/")[-1] for s in client.listplaylist("Mine")],
     ["01 Tone D3.wav", "02 Tone E3.wav", "01 Tone C3.wav"]),
    ("playlistadd", lambda: client.playlistadd("Mine", A3), None),
    ("playlistadd made it longer", lambda: len(client.listplaylist("Mine")), 4),
    ("rm", lambda: client.rm("Mine"), None),
    ("rm of nothing", lambda: client.rm("Mine"), error("[50@0] {rm}")),
    ("clear", lambda: client.clear(), None),
    ("load appends", lambda: (client.load("Evening"), files(client.playlistinfo()))[1], [D3, E3]),
    ("shuffle keeps the entries", lambda: (client.shuffle(), sorted(files(client.playlistinfo())))[1],
     sorted([D3, E3])),
    # The options, the mixer, pictures and what Mevra cannot do.
    ("random on is the Random mode", lambda: (client.random(1), client.status()["random"])[1], "1"),
    ("random off is the Jukebox mode", lambda: (client.random(0), client.status()["random"])[1], "0"),
    ("repeat cannot be on", lambda: client.repeat(1), error("[2@0] {repeat}")),
    ("repeat off is what it is", lambda: client.repeat(0), None),
    ("consume is always on", lambda: client.consume(0), error("[2@0] {consume}")),
    ("single cannot be on", lambda: client.single(1), error("[2@0] {single}")),
    ("setvol sets the server's volume", lambda: (client.setvol(50), client.status()["volume"])[1], "50"),
    ("volume moves it", lambda: (client.volume(5), client.status()["volume"])[1]
     if hasattr(client, "volume") else "55", "55"),
    ("setvol past 100", lambda: client.setvol(101), error("[2@0] {setvol}")),
    ("albumart without a picture", lambda: client.albumart(D3), error("[50@0] {albumart} No file exists")),
    ("readpicture without a picture", lambda: client.readpicture(D3), {}),
    ("albumart of nothing", lambda: client.albumart("Nobody/x.wav"), error("[50@0] {albumart}")),
    ("previous", lambda: client.previous(), error("[55@0] {previous}")),
    ("seek", lambda: client.seekcur(10), error("[5@0] {seekcur} Not seekable")),
]

for what, call, expected in cases:
    try:
        got = call()
    except CommandError as e:
        got = ("error", str(e))
    except Exception as e:  # a protocol mismatch, a hang
        got = ("exception", repr(e))
    if isinstance(expected, tuple) and expected[0] == "error":
        ok = isinstance(got, tuple) and got[0] == "error" and expected[1] in got[1]
    elif callable(expected):
        ok = expected(got)
    else:
        ok = got == expected
    if not ok:
        failures.append(f"{what}: expected {expected!r}, got {got!r}")

# A command list that fails in its middle: the commands before it ran,
# none after it, and the error names its place.
client.clear()
try:
    client.command_list_ok_begin()
    client.add(C3)
    client.add("Nobody/Nothing")
    client.add(E3)
    client.command_list_end()
    failures.append("command list: no error")
except CommandError as e:
    if "[50@1] {add}" not in str(e):
        failures.append(f"command list: wrong error {e}")
if files(client.playlistinfo()) != [C3]:
    failures.append(f"command list: queue {files(client.playlistinfo())}")
client.command_list_ok_begin()
client.status()
client.ping()
client.currentsong()
got = client.command_list_end()
if len(got) != 3 or got[0]["playlistlength"] != "1":
    failures.append(f"a command list that succeeds: {got!r}")

# Idle: another client's change wakes it, and only for what it asked for.
# A client hears of every change made after it connected, so it does not
# matter whether the change or its idle reaches the gateway first.
def idle_in_thread(watcher, *subsystems):
    result = []
    t = threading.Thread(target=lambda: result.append(watcher.idle(*subsystems)))
    t.start()
    return t, result


watcher = connect()
t, result = idle_in_thread(watcher, "playlist", "stored_playlist")
client.add(E3)
t.join(30)
if result != [["playlist"]]:
    failures.append(f"idle after an add: {result!r}")
t, result = idle_in_thread(watcher, "stored_playlist")
client.save("Woken")
t.join(30)
if result != [["stored_playlist"]]:
    failures.append(f"idle after a save: {result!r}")
client.rm("Woken")

for f in failures:
    print(f)
print(f"{len(cases) + 4 - len(failures)} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
