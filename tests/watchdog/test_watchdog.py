"""VantrelWatchdog black-box: the built supervisor over an options file,
running real programs (the test child, /bin/sleep, /bin/false, the built
VantrelLib), asked with Python's own XML-RPC client."""
import os
import re
import signal
import socket
import stat
import tempfile
import unittest
import xmlrpc.client

from vantrel_test import I8, binary, free_port, proxy
from wd_support import CHILD, WATCHDOG_POWER_STUB, Supervisor, pattern, read_json, wait_for

LIB_DIR = os.path.dirname(binary("src/lib/VantrelLib"))


def read_text(path):
    with open(path) as f:
        return f.read()


def kill_quietly(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class WatchdogCase(unittest.TestCase):
    def supervisor(self, body="", **kw):
        s = Supervisor(body, **kw)
        self.addCleanup(s.close)
        return s


class ControlTest(WatchdogCase):
    def test_apps_list_has_the_46_types(self):
        s = self.supervisor().start()
        apps = s.wd.GetApps()["apps"]
        self.assertEqual(len(apps), 46)
        self.assertEqual((apps[0], apps[9], apps[42], apps[45]), ("filetranscoder", "box1", "script", "elem_io_mp3_out"))
        st = s.wd.GetStatus()
        self.assertEqual(st["version"], "v1.1-188-gcff2e5e")
        self.assertEqual(st["list"], [])

    def test_setitem_rewrites_the_options_file(self):
        s = self.supervisor().start()
        self.assertEqual(s.wd.SetItem(-1, "0", "io", "a1", "", "c1", "", "", ["--x=1"], []), {"ret": 0})
        want = ("--instance-name=\n--port=%d\n--log-file-name=%s\n--log-rotate-interval=86400\n\n"
                "--io=c1\n--alias=a1\n--raw=--x=1\n" % (s.port, s.log))

        self.assertTrue(wait_for(lambda: read_text(s.conf) == want, 10), read_text(s.conf))
        self.assertEqual(stat.S_IMODE(os.stat(s.conf).st_mode), 0o600)
        backups = [n for n in os.listdir(s.t) if re.fullmatch(r"conf-\d+\.\d+", n)]
        self.assertTrue(backups)

        item = s.wd.GetItem(0, "")
        ptr = s.status()[0]["ptr"]
        self.assertEqual(item, {"ret": 0, "ptr": "", "id": 4, "id_name": "io", "alias": "a1", "thumb": "",
                                "config": "c1", "bin_path": "", "numa_bind": "", "raws": ["--x=1"], "envs": []})
        self.assertEqual(s.wd.GetItem(-1, ptr)["alias"], "a1")
        self.assertEqual(s.wd.GetItem(1, ""), {"ret": -34})
        self.assertEqual(s.wd.GetItem(-1, "ffffff"), {"ret": -34})

        # A line break would become extra options at the next start.
        amend = s.wd.GetStatus()["amend"]
        for args in ((-1, ptr, "io", "a1", "", "c1", "", "", ["a\nb"], []),
                     (0, "", "io", "a\r1", "", "c1", "", "", [], []),
                     (0, "", "io", "a1", "", "c1", "", "", [], ["E=1\n--port=1"])):
            self.assertEqual(s.wd.SetItem(*args), {"ret": -22})
        self.assertEqual(s.wd.GetStatus()["amend"], amend)
        self.assertEqual(s.wd.GetItem(0, "")["raws"], ["--x=1"])
        self.assertEqual(s.wd.SetField(0, "", "f_alias", "x\ny"), {"ret": -22})

        # An unknown type leaves an app of type 0 that is never written.
        self.assertEqual(s.wd.SetItem(-1, "0", "nosuch", "b", "", "", "", "", [], []), {"ret": -2})
        self.assertEqual(s.wd.SetItem(0, "", "lib", "a2", "t", "c2", "/b", "0", ["--y", "", "--z"], ["E=1"]),
                         {"ret": 0})
        want2 = want.replace("--io=c1\n--alias=a1\n--raw=--x=1\n",
                             "--lib=c2\n--alias=a2\n--thumb=t\n--bin-path=/b\n--numa-bind=0\n--env=E=1\n--raw=--y\n")
        self.assertTrue(wait_for(lambda: read_text(s.conf) == want2, 10), read_text(s.conf))
        self.assertEqual([a["app_name"] for a in s.status()], ["lib", "none"])
        with self.assertRaises(xmlrpc.client.Fault):
            s.wd.SetItem(0, "")

    def test_web_auth_secret(self):
        secret = "Sx-7f3-secret"
        s = self.supervisor("--web-auth-secret=%s\n" % secret).start()
        self.assertEqual(s.wd.GetAuth("wrong", ""), {"ret": 0, "session": ""})
        ok = s.wd.GetAuth(secret, "")
        self.assertEqual(ok["ret"], 1)
        self.assertRegex(ok["session"], r"^[0-9a-f]{32}$")
        self.assertEqual(s.wd.GetAuth("", ok["session"]), ok)
        self.assertEqual(s.wd.GetAuth("wrong", "0" * 32), {"ret": 0, "session": ""})
        # The secret survives the rewrite and still guards after a restart.
        self.assertEqual(s.wd.SetItem(-1, "0", "lib", "l", "", "c", "", "", [], []), {"ret": 0})
        self.assertTrue(wait_for(lambda: "--lib=c" in read_text(s.conf), 10))
        self.assertIn("--log-rotate-interval=86400\n--web-auth-secret=%s\n" % secret, read_text(s.conf))
        self.assertEqual(s.stop(), 0)
        s.start()
        self.assertEqual(s.wd.GetAuth("wrong", ""), {"ret": 0, "session": ""})
        self.assertEqual(s.wd.GetAuth(secret, "")["ret"], 1)
        self.assertNotIn(secret, s.log_text())

        open_ = self.supervisor().start()
        free = open_.wd.GetAuth("", "")
        self.assertEqual(free["ret"], 1)
        self.assertEqual(len(free["session"]), 32)

    def test_setfield_rows(self):
        body = "".join("--script=%s\n--bin-path=/bin/sleep\n--alias=%s\n--raw=300\n" % (n, n) for n in "abc")
        s = self.supervisor(body).start()
        names = lambda: [a["alias"] for a in s.status()]
        amend = s.wd.GetStatus()["amend"]
        self.assertEqual(s.wd.SetField(0, "", "t_up", ""), {"ret": 0})
        self.assertEqual(s.wd.SetField(2, "", "T_DOWN", ""), {"ret": 0})
        self.assertEqual(names(), ["a", "b", "c"])
        self.assertEqual(s.wd.GetStatus()["amend"], amend + 2)
        self.assertEqual(s.wd.SetField(1, "", "t_up", ""), {"ret": 0})
        self.assertEqual(names(), ["b", "a", "c"])
        self.assertEqual(s.wd.SetField(0, "", "t_down", ""), {"ret": 0})
        self.assertEqual(names(), ["a", "b", "c"])

        self.assertEqual(s.wd.SetField(0, "", "f_autorun", "1"), {"ret": 0})
        self.assertEqual(s.wd.SetField(0, "", "f_alias", "A"), {"ret": 0})
        a = s.status()[0]
        self.assertEqual((a["alias"], a["f_autorun"], a["amend"]), ("A", 1, 2))
        self.assertEqual(s.wd.SetField(0, "", "t_clone", ""), {"ret": 0})
        st = s.status()
        self.assertEqual([x["alias"] for x in st], ["A", "A(clone)", "b", "c"])
        clone = st[1]
        self.assertNotEqual(clone["ptr"], st[0]["ptr"])
        self.assertEqual((clone["pid"], clone["f_autorun"], clone["f_respawn"], clone["amend"]), (0, 0, 0, 0))
        self.assertEqual(s.wd.GetItem(1, "")["raws"], ["300"])

        self.assertEqual(s.wd.SetField(0, "", "nosuch", ""), {"ret": -2})
        self.assertEqual(s.wd.SetField(4, "", "t_run", ""), {"ret": -34})
        self.assertEqual(s.wd.SetField(-1, "abcdef", "t_run", ""), {"ret": -34})
        stale = clone["ptr"]
        self.assertEqual(s.wd.SetField(-1, stale, "t_del", ""), {"ret": 0})
        self.assertEqual(names(), ["A", "b", "c"])
        self.assertEqual(s.wd.SetField(-1, stale, "f_alias", "z"), {"ret": -34})
        self.assertEqual(s.wd.GetItem(-1, stale), {"ret": -34})

        # A running app is not deleted; t_term stops it once.
        self.assertEqual(s.wd.SetField(1, "", "t_term", ""), {"ret": 0})
        self.assertEqual(s.wd.SetField(1, "", "t_run", ""), {"ret": 0})
        pid = s.running_pid("b")
        self.assertTrue(pid)
        self.assertEqual(s.wd.SetField(1, "", "t_del", ""), {"ret": 0})
        self.assertEqual(names(), ["A", "b", "c"])
        self.assertEqual(s.wd.SetField(1, "", "t_term", ""), {"ret": 0})
        self.assertTrue(wait_for(lambda: s.app("b")["pid"] == 0, 10))
        self.assertEqual(s.app("b")["f_respawn"], 0)
        self.assertIn("ctl_method_SetField: not running", s.log_text())
        self.assertTrue(wait_for(lambda: "\n--script=a\n--alias=A\n--bin-path=/bin/sleep\n--autorun=1\n--raw=300\n"
                                 in read_text(s.conf), 10), read_text(s.conf))


class SupervisionTest(WatchdogCase):
    def test_respawn_brake_and_start_error(self):
        s = self.supervisor(
            "--script=\n--bin-path=/bin/sleep\n--alias=sl\n--raw=300\n--respawn=1\n"
            "--script=\n--bin-path=/bin/false\n--alias=fa\n--respawn=1\n"
            "--script=\n--bin-path=%s/missing/prog\n--alias=mi\n--autorun=1\n" % "/nonexistent").start()
        pid = s.running_pid("sl")
        self.assertTrue(pid)
        os.kill(pid, signal.SIGKILL)
        self.assertTrue(s.running_pid("sl", other_than=pid, timeout=10))
        self.assertEqual(s.app("sl")["err"], "")

        def braked():
            a = s.app("fa")
            return a["f_respawn"] == 0 and a["err"] == "Respawn too fast" and a["pid"] == 0
        self.assertTrue(wait_for(braked, 30), s.app("fa"))
        fa_ptr = s.app("fa")["ptr"]
        starts = lambda: s.log_text().count("starting: type={script}, sys_id={%s}" % fa_ptr)
        self.assertEqual(starts(), 6)

        def start_error():
            a = s.app("mi")
            return a["err"] == "Start error" and a["f_respawn"] == 0 and a["pid"] == 0
        self.assertTrue(wait_for(start_error, 30), s.app("mi"))
        self.assertIn("executable startup failed, check paths", s.log_text())
        self.assertEqual(starts(), 6)

    def test_killed_supervisor_leaves_no_port_and_its_leftovers_go(self):
        s = self.supervisor()
        bin_dir = s.copy_child("VantrelIO")
        report = s.path("io.json")
        s.body = "--io=\n--bin-path=%s\n--alias=io\n--raw=--port=1\n--autorun=1\n--env=WD_REPORT=%s\n" % (
            bin_dir, report)
        s.start()
        child = wait_for(lambda: read_json(report), 30)
        self.assertTrue(child, s.log_text())
        self.addCleanup(kill_quietly, child["pid"])
        old_dirs = s.start_dirs()
        self.assertEqual(len(old_dirs), 1)
        s.svc.kill()
        # The child runs on, but holds nothing of its supervisor: the port
        # refuses at once instead of queueing connections nobody takes.
        os.kill(child["pid"], 0)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", s.port), timeout=5).close()
        # The next supervisor over the same TMPDIR removes what the killed
        # one left (its per-start options files hold option values).
        s2 = self.supervisor(env={"TMPDIR": s.t})
        s2.start()
        self.assertEqual([n for n in os.listdir(s.t) if n in old_dirs], [])
        self.assertEqual(len([n for n in os.listdir(s.t) if n.startswith("watchdog-%d-" % s2.svc.proc.pid)]), 1)

    def test_supervised_library(self):
        s = self.supervisor()
        for d in ("data", "meta", "tmpls"):
            os.makedirs(s.path(d))
        cfg = s.path("lib.conf")
        with open(cfg, "w") as f:
            f.write("--lib-root=%s\n--lib-meta=%s\n--lib-ext=mxf\n--ffprobe=/usr/bin/ffprobe\n"
                    "--ffmpeg=/usr/bin/ffmpeg\n--templates=%s\n" % (s.path("data"), s.path("meta"), s.path("tmpls")))
        lib_port = free_port()
        s.body = ("--lib=%s\n--bin-path=%s\n--alias=lib1\n--raw=--port=%d\n--raw=--log-file-name=%s\n--respawn=1\n"
                  % (cfg, LIB_DIR, lib_port, s.path("lib.log")))
        s.start()

        def lib_state():
            try:
                return proxy(lib_port, timeout=5).VantrelLib.LibState()
            except (OSError, xmlrpc.client.Error):
                return None
        self.assertTrue(wait_for(lib_state, 60), s.log_text())
        pid = s.app("lib1")["pid"]
        os.kill(pid, signal.SIGKILL)
        self.assertTrue(s.running_pid("lib1", other_than=pid, timeout=30))
        self.assertTrue(wait_for(lib_state, 60))
        self.assertEqual(s.app("lib1")["err"], "")

    def test_per_start_file_and_child_start(self):
        s = self.supervisor(env={"VANTREL_ELEMENTS_DEVICE": "7", "WD_NOT_CAPTURED": "1"})
        bin_dir = s.copy_child("VantrelIO")
        s.copy_child("VantrelElementsMixer")
        rep = lambda n: s.path(n + ".json")
        body = [
            "--io=%s\n--bin-path=%s\n--alias=io1\n--raw=--port=8123\n--autorun=1\n--env=WD_REPORT=%s\n--env=#WD_OFF=1\n"
            % (s.path("cfg"), bin_dir, rep("io1")),
            # A node the machine lacks: logged, and the child runs unbound.
            "--io=%s\n--bin-path=%s\n--alias=io2\n--autorun=1\n--numa-bind=0,999\n--env=WD_REPORT=%s\n"
            % (s.path("cfg2"), bin_dir, rep("io2")),
            "--io=\n--bin-path=%s\n--alias=io3\n--raw=--log-file-name=/custom/log\n--autorun=1\n--numa-bind=0\n"
            "--env=WD_REPORT=%s\n"
            % (bin_dir, rep("io3")),
            "--elem_mixer=\n--bin-path=%s\n--raw=--port=0\n--autorun=1\n--env=WD_REPORT=%s\n" % (bin_dir, rep("mx")),
            "--elem_mixer=\n--bin-path=%s\n--alias=mx2\n--raw=--port=36555\n--autorun=1\n--env=WD_REPORT=%s\n"
            % (bin_dir, rep("mx2")),
            "--elem_mixer=\n--bin-path=%s\n--alias=mx3\n--raw=--port=36777\n" % bin_dir,
            "--script=\n--bin-path=%s\n--alias=sc\n--raw=one\n--raw=#two\n--raw=three\n--autorun=1\n--env=WD_REPORT=%s\n"
            % (CHILD, rep("sc")),
        ]
        s.body = "".join(body)
        s.start()
        reports = {}
        for name in ("io1", "io2", "io3", "mx", "mx2", "sc"):
            reports[name] = wait_for(lambda: read_json(rep(name)), 30)
            self.assertTrue(reports[name], name)
        pid = s.svc.proc.pid
        dirs = s.start_dirs()
        self.assertEqual(len(dirs), 1)
        private = s.path(dirs[0])
        self.assertRegex(dirs[0], r"^watchdog-%d-\w{6}$" % pid)

        io1 = reports["io1"]
        first = os.path.join(private, "watchdog-%d-000.conf" % pid)
        self.assertEqual(io1["argv"], ["io1", "--nodemonize", s.path("cfg"), first])
        self.assertEqual(io1["file"], "--port=8123\n--log-file-name=/Vantrel/logs/io1/log\n--settings=/Vantrel/runtime/io1\n")
        self.assertEqual((io1["file_mode"], io1["dir_mode"]), (0o600, 0o700))
        self.assertEqual(io1["env"], ["WD_REPORT=%s" % rep("io1"), "VANTREL_ELEMENTS_DEVICE=7"])
        self.assertEqual(io1["umask"], 0o22)
        self.assertEqual(io1["blocked"], [])
        self.assertTrue(io1["sigpipe_ignored"])
        self.assertEqual(io1["cwd"], "/")
        # Nothing of the supervisor's (its port, pipes, logs) reaches a child.
        self.assertEqual(sorted(io1["fds"]), [0, 1, 2])
        self.assertEqual(io1["sid"], io1["pid"])

        self.assertEqual(reports["io2"]["argv"], ["io2", "--nodemonize", s.path("cfg2")])
        self.assertIn("numa_bind=[0,999] ignored", s.log_text())
        io3 = reports["io3"]
        self.assertEqual(io3["argv"][:2], ["io3", "--nodemonize"])
        self.assertEqual(len(io3["argv"]), 3)
        self.assertEqual(io3["file"], "--log-file-name=/custom/log\n--settings=/Vantrel/runtime/io3\n")
        mx = reports["mx"]
        self.assertEqual(mx["argv"][:2], [os.path.join(bin_dir, "VantrelElementsMixer"), "--nodemonize"])
        self.assertEqual(mx["file"], "--port=0\n")
        self.assertEqual(reports["sc"]["argv"], ["sc", "one", "three"])

        # Only running element programs are listed, under their ports.
        elements = s.wd.GetElements()
        ports = sorted((e["alias"], e["port"], e["id"], e["app_name"]) for e in elements["list"])
        self.assertEqual(ports, [("", 36001, 21, "elem_mixer"), ("mx2", 36555, 21, "elem_mixer")])
        self.assertEqual(elements["version"], "v1.1-188-gcff2e5e")

        self.assertEqual(s.stop(), 0)
        self.assertEqual(s.start_dirs(), [])
        self.assertTrue(s.log_text().rstrip().endswith("Bye!"))

    def test_output_windows_and_session_files(self):
        s = self.supervisor(sessions=True)
        bin_dir = s.copy_child("VantrelIO")
        s.body = "--io=\n--bin-path=%s\n--alias=out\n--autorun=1\n--env=WD_BYTES=100000\n" % bin_dir
        s.start()
        buf = lambda off, file_no=1: s.wd.GetStdXXXBuf(0, "", I8(off), file_no)
        self.assertTrue(wait_for(lambda: buf(0)["tail"] == 100000, 30), buf(0))
        first = buf(0)  # below head: clamped to head
        self.assertEqual(first["head"], 100000 - 32768)
        self.assertEqual(first["ret"], 0)
        self.assertEqual(first["file_no"], 1)
        got = b""
        off = first["head"]
        while True:
            r = buf(off)
            self.assertLessEqual(len(r["buf"].data), 1024)
            if not r["buf"].data:
                break
            got += r["buf"].data
            off = r["off"]
        want = pattern(100000)
        self.assertEqual(got, want[-32768:])
        self.assertEqual(first["buf"].data, want[-32768:-32768 + 1024])

        far = buf(10 ** 9)
        self.assertEqual((far["ret"], far["buf"].data, far["off"], far["tail"]), (0, b"", 100000, 100000))
        text = s.wd.GetStdXXXBuf(0, "", str(10 ** 9), 1)
        self.assertEqual((text["ret"], text["buf"].data, text["off"]), (0, b"", 100000))
        self.assertEqual(buf(0, 2)["tail"], 0)
        self.assertEqual(buf(0, 0)["tail"], 0)
        self.assertEqual(buf(0, 3), {"ret": -22})
        self.assertEqual(s.wd.GetStdXXXBuf(5, "", I8(0), 1), {"ret": -34})
        with self.assertRaises(xmlrpc.client.Fault):
            s.wd.GetStdXXXBuf(0, "", [], 1)

        pid = s.app("out")["pid"]
        sessions = s.log + ".sessions"
        names = [n for n in os.listdir(sessions) if re.fullmatch(r"\d{8}_\d{6}-%d-1" % pid, n)]
        self.assertEqual(len(names), 1, os.listdir(sessions))
        session = os.path.join(sessions, names[0])
        self.assertTrue(wait_for(lambda: os.path.getsize(session) == len(want), 10))
        with open(session, "rb") as f:
            self.assertEqual(f.read(), want)


class PowerTest(WatchdogCase):
    def test_reboot_and_halt_run_the_commands(self):
        log = tempfile.NamedTemporaryFile(prefix="vantrel-wd-power-", delete=False)
        log.close()
        self.addCleanup(os.unlink, log.name)
        s = self.supervisor("--script=\n--bin-path=/bin/sleep\n--alias=x\n",
                            program=WATCHDOG_POWER_STUB, env={"WD_POWER_LOG": log.name}).start()
        self.assertEqual(s.wd.SetField(1, "", "t_reboot", ""), {"ret": 0})
        self.assertEqual(read_text(log.name), "reboot\n")
        self.assertEqual(s.wd.SetField(-1, "ffff", "t_shutdown", ""), {"ret": 0})
        self.assertEqual(read_text(log.name), "reboot\nhalt -f -p\n")
        self.assertIn("ctl_method_SetField: will reboot", s.log_text())
        # An app that the reference names takes the field as unknown.
        self.assertEqual(s.wd.SetField(0, "", "t_reboot", ""), {"ret": -2})

        failing = self.supervisor(program=WATCHDOG_POWER_STUB,
                                  env={"WD_POWER_LOG": log.name, "WD_POWER_EXIT": "1"}).start()
        self.assertEqual(failing.wd.SetField(0, "", "t_reboot", ""), {"ret": -1})
        self.assertEqual(read_text(log.name), "reboot\nhalt -f -p\nreboot\n")


if __name__ == "__main__":
    unittest.main()
