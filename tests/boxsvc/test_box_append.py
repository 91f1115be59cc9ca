"""The append watch folder: playlists moved in (IN_MOVED_TO) or written in
place (IN_CLOSE_WRITE) open an empty bus or append to a bus with events;
names the filter refuses stay where they are, unread; files already there
at start are handled."""
import os
import shutil
import tempfile
import time
import unittest

from box_rig import count_of, line, start_box, titles, wait_count, write_ply
from vantrel_test import wait_for


class AppendFolder(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="vantrel-boxappend-")
        self.addCleanup(self._tmp.cleanup)
        self.tmp = self._tmp.name
        for d in ("d", "in", "stage", "svc"):
            os.makedirs(os.path.join(self.tmp, d))
        self.folder = os.path.join(self.tmp, "in")

    def start(self, *filters):
        self.svc = start_box(self, ["--add-bus", "--path=%s/d" % self.tmp, "--current=current.ply",
                                    "--auto-append=%s" % self.folder] + list(filters),
                             tmpdir=os.path.join(self.tmp, "svc"))
        return self.svc.box()

    def drop(self, name, n, tag=None):
        """Moves a playlist of n events into the folder (renamed in)."""
        staged = os.path.join(self.tmp, "stage", name)
        write_ply(staged, [line("%s event %d" % (tag or name, i)) for i in range(n)])
        os.rename(staged, os.path.join(self.folder, name))

    def gone(self, name):
        return wait_for(lambda: not os.path.exists(os.path.join(self.folder, name)), 20)

    def test_open_then_append_and_refused_names(self):
        self.drop("x.txt", 2)
        self.drop("early.ply", 1)  # there before the start
        box = self.start()
        self.assertTrue(self.gone("early.ply"))
        self.assertTrue(wait_count(box, 1))
        self.assertTrue(self.svc.wait_log("bus_append_file_allowed[0] append [x.txt] does not match proposed filter"))
        self.assertTrue(os.path.exists(os.path.join(self.folder, "x.txt")))
        box.ClosePlaylist(0)

        self.drop("news.ply", 3)
        self.assertTrue(self.gone("news.ply"))
        r = box.GetState(0)["state"]
        self.assertEqual((3, 0), (r["count"], r["f_running"]))  # opened, not run
        self.assertTrue(self.svc.wait_log("bus_append_file[0] will try OPEN [news.ply]"))

        # Written in place: the close after writing counts.
        write_ply(os.path.join(self.folder, "more.ply"), [line("more event %d" % i) for i in range(2)])
        self.assertTrue(self.gone("more.ply"))
        self.assertTrue(wait_count(box, 5))
        self.assertEqual(["news.ply event 0", "news.ply event 1", "news.ply event 2", "more event 0", "more event 1"],
                         titles(box))
        self.assertTrue(self.svc.wait_log("bus_append_file[0] done (r=3) APPEND [more.ply]"))
        self.assertTrue(os.path.exists(os.path.join(self.folder, "x.txt")))
        self.assertEqual(5, count_of(box))

    def test_keyword_and_today_filters(self):
        box = self.start("--auto-append-filter-keyword=CH1", "--auto-append-filter-today")
        today = time.localtime()
        long_form, short_form = time.strftime("%Y-%m-%d", today), time.strftime("%d%m%y", today)
        other = time.strftime("%Y-%m-%d", time.localtime(time.time() - 5 * 86400))
        refused = ["CH1_%s.ply" % other, "CH2_%s.ply" % long_form, "CH1.ply", "CH1_%s.ply.txt" % long_form]
        for name in refused:
            self.drop(name, 1)
        self.drop("CH1_%s.ply" % long_form, 2)
        self.assertTrue(wait_count(box, 2))
        self.drop("x%sCH1.ply" % short_form, 1)
        self.assertTrue(wait_count(box, 3))
        for name in refused:
            self.assertTrue(self.svc.wait_log("append [%s] does not match proposed filter" % name))
            self.assertTrue(os.path.exists(os.path.join(self.folder, name)), name)
        self.assertEqual(3, count_of(box))

    def test_folder_that_cannot_be_read_ends_only_its_thread(self):
        shutil.rmtree(self.folder)
        box = self.start()
        self.assertTrue(self.svc.wait_log("bus_append_proc: opendir() failed"))
        self.assertTrue(self.svc.wait_log("bus_append_proc[0] finished"))
        self.assertEqual(0, box.GetState(0)["result"])


if __name__ == "__main__":
    unittest.main()
