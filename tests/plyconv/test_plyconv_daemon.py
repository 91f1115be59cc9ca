"""The watch-folder import daemon as an operator runs it: the built binary on
temporary source, destination and error folders, files arriving by rename
and by slow writers, stopped with SIGTERM by pid."""
import datetime
import errno
import os
import resource
import signal
import tempfile
import time
import unittest

from vantrel_test import Daemon, Service, binary, run, wait_for
from plyconv_fixtures import (C_LINE, CATEGORY2TYPE, CSV_C, E_LINE, EPG_E, L_LINE, LAYERS_MAP, TYPES_MAP, chyro_k,
                              landscape_l)

PROGRAM = binary("src/plyconv/VantrelBoxPlyConv")
BOX = binary("src/box/VantrelBox1")
STAGING = ".plyconv-staging"
# The K fixture through the daemon: no path element, no forced aspect ratio,
# no append path or template, the reader's own DTMF offset.
K_DAEMON_LINE = ("10:00:00:00\tF\t00:00:04:00\t00:00:07:24\t00:00:04:00\tK\t/CLIP\tNews\t+LOWER\t\t\t"
                 "chyro_event_id\\t42\\nDTMF\\t12@25\\nin@LOWER#0\\t50\\nout@LOWER#0\\t150\\n"
                 "default@LOWER#0\\tA ; B\t\t\t")
# Generous: CI runs everything in parallel on two cores under the sanitizers.
CONVERT_TIMEOUT = 30.0
OLD = 1000000000  # a modification time long past: converted at start


def env(tz="UTC0"):
    """The test's environment without TC_MODE; tz None keeps the zone as it is."""
    e = {k: v for k, v in os.environ.items() if k != "TC_MODE"}
    if tz is not None:
        e["TZ"] = tz
    return e


def landscape_lines(n):
    """n Landscape events, each line with its own start second."""
    from plyconv_fixtures import L_FIELDS, at_columns
    out = []
    for i in range(n):
        fields = [(c, "10%02d%02d00" % (i // 60 % 60, i % 60) if c == 1 else t) for c, t in L_FIELDS]
        out.append(at_columns(fields, 280))
    return "".join(out)


class DaemonCase(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="vantrel-plyconvd-")
        self.dir = self._tmp.name
        for d in ("src", "dst", "error", "outside"):
            os.mkdir(self.path(d))
        self.write("types.txt", TYPES_MAP)
        self.write("layers.txt", LAYERS_MAP)
        self.write("category2type.txt", CATEGORY2TYPE)
        self.daemon = None

    def tearDown(self):
        if self.daemon:
            self.daemon.close()
        self._tmp.cleanup()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, name, content, mtime=None):
        p = self.path(name)
        with open(p, "wb") as f:
            f.write(content.encode("utf-8") if isinstance(content, str) else content)
        if mtime is not None:
            os.utime(p, (mtime, mtime))
        return p

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read().decode("utf-8")

    def deliver(self, name, content, target=None):
        """Writes the file outside the watched folder, then moves it in."""
        p = self.write(os.path.join("outside", name), content)
        os.rename(p, self.path("src", target or name))

    def listing(self, folder):
        return sorted(n for n in os.listdir(self.path(folder)))

    def start(self, *args, landscape=True, error=True, dst=True, tz="UTC0", preexec_fn=None):
        argv = ["--src=" + self.path("src")]
        if dst:
            argv.append("--dst=" + self.path("dst"))
        if error:
            argv.append("--error=" + self.path("error"))
        if landscape:
            argv += ["--landscape", "--landscape-types-map=" + self.path("types.txt"),
                     "--landscape-layers-map=" + self.path("layers.txt")]
        if self.daemon:
            self.daemon.close()
        self.daemon = Daemon(PROGRAM, argv + list(args), ready_line="watch_run: watching", env=env(tz),
                             preexec_fn=preexec_fn)
        return self.daemon.start()

    def log(self):
        return self.daemon.log_text()

    def wait_log(self, text, timeout=CONVERT_TIMEOUT):
        self.assertTrue(self.daemon.wait_log(text, timeout), "no [%s] in the log:\n%s" % (text, self.log()[-4000:]))

    def wait_file(self, *parts, timeout=CONVERT_TIMEOUT):
        self.assertTrue(wait_for(lambda: os.path.exists(self.path(*parts)), timeout),
                        "%s never came:\n%s" % (os.path.join(*parts), self.log()[-4000:]))

    def conversions(self, name):
        """How often the file was converted; the log is written behind the
        files, so this waits for the writer's end line of the name first."""
        self.wait_log("ply_conv_landscape: [%s]=>" % name)
        return self.log().count("ply_conv: [%s]\n" % name)

    def assertStagingEmpty(self):
        staging = self.path("dst", STAGING)
        self.assertEqual(os.listdir(staging) if os.path.isdir(staging) else [], [])

    def stop(self):
        self.assertEqual(self.daemon.stop(timeout=10.0), 0)


class Conversions(DaemonCase):
    def test_landscape_by_rename(self):
        self.start()
        # The start mode (column 16) is blank: the writer makes it 'F'.
        self.deliver("day.scx", landscape_l(" "))
        self.wait_file("dst", "day.ply")
        self.assertEqual(self.read("dst/day.ply"), L_LINE + "\n")
        self.assertTrue(wait_for(lambda: self.listing("src") == [], 10))
        self.assertEqual(self.listing("error"), [])
        self.assertStagingEmpty()
        self.wait_log("ply_conv_landscape: [day.scx]=>[%s], r=0" % self.path("dst", "day.ply"))
        self.assertIn("watch_run: IN_CLOSE_WRITE/IN_MOVED_TO/IN_CREATE/IN_CLOSE_NOWRITE [day.scx]", self.log())
        self.assertIn("watch_run: queue processing [day.scx]", self.log())
        self.stop()

    def test_date_named_and_csv_formats_at_start(self):
        cases = [
            (["--chyro", "--chyro-category2type=" + self.path("category2type.txt")], "pl.xml",
             chyro_k().replace("      <path>/ignored/</path>\n", ""), "chyro_20240501.ply", K_DAEMON_LINE,
             "ply_conv_chyro", "UTC0"),
            (["--tarvix_epg"], "epg.xml", EPG_E, "tarvix_epg_20240501.ply", E_LINE, "ply_conv_tarvix_epg", "UTC0"),
            # The first CSV form's times are UTC, turned into the local time.
            (["--oxacvs"], "list.2023.cvs", CSV_C, "list.2023.ply", C_LINE, "ply_conv_oxacvs", "CET-1"),
        ]
        for args, name, content, out, line, writer, tz in cases:
            with self.subTest(writer=writer):
                for d in ("src", "dst", "error"):
                    for n in os.listdir(self.path(d)):
                        if n != STAGING:
                            os.unlink(self.path(d, n))
                # Present at start and long quiet: converted before the watch.
                self.write(os.path.join("src", name), content, mtime=OLD)
                os.mkdir(self.path("src", "sub"))
                self.start(*args, landscape=False, tz=tz)
                self.wait_file("dst", out)
                self.assertEqual(self.read(os.path.join("dst", out)), line + "\n")
                self.wait_log("%s: [%s]=>[%s], r=0" % (writer, name, self.path("dst", out)))
                self.assertLess(self.log().index("ply_conv: [%s]" % name), self.log().index("watch_run: watching"))
                self.assertTrue(wait_for(lambda: self.listing("src") == ["sub"], 10))
                self.assertNotIn("[sub]", self.log())
                self.stop()
                os.rmdir(self.path("src", "sub"))

    def test_second_csv_form_logs_through_its_hook(self):
        self.write("src/bad.txt", "only\tthree\tcolumns\n", mtime=OLD)
        self.start("--oxacvs2", landscape=False)
        self.wait_file("error", "bad.txt")
        self.wait_log("ply_conv_oxacvs2: [bad.txt]=>[")
        self.assertIn("OXACVS: ", self.log())
        self.assertEqual(self.listing("dst"), [STAGING])
        self.stop()

    def test_mode_none_deletes_unconverted(self):
        self.write("src/any.scx", landscape_l(), mtime=OLD)
        self.start(landscape=False)
        self.assertTrue(wait_for(lambda: self.listing("src") == [], CONVERT_TIMEOUT))
        self.assertEqual(self.listing("dst"), [])
        self.assertEqual(self.listing("error"), [])
        self.stop()

    def test_link_at_the_final_name_is_replaced(self):
        self.write("outside/victim", "keep me")
        os.symlink(self.path("outside", "victim"), self.path("dst", "day.ply"))
        self.write("src/day.scx", landscape_l(), mtime=OLD)
        self.start()
        self.wait_log("ply_conv_landscape: [day.scx]=>")
        self.assertFalse(os.path.islink(self.path("dst", "day.ply")))
        self.assertEqual(self.read("dst/day.ply"), L_LINE + "\n")
        self.assertEqual(self.read("outside/victim"), "keep me")
        self.stop()


class Failures(DaemonCase):
    def test_no_event_and_failed_redelivery_keep_the_earlier_ply(self):
        self.write("error/day.scx", "an older failure")
        self.start()
        self.deliver("empty.scx", "not a schedule line\n")
        self.wait_file("error", "empty.scx")
        self.wait_log("ply_conv_landscape: [empty.scx]=>[%s], r=-2" % self.path("dst", "empty.ply"))
        self.assertFalse(os.path.exists(self.path("dst", "empty.ply")))
        self.deliver("day.scx", landscape_l())
        self.wait_file("dst", "day.ply")
        # The source goes once its ply is in place, by its name: the next
        # delivery of that name waits for it (one moved in between was
        # removed with it, unconverted).
        self.assertTrue(wait_for(lambda: self.listing("src") == [], 10), self.listing("src"))
        before = self.read("dst/day.ply")
        # The same name again, now failing: the ply already there stays whole
        # and the older file in error/ is replaced.
        self.deliver("day.scx", "garbage\n")
        self.wait_log("ply_conv_landscape: [day.scx]=>[%s], r=-2" % self.path("dst", "day.ply"))
        self.assertTrue(wait_for(lambda: self.read("error/day.scx") == "garbage\n", 10))
        self.assertEqual(self.read("dst/day.ply"), before)
        self.assertEqual(self.listing("src"), [])
        self.assertStagingEmpty()
        self.stop()

    def test_write_over_the_file_size_limit(self):
        limit = 256 * 1024

        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        self.write("dst/big.ply", "earlier playlist\n")
        self.start(preexec_fn=limited)
        big = landscape_lines(4000)  # well over the limit as ply lines
        self.deliver("big.scx", big)
        self.wait_file("error", "big.scx")
        self.wait_log("ply_conv_landscape: [big.scx]=>[%s], r=-27\n" % self.path("dst", "big.ply"))
        self.assertEqual(self.read("dst/big.ply"), "earlier playlist\n")
        self.assertEqual(len(self.read("error/big.scx")), len(big))
        self.assertStagingEmpty()
        # Still running and converting.
        self.deliver("day.scx", landscape_l())
        self.wait_file("dst", "day.ply")
        self.stop()

    def test_without_error_folder_a_failed_file_stays(self):
        self.start(error=False)
        self.deliver("bad.scx", "garbage\n")
        self.wait_log("ply_conv: [bad.scx] failed, r=-2")
        # Our own reading of it queues it again: it is not converted again
        # while it stays the same. A later file shows time has passed.
        self.deliver("day.scx", landscape_l())
        self.wait_file("dst", "day.ply")
        self.wait_log("queue item [bad.scx] unchanged since its conversion failed")
        self.assertEqual(self.conversions("bad.scx"), 1)
        # day.scx goes once its ply is in place: wait for it.
        self.assertTrue(wait_for(lambda: self.listing("src") == ["bad.scx"], 10), self.listing("src"))
        self.assertEqual(self.listing("error"), [])
        self.assertEqual(self.listing("dst"), [STAGING, "day.ply"])
        # A new delivery of that name is taken up.
        self.deliver("bad.scx", landscape_l())
        self.wait_file("dst", "bad.ply")
        # The source goes once its ply is in place: wait for it.
        self.assertTrue(wait_for(lambda: self.listing("src") == [], 10), self.listing("src"))
        self.stop()

    def test_without_destination_nothing_is_written(self):
        self.write("src/day.scx", landscape_l(), mtime=OLD)
        self.start(dst=False)
        self.wait_file("error", "day.scx")
        self.wait_log("ply_conv_landscape: [day.scx]=>[], r=-2")
        self.assertFalse(os.path.exists("/day.ply"))
        self.assertFalse(os.path.exists("/" + STAGING))
        self.stop()

    def test_name_rule(self):
        today = datetime.date.today().strftime("%Y-%m-%d")
        self.write("src/PGM_%s.scx" % today, landscape_l(), mtime=OLD)
        self.write("src/PGM_2001-01-01.scx", landscape_l(), mtime=OLD)
        self.write("src/OTHER_%s.scx" % today, landscape_l(), mtime=OLD)
        self.start("--playlist-filter-keyword=PGM", "--playlist-filter-today", tz=None)
        self.wait_file("dst", "PGM_%s.ply" % today)
        self.wait_file("error", "PGM_2001-01-01.scx")
        self.wait_file("error", "OTHER_%s.scx" % today)
        self.wait_log("ply_conv: failed to validate rule1 of playlist name [PGM_2001-01-01.scx]")
        self.assertEqual(self.listing("dst"), [STAGING, "PGM_%s.ply" % today])
        self.stop()

    def test_error_folder_on_another_file_system(self):
        other = "/dev/shm"
        if not os.path.isdir(other) or os.stat(other).st_dev == os.stat(self.dir).st_dev:
            self.skipTest("no second file system here")
        with tempfile.TemporaryDirectory(prefix="vantrel-plyconvd-err-", dir=other) as err:
            self.write("src/bad.scx", "garbage\n", mtime=OLD)
            self.start("--error=" + err)
            self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(err, "bad.scx")), CONVERT_TIMEOUT))
            with open(os.path.join(err, "bad.scx")) as f:
                self.assertEqual(f.read(), "garbage\n")
            self.assertTrue(wait_for(lambda: self.listing("src") == [], 10))
            self.assertEqual([n for n in os.listdir(err) if n != "bad.scx"], [])
            self.stop()


class Queue(DaemonCase):
    def test_deleted_before_quiet_time_and_second_move(self):
        self.start("--debug")
        self.deliver("gone.scx", landscape_l())
        self.wait_log("queue added [gone.scx]")
        os.unlink(self.path("src", "gone.scx"))
        self.deliver("twice.scx", landscape_l())
        self.wait_log("queue added [twice.scx]")
        self.deliver("twice.scx", landscape_l())
        self.wait_log("queue dropped [twice.scx]")
        self.wait_file("dst", "twice.ply")
        self.assertTrue(wait_for(lambda: self.listing("src") == [], 10))
        self.assertEqual(self.conversions("twice.scx"), 1)
        self.assertNotIn("ply_conv: [gone.scx]", self.log())
        self.assertFalse(os.path.exists(self.path("dst", "gone.ply")))
        self.assertIn("    > IN_MOVED_TO\n", self.log())
        self.stop()

    def test_slow_writers(self):
        # One writer still appending when the daemon starts, one that closes
        # the file after every piece: each converted once, complete.
        lines = landscape_lines(8)
        pieces = [lines[i:i + 280] for i in range(0, len(lines), 280)]
        appending = open(self.path("src", "early.scx"), "w")
        appending.write(pieces[0])
        appending.flush()
        self.start()
        self.wait_log("EXISTING file [early.scx]")
        for piece in pieces[1:]:
            time.sleep(0.8)
            appending.write(piece)
            appending.flush()
            with open(self.path("src", "late.scx"), "a") as f:
                f.write(piece)
        appending.close()
        self.wait_file("dst", "early.ply")
        self.wait_file("dst", "late.ply")
        self.assertEqual(len(self.read("dst/early.ply").splitlines()), 8)
        self.assertEqual(len(self.read("dst/late.ply").splitlines()), 7)
        self.assertEqual(self.conversions("early.scx"), 1)
        self.assertEqual(self.conversions("late.scx"), 1)
        self.stop()

    def test_lost_events_rescan_the_folder(self):
        with open("/proc/sys/fs/inotify/max_queued_events") as f:
            kernel_queue = int(f.read())
        if kernel_queue > 100000:
            self.skipTest("the kernel's event queue is too long to fill here")
        self.start()
        # Stopped, the daemon reads nothing: the kernel's event queue fills
        # and the move of day.scx is lost behind its overflow.
        os.kill(self.daemon.proc.pid, signal.SIGSTOP)
        try:
            for name in ("a.scx", "b.scx"):
                self.write(os.path.join("src", name), "garbage\n")
            for i in range(kernel_queue // 2 + 100):
                os.chmod(self.path("src", "a.scx"), 0o644 if i % 2 else 0o600)
                os.chmod(self.path("src", "b.scx"), 0o644 if i % 2 else 0o600)
            self.deliver("day.scx", landscape_l())
        finally:
            os.kill(self.daemon.proc.pid, signal.SIGCONT)
        self.wait_log("watch_run: IN_Q_OVERFLOW, rescanning")
        self.wait_file("dst", "day.ply")
        self.wait_file("error", "a.scx")
        self.wait_file("error", "b.scx")
        self.assertEqual(self.conversions("day.scx"), 1)
        self.stop()

    def test_burst_overflows_the_queue(self):
        # No format: each file is only taken away, which keeps the burst quick.
        self.start(landscape=False)
        for i in range(1025):
            with open(self.path("src", "f%04d" % i), "w") as f:
                f.write("x")
        self.wait_log("watch_run: queue overflowed")
        # The last file found no slot; every other one is taken away.
        self.assertTrue(wait_for(lambda: self.listing("src") == ["f1024"], 120), self.listing("src")[:5])
        self.assertNotIn("queue added [f1024]", self.log())
        self.stop()


class StartAndStop(DaemonCase):
    def test_sigterm_ends_with_bye(self):
        self.start()
        self.assertIn("VantrelBoxPlyConv-v1.6-207-g1f134a6", self.log())
        self.assertIn("tc_setmode return -2", self.log())
        # The watch loop looks at the stop counter at least once a second;
        # how long the exit then takes is the machine's load (a sanitizer
        # build's leak check among it: 5.09 s once beside eight busy cores),
        # so the test waits for the end, which a missed signal never brings.
        os.kill(self.daemon.proc.pid, signal.SIGTERM)
        self.assertEqual(self.daemon.proc.wait(60), 0)
        log = self.log()
        self.assertIn("catched 15", log)
        self.assertTrue(log.rstrip("\n").endswith("Bye!"), log[-500:])

    def test_usage_and_unknown_option_exit_255(self):
        code, out, err = run([PROGRAM, "--bogus"], cwd=self.dir)
        self.assertEqual(code, 255)
        self.assertIn("ERROR: Incorrect argument! [--bogus]", err)
        self.assertIn("--playlist-filter-keyword", err)
        for arg in ("-h", "--help"):
            code, out, err = run([PROGRAM, arg], cwd=self.dir)
            self.assertEqual(code, 255)
            self.assertIn("Usage:", err)
            self.assertIn("--landscape-types-map", err)
        self.assertEqual(os.listdir(self.path("src")), [])

    def test_options_file_and_missing_source_folder(self):
        self.write("opts.txt", "--src=%s\n--landscape\n" % self.path("nowhere"))
        log = self.path("d.log")
        code, out, err = run([PROGRAM, "--log-file-name=" + log, self.path("opts.txt")], cwd=self.dir,
                             env=env())
        self.assertEqual(code, 0, err)
        with open(log) as f:
            text = f.read()
        self.assertIn("watch_run: opendir() failed, errno=2", text)
        self.assertTrue(text.rstrip("\n").endswith("Bye!"))


class HostileFiles(DaemonCase):
    """Files made in the folders to stop, mislead or outlast the daemon."""

    def start_held(self):
        """Starts on a types map that is a pipe: each conversion holds while
        it reads the map, until feed() gives it."""
        self.fifo = self.path("types.fifo")
        os.mkfifo(self.fifo)
        self.start("--landscape", "--landscape-types-map=" + self.fifo,
                   "--landscape-layers-map=" + self.path("layers.txt"), landscape=False)

    def feed(self, then=None):
        """Waits until a conversion opens the types map, runs then, and gives
        it the map."""
        deadline = time.monotonic() + CONVERT_TIMEOUT
        while True:
            try:
                fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError as e:
                if e.errno != errno.ENXIO:
                    raise
            if time.monotonic() > deadline:
                self.fail("no conversion opened the types map:\n%s" % self.log()[-4000:])
            time.sleep(0.02)
        try:
            if then:
                then()
            os.write(fd, TYPES_MAP.encode("utf-8"))
        finally:
            os.close(fd)

    def test_delivery_renamed_over_a_conversion_is_converted_in_its_turn(self):
        self.start_held()
        self.deliver("day.scx", landscape_l(" "))
        newer = landscape_lines(2)
        self.feed(then=lambda: self.deliver("day.scx", newer))
        self.wait_log("ply_conv_landscape: [day.scx]=>")
        # The first delivery's playlist; the second waits in src for its turn.
        self.assertEqual(self.read("dst/day.ply"), L_LINE + "\n")
        self.wait_log("ply_conv: [day.scx] changed while it was converted, left for its own conversion")
        self.assertEqual(self.read("src/day.scx"), newer)
        self.assertEqual(self.listing("error"), [])
        self.feed()
        self.assertTrue(wait_for(lambda: self.listing("src") == [], CONVERT_TIMEOUT), self.log()[-4000:])
        self.assertEqual(len(self.read("dst/day.ply").splitlines()), 2)
        self.assertEqual(self.conversions("day.scx"), 2)
        self.assertEqual(self.listing("error"), [])
        self.stop()

    def test_pipe_and_link_made_while_running_are_skipped(self):
        self.write("outside/secret.scx", landscape_l())
        self.start()
        os.mkfifo(self.path("src", "pipe.scx"))
        os.symlink(self.path("outside", "secret.scx"), self.path("src", "link.scx"))
        self.wait_log("queue added [link.scx]")
        self.deliver("day.scx", landscape_l(" "))
        self.wait_file("dst", "day.ply")
        self.wait_log("queue item [pipe.scx] is not a regular file, skipped")
        self.wait_log("queue item [link.scx] is not a regular file, skipped")
        self.assertTrue(wait_for(lambda: self.listing("src") == ["link.scx", "pipe.scx"], 10), self.listing("src"))
        self.assertEqual(self.listing("dst"), [STAGING, "day.ply"])
        self.assertEqual(self.listing("error"), [])
        self.assertEqual(self.read("outside/secret.scx"), landscape_l())
        self.assertNotIn("ply_conv: [pipe.scx]", self.log())
        self.assertNotIn("ply_conv: [link.scx]", self.log())
        self.stop()  # SIGTERM is obeyed

    def test_longest_names_convert(self):
        self.start()
        stem = "d" * 246  # a 250-byte source name, its playlist's as long
        self.deliver(stem + ".scx", landscape_l(" "))
        self.wait_file("dst", stem + ".ply")
        self.assertEqual(self.read("dst/%s.ply" % stem), L_LINE + "\n")
        self.assertTrue(wait_for(lambda: self.listing("src") == [], 10), self.listing("src"))
        self.assertEqual(self.listing("error"), [])
        self.stop()

    def test_staging_file_of_a_killed_daemon_goes_at_the_next_start(self):
        self.start_held()
        killed = self.daemon.proc.pid
        self.deliver("day.scx", landscape_l(" "))
        # Killed while it writes its staging file.
        self.feed(then=lambda: os.kill(killed, signal.SIGKILL))
        self.daemon.proc.wait(10)
        staging = self.path("dst", STAGING)
        left = os.listdir(staging)
        self.assertEqual(len(left), 1, left)
        self.assertTrue(left[0].startswith("%d." % killed), left)
        # A daemon still running beside it (this test's process) keeps its own.
        beside = "%d.Zz9Zz9" % os.getpid()
        self.write(os.path.join("dst", STAGING, beside), "being written")
        self.start()
        self.wait_log("removed stale staging file [%s/%s]" % (staging, left[0]))
        self.wait_file("dst", "day.ply")
        self.assertEqual(self.read("dst/day.ply"), L_LINE + "\n")
        self.assertEqual(os.listdir(staging), [beside])
        self.stop()


@unittest.skipUnless(os.path.exists(BOX), "VantrelBox1 is not in this build (src/box/VantrelBox1)")
class BoxAppendFolder(DaemonCase):
    """dst is the append folder of a real VantrelBox1 bus: each converted
    playlist reaches the box whole, once, as one file."""

    def start_box(self):
        os.mkdir(self.path("ply"))
        box = Service(BOX, ["--add-bus", "--path=" + self.path("ply"), "--auto-append=" + self.path("dst")],
                      ready_timeout=30)
        self.addCleanup(box.close)
        box.start()
        self.box_svc = box
        proxy = box.rpc(timeout=60)
        self.addCleanup(proxy("close"))
        return proxy.VantrelBox

    def box_log(self):
        return self.box_svc.log_text()

    def wait_count(self, rpc, n):
        self.assertTrue(wait_for(lambda: rpc.GetState(0)["state"]["count"] == n, CONVERT_TIMEOUT, step=0.05),
                        "the bus holds %d events, not %d:\n%s\n%s" % (
                            rpc.GetState(0)["state"]["count"], n, self.log()[-3000:], self.box_log()[-3000:]))

    def starts(self, rpc, n):
        return [rpc.GetEvent(0, i)["event"].split("\t")[0] for i in range(n)]

    def test_converted_playlists_open_then_append_to_the_bus(self):
        rpc = self.start_box()
        # The daemon makes its staging folder inside the box's folder.
        self.start()
        self.deliver("day.scx", landscape_lines(50))
        self.wait_count(rpc, 50)
        state = rpc.GetState(0)["state"]
        self.assertEqual(state["f_running"], 0)  # only loaded
        self.assertTrue(self.box_svc.wait_log("bus_append_file[0] done (r=50) OPEN [day.ply]"), self.box_log())
        self.assertEqual(self.box_log().count("bus_append_file[0] will try "), 1, self.box_log())
        self.assertEqual(self.starts(rpc, 50), ["10:00:%02d:00" % i for i in range(50)])
        # The box used the file up; nothing but the staging folder is left.
        self.assertTrue(wait_for(lambda: self.listing("dst") == [STAGING], 10), self.listing("dst"))
        self.assertStagingEmpty()
        self.assertTrue(wait_for(lambda: self.listing("src") == [], 10))

        # A second delivery goes behind the events the bus holds (the box
        # logs the index of the first appended event).
        self.deliver("more.scx", landscape_lines(3))
        self.wait_count(rpc, 53)
        self.assertTrue(self.box_svc.wait_log("bus_append_file[0] done (r=50) APPEND [more.ply]"), self.box_log())
        self.assertEqual(self.starts(rpc, 53)[50:], ["10:00:%02d:00" % i for i in range(3)])
        self.assertTrue(wait_for(lambda: self.listing("dst") == [STAGING], 10), self.listing("dst"))

        # Exactly one handled file per playlist: the box never saw the
        # staging files or a partial playlist.
        log = self.box_log()
        self.assertEqual(log.count("bus_append_file[0] will try "), 2, log)
        self.assertEqual(log.count("bus_append_proc: IN_CLOSE_WRITE || IN_MOVED_TO ["), 2, log)
        self.assertNotIn("does not match proposed filter", log)
        self.assertEqual(self.listing("error"), [])
        self.stop()
        self.assertEqual(self.box_svc.stop(timeout=30), 0)


if __name__ == "__main__":
    unittest.main()
