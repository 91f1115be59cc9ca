"""The import tools as a user runs them: built binaries in a fresh directory,
TZ set, TC_MODE unset; stdout and output files compared byte for byte."""
import os
import subprocess
import tempfile
import unittest

from vantrel_test import binary, run
from plyconv_fixtures import (B_LINE, BXF_B, C_LINE, CATEGORY2TYPE, CSV_C, E_LINE, E_PROGRAM, EPG_E, K_TOOL_LINE,
                              L_FIELDS, L_LINE, LAYERS_MAP, TYPES_MAP, at_columns, bxf_content, bxf_document,
                              bxf_event, bxf_event_data, chyro_k, epg, landscape_l)


class ToolCase(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="vantrel-plyconv-")
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, content):
        with open(self.path(name), "wb") as f:
            f.write(content.encode("utf-8") if isinstance(content, str) else content)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read().decode("utf-8")

    def tool(self, name, *args, tz="UTC0"):
        env = {k: v for k, v in os.environ.items() if k != "TC_MODE"}
        env["TZ"] = tz
        return run([binary("tools/%s/%s" % (name, name))] + list(args), cwd=self.dir, env=env)

    def assertUsage(self, result, usage):
        code, out, err = result
        self.assertEqual(code, 1)
        self.assertEqual(out, "")
        self.assertIn("Error! Not enough arguments.\nUsage:\n\t", err)
        self.assertIn(usage + "\n", err)


class ChyroplyIn(ToolCase):
    def test_usage(self):
        self.assertUsage(self.tool("chyroply_in", "a", "b", "c"), "chyroply_in <src.xml> [dst.ply]")
        self.assertUsage(self.tool("chyroply_in"), "chyroply_in <src.xml> [dst.ply]")

    def test_fixture_k_to_stdout_and_file(self):
        self.write("category2type.txt", CATEGORY2TYPE)
        self.write("pl.xml", chyro_k())
        code, out, err = self.tool("chyroply_in", "pl.xml")
        self.assertEqual(code, 0, err)
        self.assertEqual(out, K_TOOL_LINE + "\n")
        self.assertIn("cb_startdate: date=20240501_000000\n", err)
        self.assertIn("\tprogram: [News]\n", err)  # the reader's details
        code, out, err = self.tool("chyroply_in", "pl.xml", "out.ply")
        self.assertEqual(code, 0, err)
        self.assertEqual(out, "")
        self.assertEqual(self.read("out.ply"), K_TOOL_LINE + "\n")
        # The start date is the local time of the tool's zone.
        code, out, err = self.tool("chyroply_in", "pl.xml", tz="CET-1")
        self.assertIn("cb_startdate: date=20240501_010000\n", err)

    def test_wrong_version_fails(self):
        self.write("pl.xml", chyro_k("1.8"))
        code, out, err = self.tool("chyroply_in", "pl.xml")
        self.assertEqual((code, out), (1, ""))
        self.assertIn("attr_version=[1.8]", err)
        self.assertNotIn("cb_startdate", err)

    def test_output_that_cannot_be_written(self):
        self.write("pl.xml", chyro_k())
        code, out, err = self.tool("chyroply_in", "pl.xml", "/dev/full")
        self.assertEqual(code, 1)
        self.assertIn("Error! Failed to write file [/dev/full]", err)


class ScxplyIn(ToolCase):
    USAGE = "scxply_in <src.scx> <dst.ply> <map-types.txt> <map-layers.txt>"

    def setUp(self):
        super().setUp()
        self.write("types.txt", TYPES_MAP)
        self.write("layers.txt", LAYERS_MAP)

    def convert(self, content, out="day.ply"):
        self.write("day.scx", content)
        return self.tool("scxply_in", "day.scx", out, "types.txt", "layers.txt")

    def test_usage_and_open_errors(self):
        self.assertUsage(self.tool("scxply_in", "a", "b", "c", "d", "e"), self.USAGE)
        self.assertUsage(self.tool("scxply_in", "a", "b", "c"), self.USAGE)
        code, out, err = self.convert(landscape_l(), out=self.path("missing/day.ply"))
        self.assertEqual(code, 1)
        self.assertIn("Error! Failed to open file [%s]\n" % self.path("missing/day.ply"), err)
        code, out, err = self.tool("scxply_in", "absent.scx", "day.ply", "types.txt", "layers.txt")
        self.assertEqual(code, 1)
        self.assertIn("absent.scx", err)

    def test_fixture_l_keeps_its_start_mode(self):
        code, out, err = self.convert(landscape_l())
        self.assertEqual(code, 0, err)
        self.assertEqual(self.read("day.ply"), L_LINE + "\n")
        code, out, err = self.convert(landscape_l(start_mode=" "))
        self.assertEqual(code, 0, err)
        self.assertEqual(self.read("day.ply").split("\t")[1], " ")

    def test_empty_source_gives_empty_output(self):
        code, out, err = self.convert("")
        self.assertEqual((code, out), (0, ""))
        self.assertEqual(self.read("day.ply"), "")


class Oxacvs2ply(ToolCase):
    def test_fixture_c(self):
        self.assertUsage(self.tool("oxacvs2ply", "in.cvs"), "oxacvs2ply <src.cvs> <dst.ply>")
        self.write("in.cvs", CSV_C)
        code, out, err = self.tool("oxacvs2ply", "in.cvs", "out.ply", tz="CET-1")
        self.assertEqual(code, 0, err)
        self.assertEqual(self.read("out.ply"), C_LINE + "\n")
        self.assertIn("cvs file [in.cvs] has 2 rows", err)

    def test_empty_and_missing_sources(self):
        self.write("in.cvs", "")
        code, out, err = self.tool("oxacvs2ply", "in.cvs", "out.ply")
        self.assertEqual(code, 0, err)
        self.assertEqual(self.read("out.ply"), "")
        code, out, err = self.tool("oxacvs2ply", "absent.cvs", "out.ply")
        self.assertEqual(code, 1)
        self.assertIn("failed to load file [absent.cvs], r=-2", err)


class TarvixEpgplyIn(ToolCase):
    def test_fixture_e(self):
        self.write("epg.xml", EPG_E)
        code, out, err = self.tool("tarvix_epgply_in", "epg.xml")
        self.assertEqual(code, 0, err)
        self.assertEqual(out, E_LINE + "\n")
        self.assertIn("cb_startdate: date=20240501_000000\n", err)
        code, out, err = self.tool("tarvix_epgply_in", "epg.xml", "out.ply", tz="CET-1")
        self.assertEqual(code, 0, err)
        self.assertEqual(self.read("out.ply"), E_LINE + "\n")
        self.assertIn("cb_startdate: date=20240501_000000\n", err)

    def test_program_before_any_day(self):
        self.write("epg.xml", epg("<BROADCAST_DAY>" + E_PROGRAM + "<TX_DAY>2024-05-01</TX_DAY></BROADCAST_DAY>"))
        code, out, err = self.tool("tarvix_epgply_in", "epg.xml")
        self.assertEqual(code, 0, err)
        self.assertIn("TX_DAY\\tDIMANCHE 0 JANVIER\\n", out)
        self.assertEqual(err.count("cb_startdate"), 1)

    def test_failures(self):
        self.write("guide.xml", "<GUIDE/>")
        code, out, err = self.tool("tarvix_epgply_in", "guide.xml")
        self.assertEqual((code, out), (1, ""))
        self.assertIn("tarvix_epg_parse failed with r=-2\n", err)
        for day in ("2024-13-01", "2024-02-30", "0-1-1", "May 1"):
            self.write("epg.xml", epg("<BROADCAST_DAY><TX_DAY>%s</TX_DAY>%s</BROADCAST_DAY>" % (day, E_PROGRAM)))
            code, out, err = self.tool("tarvix_epgply_in", "epg.xml")
            self.assertEqual((code, out), (1, ""), day)
            self.assertIn("tarvix_epg_parse failed with r=-22\n", err)

    def test_external_entity_gives_nothing(self):
        marker = self.write("marker.txt", "MARKER-TEXT-77")
        self.write("epg.xml", '<!DOCTYPE EPG [ <!ENTITY m SYSTEM "%s"> ]>' % marker +
                   epg("<BROADCAST_DAY><TX_DAY>2024-05-01</TX_DAY><PROGRAM><START_TIME>20:45</START_TIME>"
                       "<TITRE>&m;</TITRE></PROGRAM></BROADCAST_DAY>"))
        code, out, err = self.tool("tarvix_epgply_in", "epg.xml")
        self.assertEqual(code, 0, err)
        self.assertNotIn("MARKER", out)
        self.assertEqual(out.split("\t")[7], "")


class BxfplyIn(ToolCase):
    def test_compact_document_b(self):
        self.write("b.xml", BXF_B)
        code, out, err = self.tool("bxfply_in", "b.xml")
        self.assertEqual(code, 0, err)
        self.assertEqual(out, B_LINE + "\n")
        self.assertIn("cb_startdate: date=2024-05-01\n", err)
        self.assertIn("bxf_parse returned 0\n", err)
        self.assertIn("bxf:bxf_parse_ScheduledEvent:", err)
        self.assertIn("Content/ContentId/HouseNumber=[HN001]\n", err)

    def test_pretty_printed_document_is_refused(self):
        self.write("b.xml", BXF_B)
        pretty = subprocess.run(["xmllint", "--format", self.path("b.xml")], capture_output=True, check=True).stdout
        self.write("pretty.xml", pretty)
        code, out, err = self.tool("bxfply_in", "pretty.xml")
        self.assertEqual((code, out), (1, ""))
        self.assertIn("bxf_parse returned -2\n", err)

    def test_scheduled_events_table(self):
        doc = bxf_document(
            # a ContentId that does not begin with HouseNumber: dropped
            bxf_event(bxf_content(content_id="<Other>x</Other>"), bxf_event_data("Dropped")),
            # only secondary event data: delivered with empty fields
            bxf_event(bxf_content(), bxf_event_data("Secondary", event_type="Secondary", date="2024-05-02")),
            # two primary event data: the later values win
            bxf_event(bxf_content(), bxf_event_data("First", duration="00:01:00:00", start="07:00:00:00"),
                      bxf_event_data("Second", duration="00:02:00:00", start="07:01:00:00", end_mode="Duration")),
            bxf_event(bxf_content(), bxf_event_data("Followed", start_mode="Follow", duration="00:10:00:00",
                                                    start="08:00:00:00")),
            # no SmpteDuration: dropped
            bxf_event(bxf_content(), bxf_event_data("NoLength", smpte_duration=False)))
        self.write("s.xml", doc)
        code, out, err = self.tool("bxfply_in", "s.xml", "out.ply")
        self.assertEqual(code, 0, err)
        self.assertEqual(self.read("out.ply"),
                         "\t \t\t\t\t \t\t\t\t\t\t\t\t\t\n"
                         "07:01:00:00\tF\t\t\t00:02:00:00\t \t\tSecond\t\t\t\t\t\t\t\n"
                         "08:00:00:00\t \t\t\t00:10:00:00\t \t\tFollowed\t\t\t\t\t\t\t\n")
        self.assertIn("HouseNumber_node->name==[Other]\n", err)
        self.assertIn("<SmpteDuration> not found\n", err)
        # The date is reported until the first event is delivered.
        self.assertEqual(err.count("cb_startdate"), 1)
        self.assertIn("cb_startdate: date=2024-05-02\n", err)

    def test_unreadable_document(self):
        self.write("bad.xml", "<BxfMessage>")
        code, out, err = self.tool("bxfply_in", "bad.xml")
        self.assertEqual((code, out), (1, ""))
        self.assertIn("bxf_parse returned -22\n", err)


if __name__ == "__main__":
    unittest.main()
