"""scripts/run.sh as an operator or a process manager runs it: the station
comes up, its playlist loader leaves no zombie under the supervisor, no
program holds the supervisor's listening socket, and a stop signal sent to
the script's own pid (SIGTERM, SIGHUP, SIGINT) stops every process of the
station in order; the next run starts again."""
import os
import signal
import subprocess
import tempfile
import unittest

from vantrel_test import BUILD_DIR, wait_for

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
RUN_SH = os.path.join(ROOT, "scripts", "run.sh")
SUPERVISOR_PORT = 9000
LOADED = 'station: playlist "demo" loaded on bus 0'


def proc_stat(pid):
    """(state, ppid) of a process, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return fields[0], int(fields[1])
    except (OSError, IndexError, ValueError):
        return None


def children(pid):
    out = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            st = proc_stat(int(name))
            if st and st[1] == pid:
                out.append(int(name))
    return out


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        for c in children(todo.pop()):
            out.append(c)
            todo.append(c)
    return out


def listening_inode(pid, port):
    """The inode of the socket listening on the port, as the process's own
    network namespace lists it."""
    for table in ("/proc/%d/net/tcp" % pid, "/proc/%d/net/tcp6" % pid):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    cols = line.split()
                    if int(cols[1].rsplit(":", 1)[1], 16) == port and cols[3] == "0A":
                        return cols[9]
        except OSError:
            pass
    return None


def socket_inodes(pid):
    out = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                out.add(target[8:-1])
    except OSError:
        pass
    return out


class StationScript(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="vantrel-station-")
        cls.dir = cls._tmp.name

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def run_station(self, sig):
        err_path = os.path.join(self.dir, "run-%d.err" % sig)
        out_path = os.path.join(self.dir, "run-%d.out" % sig)
        with open(err_path, "wb") as err, open(out_path, "wb") as out:
            proc = subprocess.Popen(["bash", RUN_SH, "--dir", self.dir], stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=err, env=dict(os.environ, VANTREL_BUILD_DIR=BUILD_DIR))
        seen = set()

        def text(path):
            with open(path, "rb") as f:
                return f.read().decode("utf-8", "replace")

        def tree():
            pids = descendants(proc.pid)
            seen.update(pids)
            return pids

        try:
            loaded = wait_for(lambda: LOADED in text(err_path) or proc.poll() is not None, 240, 0.2)
            self.assertTrue(loaded and proc.poll() is None, text(out_path) + text(err_path))
            supervisor = wait_for(lambda: [p for p in children(proc.pid)
                                           if os.path.basename(os.readlink("/proc/%d/exe" % p)) == "VantrelWatchdog"],
                                  30, 0.1)
            self.assertTrue(supervisor, text(out_path))
            supervisor = supervisor[0]
            # The loader is done once it said so: nothing of it stays in the
            # station's tree, as a zombie or otherwise.
            def no_zombie():
                return all(proc_stat(p) and proc_stat(p)[0] != "Z" for p in tree())
            self.assertTrue(wait_for(no_zombie, 30, 0.1),
                            [(p, proc_stat(p)) for p in tree()])
            programs = wait_for(lambda: len(children(supervisor)) >= 3 and children(supervisor), 30, 0.1)
            self.assertTrue(programs, tree())
            # No program holds the supervisor's listening socket.
            inode = listening_inode(supervisor, SUPERVISOR_PORT)
            self.assertTrue(inode)
            self.assertIn(inode, socket_inodes(supervisor))
            for p in programs:
                self.assertNotIn(inode, socket_inodes(p), "pid %d holds the supervisor's port" % p)
            tree()
            proc.send_signal(sig)
            try:
                rc = proc.wait(25)
            except subprocess.TimeoutExpired:
                rc = None
            self.assertIsNotNone(rc, "run.sh outlived signal %d by 25 s" % sig)
            left = wait_for(lambda: not [p for p in seen if proc_stat(p) and proc_stat(p)[0] != "Z"], 10, 0.1)
            self.assertTrue(left, [(p, proc_stat(p)) for p in seen if proc_stat(p)])
            self.assertIn("Stopped (status 0)", text(out_path))
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            for p in seen:
                try:
                    os.kill(p, signal.SIGKILL)
                except OSError:
                    pass

    def test_stop_signals_to_the_script_stop_the_station(self):
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal=sig):
                self.run_station(sig)


if __name__ == "__main__":
    unittest.main()
