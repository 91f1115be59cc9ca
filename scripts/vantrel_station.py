"""A station of the suite in one directory: the library's clips, the engine's
settings, the bus playlist and the supervisor's options file that starts
the library, the engine and one bus of the channel automation on 127.0.0.1.

scripts/run.sh builds the demo station with it; the end-to-end test of
tests/suite builds its own the same way, with the engine on the testdeck.

Each clip carries a stamp the tests read back from the output's per-frame
luma bands (quarters of the picture, top to bottom):
  band 0  the clip's own colour; its luma names the clip (CLIP_LUMA)
  band 1  16 + 4 * frame (up to frame 50)
  band 2  216, the reference the two others are read against (the
          output may map the levels linearly, 16 staying 16)
  band 3  the clip's colour with its name and frame counter burnt in
The sound is a tone of the clip's own pitch, 48 kHz PCM on two channels."""
import argparse
import os
import subprocess
import sys
import time

WIDTH, HEIGHT, RATE = 720, 576, 25
# Modes a station can run in (both at RATE): the picture size of its clips
# and the encoding the engine records with.
MODES = {
    "dv_pal": ((WIDTH, HEIGHT), "IMX50.mxf"),
    "atsc_1080i_50": ((1920, 1080), "XDCAMHD422.mxf"),
}
FRAME_MS = 1000 // RATE
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
# (name, colour, luma of band 0 as ffmpeg's rgb->yuv gives it, tone Hz)
CLIPS = [
    ("red", "0xc02020", 85, 440),
    ("green", "0x20c040", 127, 550),
    ("blue", "0x1020b0", 54, 660),
    ("yellow", "0xf0e040", 197, 770),
]
STEP = 4
REF = 216
FRAMES_MAX = (REF - 16) // STEP  # frames a stamp counts: 2 s at 25 fps

# The engine's settings of a station: SD PAL, so the demo runs on any
# machine; the rest are the engine's own defaults.
ENGINE_SETTINGS = """VantrelIO=v1.2-1001-g93a5c2c
mode=dv_pal
enc=IMX50.mxf
playback_consumer_buffer=10
playback_consumer_prefill=10
playback_consumer_preroll=12
record_channels_conf=0
record_producer_buffer=50
record_channels_map=01234567
playback_osd=
keyer=0
record_timecode_src=0
playback_timecode_src=0
"""

# Variables the children get from the caller's environment (the supervisor
# hands them nothing else): the local time zone and the sanitizer options.
# Each program also gets TEMP, the station's temporary directory.
PASSED_ENV = ("TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")


def clip_name(index):
    return "clip%d_%s" % (index + 1, CLIPS[index % len(CLIPS)][0])


def stamp_of(luma):
    """(clip index or None, frame number or None) of the output's four band
    lumas. The frame counts only below FRAMES_MAX; longer clips stop
    counting there (the burnt-in counter still shows)."""
    gain = (luma[2] - 16) / float(REF - 16)
    if gain < 0.5:
        return None, None
    level = lambda y: 16 + (y - 16) / gain
    clip = None
    for i, (_, _, y, _) in enumerate(CLIPS):
        if abs(level(luma[0]) - y) <= 8:
            clip = i
    return clip, int(round((level(luma[1]) - 16) / STEP))


def make_clip(path, index, seconds, run=subprocess.run, size=(WIDTH, HEIGHT)):
    """Writes the clip with ffmpeg when path does not exist yet (through a
    temporary file, so a killed run never leaves half a clip)."""
    if os.path.exists(path):
        return False
    name, colour, _, tone = CLIPS[index % len(CLIPS)]
    width, height = size
    band = height // 4
    text = "%s  %%{frame_num}" % clip_name(index)
    graph = (
        "color=c={c}:size={w}x{b}:rate={r}:duration={s},format=yuv422p[top];"
        "color=c=black:size={w}x{b2}:rate={r}:duration={s},format=yuv422p,"
        "geq=lum='if(lt(Y,{b}),16+{st}*min(N,{fmax}),{ref})':cb=128:cr=128[mid];"
        "color=c={c}:size={w}x{b}:rate={r}:duration={s},format=yuv422p,"
        "drawtext=fontfile={font}:text='{text}':x=40:y=({b}-text_h)/2:fontsize=72:fontcolor=white[bot];"
        "[top][mid][bot]vstack=inputs=3"
    ).format(c=colour, w=width, b=band, b2=2 * band, r=RATE, s=seconds, st=STEP, ref=REF, fmax=FRAMES_MAX, font=FONT, text=text)
    tmp = os.path.join(os.path.dirname(path), ".%s.part.mxf" % os.path.basename(path))
    cmd = ["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", graph,
           "-f", "lavfi", "-i", "sine=frequency=%d:sample_rate=48000:duration=%d" % (tone, seconds),
           "-map", "0:v", "-map", "1:a",
           "-c:v", "mpeg2video", "-pix_fmt", "yuv422p", "-b:v", "30M", "-maxrate", "30M", "-bufsize", "4M",
           "-c:a", "pcm_s16le", "-ac", "2", "-ar", "48000", tmp]
    p = run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    if p.returncode != 0:
        raise RuntimeError("ffmpeg failed for %s: %s" % (path, p.stderr.decode("utf-8", "replace")[-2000:]))
    os.rename(tmp, path)
    return True


def timecode(ms_of_day):
    """"HH:MM:SS:FF" of a time of day in ms, at the station's frame rate."""
    frames = ms_of_day // FRAME_MS
    s, f = divmod(frames, RATE)
    return "%02d:%02d:%02d:%02d" % (s // 3600, s // 60 % 60, s % 60, f)


def frame_aligned_start(ahead_s):
    """Epoch ms of a local time of day at least ahead_s from now that a
    timecode names exactly (a whole frame), and that timecode."""
    now = time.time()
    lt = time.localtime(now)
    midnight = now - (lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec) - (now % 1)
    of_day_ms = int(round((now - midnight + ahead_s) * 1000))
    of_day_ms = (of_day_ms + FRAME_MS - 1) // FRAME_MS * FRAME_MS
    return int(round(midnight * 1000)) + of_day_ms, timecode(of_day_ms)


def event_line(start_tc, mode, media_id, title, duration_tc, event_type="A"):
    """One ply line: start, mode, in, out, duration, type, media, title,
    assets, date, second id, pairs, audio map, audio amp, aspect."""
    return "\t".join([start_tc, mode, "", "", duration_tc, event_type, media_id, title,
                      "", "", "", "", "", "", ""])


def duration_tc(seconds):
    return "%02d:%02d:%02d:00" % (seconds // 3600, seconds // 60 % 60, seconds % 60)


class Station:
    """The directory tree of a station and the files that start it.

    ports: {"watchdog", "lib", "io", "box"}; output: the engine's
    --video-device text; mode: a key of MODES."""

    def __init__(self, root, build, ports, output, extra_io=(), arl_ext="arl", mode="dv_pal"):
        self.root = os.path.abspath(root)
        self.mode = mode
        self.build = os.path.abspath(build)
        self.ports = dict(ports)
        self.output = output
        self.extra_io = list(extra_io)
        self.arl_ext = arl_ext
        p = self.path
        self.library = p("library")
        self.bus = p("bus")
        self.logs = p("logs")
        self.tmp = p("tmp")
        self.conf = p("watchdog.conf")
        self.settings = p("engine.settings")
        self.watchdog_log = os.path.join(self.logs, "VantrelWatchdog.log")

    def path(self, *names):
        return os.path.join(self.root, *names)

    def log(self, alias):
        return os.path.join(self.logs, alias + ".log")

    def program(self, rel):
        return os.path.join(self.build, rel)

    def arl(self, day_ms):
        lt = time.localtime(day_ms / 1000.0)
        return os.path.join(self.bus, "%04d-%02d-%02d.%s" % (lt.tm_year, lt.tm_mon, lt.tm_mday, self.arl_ext))

    def make_dirs(self):
        for d in (self.library, self.path("meta"), self.path("templates"), self.path("overlays"),
                  self.path("fonts"), self.bus, self.logs, self.tmp, self.watchdog_log + ".sessions"):
            os.makedirs(d, exist_ok=True)

    def make_clips(self, count, seconds, progress=None):
        """Clip file names in the library (made only when missing; progress
        is told the path of each one made)."""
        names = []
        for i in range(count):
            name = clip_name(i) + ".mxf"
            path = os.path.join(self.library, name)
            if not os.path.exists(path) and progress:
                progress(path)
            make_clip(path, i, seconds, size=MODES[self.mode][0])
            names.append(name)
        return names

    def write_settings(self):
        """The engine's settings when it has none yet (a station keeps what
        its operator changed)."""
        if not os.path.exists(self.settings):
            text = ENGINE_SETTINGS.replace("mode=dv_pal\nenc=IMX50.mxf\n",
                                           "mode=%s\nenc=%s\n" % (self.mode, MODES[self.mode][1]))
            with open(self.settings, "w") as f:
                f.write(text)

    def write_playlist(self, name, lines):
        path = os.path.join(self.bus, name)
        with open(path + ".tmp", "w") as f:
            f.write("".join(line + "\n" for line in lines))
        os.rename(path + ".tmp", path)
        return path

    def conf_text(self, env=None, app_env=None, current="current.ply"):
        """The supervisor's options file. env: variables every child gets
        (default: PASSED_ENV from the caller's environment); app_env:
        {alias: {name: value}} on top of them for one program."""
        env = dict((k, os.environ[k]) for k in PASSED_ENV if k in os.environ) if env is None else dict(env)
        app_env = app_env or {}
        ports = self.ports
        lib = "127.0.0.1:%d" % ports["lib"]
        io = "127.0.0.1:%d" % ports["io"]
        p = self.path
        lines = ["--port=%d" % ports["watchdog"], "--log-file-name=%s" % self.watchdog_log, ""]

        def app(kind, alias, bin_dir, raws, own_env=None):
            lines.extend(["--%s=" % kind, "--alias=%s" % alias, "--bin-path=%s" % self.program(bin_dir),
                          "--autorun=1", "--respawn=1"])
            envs = dict(env, **(own_env or {}))
            envs.update(app_env.get(alias, {}))
            lines.extend("--env=%s=%s" % kv for kv in sorted(envs.items()))
            lines.extend("--raw=%s" % r for r in ["--log-file-name=%s" % self.log(alias)] + raws)
            lines.append("")

        # The library's template builds and the engine's documents meet in
        # the station's own temporary directory.
        app("lib", "lib", "src/lib", [
            "--port=%d" % ports["lib"], "--lib-root=%s" % self.library, "--lib-meta=%s" % p("meta"),
            "--lib-ext=mxf", "--templates=%s" % p("templates"), "--overlays=%s" % p("overlays"),
            "--fonts=%s" % p("fonts"), "--ffprobe=/usr/bin/ffprobe", "--ffmpeg=/usr/bin/ffmpeg",
            "--bypass-io=%s" % io, "--bypass-transfer=", "--bypass-transcoder="], {"TEMP": self.tmp})
        # The engine decodes each cued clip's first frame when it cues it:
        # the bus's play leaves 39 ms before the start, and what the engine
        # still has to do then (render that frame) must fit before the
        # card takes the frame for the start's slot.
        app("io", "io", "src/io", [
            "--port=%d" % ports["io"], "--lib=%s" % lib, "--settings=%s" % self.settings,
            "--video-device=%s" % self.output, "--probe-producer-frame"] + self.extra_io, {"TEMP": self.tmp})
        # The bus asks the engine about its media: the engine answers
        # VantrelIO.LibBasenameItem and relays the library's names.
        bus = ["--port=%d" % ports["box"], "--add-bus", "--path=%s" % self.bus, "--io=%s" % io, "--lib=%s" % io]
        if current:
            bus.append("--current=%s" % current)
        if self.arl_ext:
            bus.append("--arl-ext=%s" % self.arl_ext)
        app("box1", "box1", "src/box", bus)
        return "\n".join(lines)

    def write_conf(self, **kw):
        with open(self.conf, "w") as f:
            f.write(self.conf_text(**kw))
        os.chmod(self.conf, 0o600)
        return self.conf


def demo_events(count, seconds, ahead_s):
    """The demo playlist: the clips back to back, the first fixed ahead_s
    from now; (lines, first timecode, first epoch ms)."""
    start_ms, start_tc = frame_aligned_start(ahead_s)
    lines = [event_line(start_tc if i == 0 else "", "F" if i == 0 else " ", clip_name(i), clip_name(i),
                        duration_tc(seconds)) for i in range(count)]
    return lines, start_tc, start_ms


def load_when_ready(st, count, seconds, ahead_s, timeout_s=180):
    """Waits until the library lists the clips and the bus answers, then
    loads the demo playlist on bus 0 and runs it. An event whose media the
    library has not listed yet would be cued without it."""
    import xmlrpc.client

    def call(port, method, *args):
        try:
            return getattr(xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % port), method)(*args)
        except (OSError, xmlrpc.client.Error):
            return None
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        lib = call(st.ports["lib"], "VantrelLib.LibState") or {}
        if lib.get("total_items", 0) >= count and call(st.ports["box"], "VantrelBox.GetState", 0):
            break
        time.sleep(0.2)
    else:
        print("station: the library or the box did not come up in %d s" % timeout_s, file=sys.stderr)
        return 1
    lines, start_tc, start_ms = demo_events(count, seconds, ahead_s)
    st.write_playlist("demo.ply", lines)
    loaded = call(st.ports["box"], "VantrelBox.LoadPlaylist", 0, "demo") or {}
    ran = call(st.ports["box"], "VantrelBox.Run", 0, 1) or {}
    if loaded.get("result", -1) < 0 or ran.get("result", -1) < 0:
        print("station: LoadPlaylist answered %s, Run %s" % (loaded, ran), file=sys.stderr)
        return 1
    print("station: playlist \"demo\" loaded on bus 0, first event at %s; as-run log %s"
          % (start_tc, st.arl(start_ms)), file=sys.stderr, flush=True)
    return 0


def main(argv):
    """scripts/run.sh's steps. "prepare": the station's tree, its clips,
    its engine settings and the supervisor's options file (the bus starts
    empty). "load": once the library lists the clips, the demo playlist
    (the first event fixed --ahead seconds from then, the others
    following) is loaded on the bus and run."""
    ap = argparse.ArgumentParser(prog="vantrel_station.py")
    ap.add_argument("command", choices=["prepare", "load"])
    ap.add_argument("--dir", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--clips", type=int, default=4)
    ap.add_argument("--seconds", type=int, default=4)
    ap.add_argument("--ahead", type=int, default=5)
    ap.add_argument("--ports", default="9000,8000,8001,3001")
    a = ap.parse_args(argv)
    wd, lib, io, box = (int(x) for x in a.ports.split(","))
    st = Station(a.dir, a.build, {"watchdog": wd, "lib": lib, "io": io, "box": box},
                 "avformat:%s" % os.path.join(os.path.abspath(a.dir), "output", "program.mxf"))
    if a.command == "load":
        return load_when_ready(st, a.clips, a.seconds, a.ahead)
    st.make_dirs()
    os.makedirs(st.path("output"), exist_ok=True)
    st.make_clips(a.clips, a.seconds, lambda path: print("making %s with ffmpeg" % path, file=sys.stderr, flush=True))
    st.write_settings()
    # The bus starts empty: what an earlier run left in its current
    # playlist is over.
    if os.path.exists(os.path.join(st.bus, "current.ply")):
        os.remove(os.path.join(st.bus, "current.ply"))
    st.write_conf()
    print("arl %s" % st.arl(time.time() * 1000))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
