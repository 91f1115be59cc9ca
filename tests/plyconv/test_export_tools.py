"""The export tools as a user runs them: crafted ply files with dated names,
TZ set; every XML output checked with xmllint."""
import os
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

from vantrel_test import binary, run

X_LINE = ("23:30:00:05\tF\t00:00:10:00\t\t00:00:05:00\tK\t/media/news/clip.mxf\tTitle\tLOGO\t\t\t"
          "Reconciliation_Key\\tRK1\t\t\t*\n")
CSV_HEADER = ("StartMode;Date;StartTime;VideoId;FileName;Reconciliation Key;Duration;Format;TcIn;EvsCount;Type_1;"
              "Scenario_1;offset_1;Dura_Sce_1;ExtParams_1;Type_2;Scenario_2;offset_2;Dura_Sce_2;ExtParams_2\r\n")
X_ROW = "Clock;10/03/2024;22:30:00:05;clip;clip.mxf;RK1;00:00:05:00;16:9;00:00:10:00;1;2;LOGO;00:00:00:00;" \
        "00:00:00:00;;2;;;;\r\n"
BRANDING = r'''<Branding
    Name="clip"
    Key="RK1"
    Start="10/03/2024 22:30:00:05"
    Duration="00:00:05:00"
    ScenarTitle="Title"
    Channel="CH1">

    <Clip Name="Clip"
        Media="E:\Medias\Quorvex\OnAir\Channels\RVX101\Medias\Videos\clip.mxf"
        Start="00:00:10:00"
        Stop="00:00:15:00">

        <Visible
            Start="00:00:00:00"
            Stop="00:00:00:00"/>

        <Visible
            Media="clip.mxf"
            Start="00:00:10:00"
            Stop="00:00:15:00"/>
    </Clip>

    <Image
        Scenario="LOGO"
        Name="LOGO_decoupe"
        Media="E:\Medias\Quorvex\OnAir\Channels\RVX101\Medias\Logos\LOGO_decoupe.tga.yuv"
        Start="00:00:10:00"
        Stop="00:00:15:00"/>

</Branding>
'''
K_LINE = ("10:00:00:00\tF\t00:00:04:00\t00:00:07:24\t00:00:04:00\tK\t/media/news/clip.mxf\tNews\t\t\t\t"
          "chyro_event_id\\t42\t\t\t*\n")
ASRUN_BODY = '''<schedule id="42" startmode="FOLLOW" startdate="1714521600" starttime="900000" type="media" timescale="25" >
    <transition duration="0">cut</transition>
    <program><![CDATA[News]]></program>
    <file>
        <name><![CDATA[clip.mxf]]></name>
        <timecode tcin="100" tcout="199" duration="100" />
        <path>/media/news</path>
    </file>
</schedule>
</chyro_asrun>
'''


class ExportCase(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="vantrel-export-")
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def write(self, name, content):
        path = os.path.join(self.dir, name)
        with open(path, "w", newline="", encoding="utf-8") as f:
            f.write(content)
        return path

    def ply_fields(self, name):
        """The tab-separated fields of a one-line playlist the tools wrote."""
        with open(os.path.join(self.dir, name)) as f:
            return f.read().rstrip("\n").split("\t")

    def tool(self, name, *args, tz="CET-1", tc_mode=None):
        env = {k: v for k, v in os.environ.items() if k != "TC_MODE"}
        env["TZ"] = tz
        if tc_mode:
            env["TC_MODE"] = tc_mode
        p = subprocess.run([binary("tools/%s/%s" % (name, name))] + list(args), cwd=self.dir, env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        return p.returncode, p.stdout.decode("utf-8"), p.stderr.decode("utf-8")

    def assertWellFormed(self, text):
        path = self.write("check.xml", text)
        self.assertEqual(subprocess.run(["xmllint", "--noout", path]).returncode, 0, text)

    @staticmethod
    def today(offset_h):
        t = time.gmtime(time.time() + offset_h * 3600)
        return t.tm_year, t.tm_mon, t.tm_mday


class Oxacvs4ply2(ExportCase):
    def test_fixture_x(self):
        self.write("2024-03-10.ply", X_LINE)
        code, out, err = self.tool("oxacvs4ply2", "2024-03-10.ply")
        self.assertEqual(code, 0, err)
        self.assertEqual(out, CSV_HEADER + X_ROW)
        self.assertIn("filename [2024-03-10] parsed as [2024-03-10]\n", err)
        self.write("CHANNEL_20240310_PLAYOUT.ply", X_LINE)
        code, out, err = self.tool("oxacvs4ply2", "CHANNEL_20240310_PLAYOUT.ply", "out.CVS")
        self.assertEqual((code, out), (0, ""), err)
        with open(os.path.join(self.dir, "out.CVS"), newline="") as f:
            self.assertEqual(f.read(), CSV_HEADER + X_ROW)
        self.write("noassets.ply", X_LINE.replace("\tLOGO\t", "\t\t"))
        code, out, err = self.tool("oxacvs4ply2", "noassets.ply")
        self.assertTrue(out.endswith("00:00:10:00;0;2;;;;;2;;;;\r\n"), out)

    def test_names_without_a_date_use_today(self):
        for name in ("playlist.ply", "list_2024.ply", "2024-02-30.ply", "CH_20241399.ply"):
            self.write(name, X_LINE)
            before = self.today(1)
            code, out, err = self.tool("oxacvs4ply2", name)
            after = self.today(1)
            self.assertEqual(code, 0, err)
            stem = name[:-4]
            self.assertTrue(any("filename [%s] was unable to parse (r=0), [%.4d-%.2d-%.2d]\n" % ((stem,) + d) in err
                                for d in (before, after)), err)

    def test_errors(self):
        self.write("empty.ply", "")
        code, out, err = self.tool("oxacvs4ply2", "empty.ply")
        self.assertEqual((code, out), (1, ""))
        self.assertIn("Error! Failed to open file [empty.ply], r=0 {", err)
        code, out, err = self.tool("oxacvs4ply2", "absent.ply")
        self.assertEqual(code, 1)
        self.assertIn("Error! Failed to open file [absent.ply], r=-2 {No such file or directory}", err)
        code, out, err = self.tool("oxacvs4ply2", "a", "b", "c")
        self.assertEqual(code, 1)
        self.assertIn("Error! Not enough arguments.\nUsage:\n\t", err)
        self.assertIn("oxacvs4ply2 <src.ply> [dst.CVS]\n", err)
        self.write("2024-03-10.ply", X_LINE)
        code, out, err = self.tool("oxacvs4ply2", "2024-03-10.ply", "missing/out.CVS")
        self.assertEqual(code, 1)
        self.assertIn("Error! Failed to open file [missing/out.CVS], r=-2 (No such file or directory)", err)

    def test_round_trip_through_the_csv_reader(self):
        for tz in ("CET-1", "UTC0"):
            self.write("2024-03-10.ply", X_LINE)
            code, out, err = self.tool("oxacvs4ply2", "2024-03-10.ply", "x.cvs", tz=tz)
            self.assertEqual(code, 0, err)
            code, out, err = self.tool("oxacvs2ply", "x.cvs", "back.ply", tz=tz)
            self.assertEqual(code, 0, err)
            fields = self.ply_fields("back.ply")
            self.assertEqual(fields[0], "23:30:00:05")
            self.assertEqual(fields[2], "00:00:10:00")
            self.assertEqual(fields[4], "00:00:05:00")
            self.assertEqual(fields[5], "2")
            self.assertEqual(fields[6], "/clip.mxf")
            self.assertEqual(fields[8], "LOGO")
            self.assertEqual(fields[11], "Reconciliation_Key\\tRK1")

    def test_separators_inside_fields_keep_the_columns(self):
        # A ";" in the media name (and the title made of it), the key and the
        # assets: still 20 cells a row, and every field comes back in its own
        # column.
        self.write("2024-03-10.ply", X_LINE.replace("/media/news/clip.mxf", "/media/news/a;b.mxf")
                   .replace("RK1", "R;K").replace("\tLOGO\t", "\tLO;GO\t"))
        code, out, err = self.tool("oxacvs4ply2", "2024-03-10.ply", "x.cvs", tz="UTC0")
        self.assertEqual(code, 0, err)
        with open(os.path.join(self.dir, "x.cvs"), newline="") as f:
            rows = f.read().split("\r\n")
        self.assertEqual(rows[2:], [""])
        self.assertEqual(rows[1].count(";"), 19, rows[1])
        self.assertEqual(rows[1].split(";")[3:6], ["a,b", "a,b.mxf", "R,K"])
        code, out, err = self.tool("oxacvs2ply", "x.cvs", "back.ply", tz="UTC0")
        self.assertEqual(code, 0, err)
        fields = self.ply_fields("back.ply")
        self.assertEqual(fields[0], "23:30:00:05")
        self.assertEqual(fields[2], "00:00:10:00")
        self.assertEqual(fields[4], "00:00:05:00")
        self.assertEqual(fields[5], "2")
        self.assertEqual(fields[6], "/a,b.mxf")
        self.assertEqual(fields[7], "a,b")
        self.assertEqual(fields[8], "LO,GO")
        self.assertEqual(fields[11], "Reconciliation_Key\\tR,K")


class Oxacvs4ply(ExportCase):
    def test_fixture_x(self):
        self.write("2024-03-10.ply", X_LINE)
        code, out, err = self.tool("oxacvs4ply", "CH1", "2024-03-10.ply")
        self.assertEqual(code, 0, err)
        self.assertEqual(out, BRANDING)
        self.assertWellFormed(out)
        code, out, err = self.tool("oxacvs4ply", "CH1", "2024-03-10.ply", "out.xml")
        with open(os.path.join(self.dir, "out.xml")) as f:
            self.assertEqual(f.read(), BRANDING)
        # A mark out is used as it stands; no assets, no image.
        self.write("2024-03-10.ply", X_LINE.replace("\t\t00:00:05:00\tK", "\t00:00:12:00\t00:00:05:00\tK")
                   .replace("\tLOGO\t", "\t\t"))
        code, out, err = self.tool("oxacvs4ply", "CH1", "2024-03-10.ply")
        self.assertIn('            Stop="00:00:12:00"/>\n    </Clip>\n\n</Branding>\n', out)
        self.assertNotIn("<Image", out)

    def test_errors_and_escaping(self):
        self.write("empty.ply", "")
        code, out, err = self.tool("oxacvs4ply", "CH1", "empty.ply")
        self.assertEqual((code, out), (1, ""))
        self.assertIn("Error! Failed to open file [empty.ply], r=0 {", err)
        code, out, err = self.tool("oxacvs4ply", "CH1")
        self.assertEqual(code, 1)
        self.assertIn("oxacvs4ply <channel> <src.ply> [dst.xml]\n", err)
        self.write("2024-03-10.ply", X_LINE.replace("\tTitle\t", '\tA & B "C" ]]>\t'))
        code, out, err = self.tool("oxacvs4ply", "C<1>", "2024-03-10.ply", "missing/out.xml")
        self.assertEqual(code, 1)
        self.assertIn("Error! Failed to open file [missing/out.xml]\n", err)
        code, out, err = self.tool("oxacvs4ply", "C<1>", "2024-03-10.ply")
        self.assertEqual(code, 0, err)
        self.assertWellFormed(out)
        root = ET.fromstring(out)
        self.assertEqual(root.get("ScenarTitle"), 'A & B "C" ]]>')
        self.assertEqual(root.get("Channel"), "C<1>")

    def test_non_characters_and_a_mark_in_past_the_int_range(self):
        # U+FFFE and U+FFFF are valid UTF-8 but no XML characters: a blank,
        # as a control character. A mark in of more than 2^31 frames with
        # no mark out gives the stop clamped at the int range's end.
        self.write("2024-03-10.ply", X_LINE.replace("\tTitle\t", "\tA\uffffB\ufffe\t")
                   .replace("clip.mxf", "c\ufffep.mxf").replace("RK1", "K\uffff")
                   .replace("\t00:00:10:00\t", "\t99999:00:00:00\t"))
        code, out, err = self.tool("oxacvs4ply", "C\ufffe1", "2024-03-10.ply")
        self.assertEqual(code, 0, err)
        self.assertWellFormed(out)
        root = ET.fromstring(out)
        self.assertEqual(root.get("ScenarTitle"), "A B ")
        self.assertEqual(root.get("Name"), "c p")
        self.assertEqual(root.get("Key"), "K ")
        self.assertEqual(root.get("Channel"), "C 1")
        self.assertEqual(root.find("Clip").get("Start"), "99999:00:00:00")
        self.assertEqual(root.find("Clip").get("Stop"), "11930:27:52:47")


class ChyroplyOut(ExportCase):
    def test_fixture(self):
        self.write("2024-05-01.ply", K_LINE)
        code, out, err = self.tool("chyroply_out", "2024-05-01.ply", tz="UTC0")
        self.assertEqual(code, 0, err)
        self.assertIn("r=-2, timescale=[25]\n", err)
        lines = out.splitlines(keepends=True)
        self.assertEqual(lines[0], '<?xml version="1.0" encoding="UTF-8"?>\n')
        self.assertTrue(lines[1].startswith('<chyro_asrun version="1.9" xmlns="'), lines[1])
        self.assertTrue(lines[2].startswith('      xsi:schemaLocation="'), lines[2])
        self.assertTrue(lines[2].endswith('/chyro.xsd" name="2024-05-01.ply">\n'), lines[2])
        self.assertEqual("".join(lines[3:]), ASRUN_BODY)
        self.assertWellFormed(out)

        code, out, err = self.tool("chyroply_out", "2024-05-01.ply", tz="UTC0", tc_mode="50")
        self.assertIn("r=0, timescale=[50]\n", err)
        self.assertIn('starttime="1800000" type="media" timescale="50" >', out)
        # Local midnight of the name's date.
        code, out, err = self.tool("chyroply_out", "2024-05-01.ply", "out.xml", tz="CET-1")
        with open(os.path.join(self.dir, "out.xml")) as f:
            self.assertIn('startdate="1714518000"', f.read())

    def test_media_without_folder_and_escaping(self):
        self.write("2024-05-01.ply", K_LINE.replace("/media/news/clip.mxf", "/clip.mxf")
                   .replace("\tNews\t", '\tA & B "C" ]]>\t'))
        code, out, err = self.tool("chyroply_out", "2024-05-01.ply", tz="UTC0")
        self.assertEqual(code, 0, err)
        self.assertNotIn("<path>", out)
        self.assertWellFormed(out)
        ns = {"c": out.split('xmlns="')[1].split('"')[0]}
        root = ET.fromstring(out.encode("utf-8"))
        self.assertEqual(root.find("c:schedule/c:program", ns).text, 'A & B "C" ]]>')
        self.assertEqual(root.find("c:schedule/c:file/c:name", ns).text, "clip.mxf")

    def test_non_characters_become_blanks(self):
        self.write("2024-05-01.ply", K_LINE.replace("/media/news/clip.mxf", "/media/n\ufffes/c\uffff.mxf")
                   .replace("\tNews\t", "\tN\ufffew\uffffs\t"))
        code, out, err = self.tool("chyroply_out", "2024-05-01.ply", tz="UTC0")
        self.assertEqual(code, 0, err)
        self.assertWellFormed(out)
        ns = {"c": out.split('xmlns="')[1].split('"')[0]}
        root = ET.fromstring(out.encode("utf-8"))
        self.assertEqual(root.find("c:schedule/c:program", ns).text, "N w s")
        self.assertEqual(root.find("c:schedule/c:file/c:name", ns).text, "c .mxf")
        self.assertEqual(root.find("c:schedule/c:file/c:path", ns).text, "/media/n s")

    def test_errors(self):
        self.write("empty.ply", "")
        code, out, err = self.tool("chyroply_out", "empty.ply", tz="UTC0")
        self.assertEqual((code, out), (1, ""))
        self.assertIn("Error! Failed to open file [empty.ply], r=0 {", err)
        code, out, err = self.tool("chyroply_out", tz="UTC0")
        self.assertEqual(code, 1)
        self.assertIn("chyroply_out <src.ply> [dst.xml]\n", err)
        self.write("playlist.ply", K_LINE)
        code, out, err = self.tool("chyroply_out", "playlist.ply", tz="UTC0")
        self.assertEqual(code, 0, err)
        self.assertIn("filename [playlist] was unable to parse (r=0), [", err)


if __name__ == "__main__":
    unittest.main()
