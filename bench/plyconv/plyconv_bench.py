#!/usr/bin/env python3
"""Hand-run benchmark of the playlist converters (build them in Release,
e.g. scripts/setup.sh --bench):

    plyconv_bench.py [build dir, default build-bench] [work dir]

Each figure is a ratio from one run, best of three timings per command:
1. Readers: scxply_in, oxacvs2ply and the second CSV form (oxacvs2_read)
   on 100,000 generated rows against a mawk program printing the same
   fields, and 100,000 against 10,000 rows.
2. XML readers: chyroply_in on 10,000 schedules (file, timecode, DTMF, one
   graphics event), bxfply_in on a compact BXF month of 10,000 scheduled
   events and tarvix_epgply_in on 10,000 programmes, each against
   `xmllint --noout` of the same file; peak RSS beside.
3. Export tools on a 100,000-line as-run log against an awk script printing
   the same columns in the tool's own layout, and 100,000 against 10,000
   lines.
4. Hostile inputs: a CSV row of 16 Mi separators (both forms; peak RSS
   against the file's size), 20,000 Chyro metadata children and a 130 KB
   Chyro file naming a 100 KB entity 10,000 times (refused), each against
   `xmllint --noout`."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-bench")
WORK = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="plyconv-bench-")
ENV = dict(os.environ, TZ="UTC0")
ENV.pop("TC_MODE", None)


def tool(name):
    for rel in ("tools/%s/%s" % (name, name), "bench/plyconv/%s" % name):
        path = os.path.join(BUILD, rel)
        if os.path.exists(path):
            return path
    sys.exit("missing %s in %s" % (name, BUILD))


def timed(cmd, stdout=subprocess.DEVNULL, codes=(0,)):
    """Best wall time of three runs, and the peak RSS (KiB) of the child;
    an exit code outside codes ends the benchmark."""
    best, rss = None, 0
    for _ in range(3):
        with open(os.devnull, "w") as null:
            out = open(stdout, "w") if isinstance(stdout, str) else null
            t0 = time.perf_counter()
            p = subprocess.Popen(cmd, cwd=WORK, env=ENV, stdout=out, stderr=null)
            _, status, usage = os.wait4(p.pid, 0)
            dt = time.perf_counter() - t0
            p.returncode = os.waitstatus_to_exitcode(status)
            if out is not null:
                out.close()
        if p.returncode not in codes:
            sys.exit("%s exited %d" % (cmd, p.returncode))
        best = dt if best is None else min(best, dt)
        rss = max(rss, usage.ru_maxrss)
    return best, rss


def path(name):
    return os.path.join(WORK, name)


def write(name, lines):
    with open(path(name), "w", newline="") as f:
        f.writelines(lines)
    return path(name)


def report(what, ours, peer, peer_name, limit):
    ratio = ours[0] / peer[0]
    print("%-44s %8.3f s  %-14s %8.3f s  ratio %5.2f (limit %g)  peak RSS %d KiB"
          % (what, ours[0], peer_name, peer[0], ratio, limit, ours[1]))


def scaling(what, small, large):
    print("%-44s 10k %8.3f s  100k %8.3f s  ratio %5.2f (limit 12)" % (what, small[0], large[0], large[0] / small[0]))


# 1. Line readers -----------------------------------------------------------

def landscape_line(i):
    line = [" "] * 279
    def put(col, text):
        line[col:col + len(text)] = list(text)
    h, m, s, f = (i // 90000) % 24, (i // 1500) % 60, (i // 25) % 60, i % 25
    put(1, "%02d%02d%02d%02d" % (h, m, s, f))
    put(16, "F")
    put(33, ("Title %d & more" % i)[:20])
    put(55, "K")
    put(81, "00001000")
    put(110, "CLIP%06d" % i)
    put(158, "%03d%02d%02d" % (i % 999, i % 60, i % 25))
    put(169, "SID%d" % i)
    put(243, "-2--------------")
    return "".join(line) + "\n"


LANDSCAPE_AWK = r'''
length($0) >= 273 && length($0) <= 289 {
  st = substr($0, 2, 8); mode = substr($0, 17, 1); title = substr($0, 34, 20); type = substr($0, 56, 1)
  mi = substr($0, 82, 8); clip = substr($0, 111, 24); dur = substr($0, 159, 7); sid = substr($0, 170, 20)
  lay = substr($0, 244, 16)
  sub(/ +$/, "", title); sub(/ +$/, "", clip); sub(/ +$/, "", sid); gsub(/[&<>"]/, "_", title)
  mins = substr(dur, 1, 3) + 0
  assets = ""
  for (i = 1; i <= 16; i++) { c = substr(lay, i, 1); if (c == "-") c = substr(def, i, 1); if (c != "0" && c != " " && (i, c) in tmpl) assets = assets (assets == "" ? "" : "+") tmpl[i, c] }
  printf "%s:%s:%s:%s\t%s\t%s:%s:%s:%s\t\t%02d:%02d:%s:%s\t%s\t%s/%s#\t%s\t%s\t\t%s\t\t\t\t*\n", \
    substr(st,1,2), substr(st,3,2), substr(st,5,2), substr(st,7,2), mode, substr(mi,1,2), substr(mi,3,2), \
    substr(mi,5,2), substr(mi,7,2), int(mins / 60), mins % 60, substr(dur,4,2), substr(dur,6,2), type, folder, \
    clip, title, assets, sid
}
BEGIN { def = "1000000000000000"; folder = "/commercials"; tmpl[1, "1"] = "LOGO"; tmpl[2, "2"] = "TICKER" }
'''

CSV1_HEADER = ("StartMode;Date;StartTime;VideoId;FileName;Reconciliation Key;Duration;Format;TcIn;EvsCount;Type_1;"
               "Scenario_1;offset_1;Dura_Sce_1;ExtParams_1;Type_2;Scenario_2;offset_2;Dura_Sce_2;ExtParams_2\r\n")


def csv1_row(i):
    return ("Clock;%02d/%02d/2024;%02d:%02d:%02d:%02d;VID%06d;vid%06d.mxf;RK-%d;00:00:30:00;16:9;00:00:00:00;1;B;"
            "LOGO;00:00:00:00;00:00:00:00;;2;;;;\r\n" % (1 + i % 28, 1 + i % 12, (i // 3600) % 24, (i // 60) % 60,
                                                       i % 60, i % 50, i, i, i))


CSV1_AWK = r'''
BEGIN { FS = ";" }
{ sub(/\r$/, "") }
NR > 1 && NF >= 20 {
  split($2, d, "/"); split($3, t, ":")
  mode = tolower($1) == "clock" ? "F" : (tolower($1) == "manual" ? "M" : " ")
  printf "%02d:%02d:%02d:%02d\t%s\t%s\t\t%s\t%s\t/%s\t%s\t%s\t\t\tReconciliation_Key\\t%s\t\t\t*\n", \
    t[1], t[2], t[3], t[4], mode, $9, $7, substr($11, 1, 1), $5, $4, $12, $6
}
'''

CSV2_NAMES = ["Index", "Chrono", "Heure d\u00e9but", "Heure fin", "Type oeuvre", "N\u00b0 support", "Titre oeuvre",
              "Titre segment", "N\u00b0 programme", "N\u00b0 Episode", "TC IN", "TC OUT", "Diffusion Id",
              "N\u00b0 ordre", "Dur\u00e9e", "N\u00b0 Segment", "Placement"]


def csv2_row(i):
    cells = [str(i), "Start ByClock", "%02d:%02d:%02d:00" % ((i // 3600) % 24, (i // 60) % 60, i % 60),
             "", "MAG", "S%06d" % i, "Oeuvre %d" % i, "Segment %d" % i, "P%d" % i, "E%d" % (i % 10),
             "00:00:01:00", "", "D%d" % i, str(i), "00:00:30:00", str(i % 5), "A"]
    return "\t".join(cells) + "\r\n"


CSV2_AWK = r'''
BEGIN { FS = "\t" }
{ sub(/\r$/, "") }
NR > 1 && NF == 17 && $15 != "00:00:00:00" {
  printf "%s\tF\t%s\t\t%s\t \t/%s#\t%s / %s\t\t\t\tType_oeuvre\\t%s\\nN_support\\t%s\\nTitre_oeuvre\\t%s\\nTitre_segment\\t%s\\nN_programme\\t%s\\nN_Episode\\t%s\\nDiffusion_Id\\t%s\\nN_ordre\\t%s\\nN_Segment\\t%s\\nPlacement\\t%s\t\t\t*\n", \
    $3, $11, $15, $6, $8, $7, $5, $6, $7, $8, $9, $10, $13, $14, $16, $17
}
'''


def line_readers():
    write("types.txt", ["K 1000000000000000 /commercials\n"])
    write("layers.txt", ["1 1 LOGO\n", "2 2 TICKER\n"])
    write("l.awk", [LANDSCAPE_AWK])
    write("c1.awk", [CSV1_AWK])
    write("c2.awk", [CSV2_AWK])
    runs = {}
    for n in (10000, 100000):
        write("l%d.scx" % n, (landscape_line(i) for i in range(n)))
        write("c%d.cvs" % n, [CSV1_HEADER] + [csv1_row(i) for i in range(n)])
        write("d%d.txt" % n, ["\t".join(CSV2_NAMES) + "\r\n"] + [csv2_row(i) for i in range(n)])
        runs[n] = {
            "landscape": timed([tool("scxply_in"), "l%d.scx" % n, "out.ply", "types.txt", "layers.txt"]),
            "csv1": timed([tool("oxacvs2ply"), "c%d.cvs" % n, "out.ply"]),
            "csv2": timed([tool("oxacvs2_read"), "d%d.txt" % n, "out.ply"]),
        }
    big = 100000
    report("scxply_in, 100,000 lines", runs[big]["landscape"],
           timed(["mawk", "-f", "l.awk", "l%d.scx" % big], stdout=path("awk.out")), "mawk", 2)
    report("oxacvs2ply, 100,000 rows", runs[big]["csv1"],
           timed(["mawk", "-f", "c1.awk", "c%d.cvs" % big], stdout=path("awk.out")), "mawk", 2)
    report("second CSV form, 100,000 rows", runs[big]["csv2"],
           timed(["mawk", "-f", "c2.awk", "d%d.txt" % big], stdout=path("awk.out")), "mawk", 2)
    for key, name in (("landscape", "scxply_in"), ("csv1", "oxacvs2ply"), ("csv2", "second CSV form")):
        scaling(name, runs[10000][key], runs[big][key])


# 2. XML readers ------------------------------------------------------------

def chyro_doc(n):
    yield '<?xml version="1.0" encoding="UTF-8"?>\n<chyro_playlist version="1.9">\n'
    for i in range(n):
        yield ('<schedule id="%d" startmode="CLOCK" startdate="1714521600" starttime="%d" type="media" '
               'timescale="25"><program>Programme %d</program><DTMF>12</DTMF><category>COMMERCIAL</category>'
               '<file><path>/media/</path><name>clip%06d.mxf</name><timecode tcin="100" tcout="850" '
               'duration="750"/></file><events><event starttime="150" endtime="400" template="LOWER"><text>'
               '<line>Line %d ; more</line></text></event></events></schedule>\n' % (i, 750 * i, i, i, i))
    yield "</chyro_playlist>\n"


def bxf_doc(n):
    yield '<?xml version="1.0" encoding="UTF-8"?>\n<BxfMessage><BxfData><Schedule><ScheduleName>M</ScheduleName>'
    for i in range(n):
        t = 30 * i
        yield ('<ScheduledEvent><ScheduleElements><Content><Name>Clip %d</Name><ContentId><HouseNumber>HN%06d'
               '</HouseNumber></ContentId></Content><EventData eventType="Primary"><EventTitle>Event %d</EventTitle>'
               '<StartMode>Fixed</StartMode><EndMode>Duration</EndMode><LengthOption><Duration><SmpteDuration>'
               '<SmpteTimeCode>00:00:30:00</SmpteTimeCode></SmpteDuration></Duration></LengthOption>'
               '<StartDateTime><SmpteDateTime broadcastDate="2024-05-%02d"><SmpteTimeCode>%02d:%02d:%02d:00'
               '</SmpteTimeCode></SmpteDateTime></StartDateTime></EventData></ScheduleElements></ScheduledEvent>'
               % (i, i, i, 1 + t // 86400, (t // 3600) % 24, (t // 60) % 60, t % 60))
    yield "</Schedule></BxfData></BxfMessage>\n"


def epg_doc(n):
    yield "<EPG>"
    for i in range(n):
        if i % 50 == 0:
            yield "%s<BROADCAST_DAY><TX_DAY>2024-05-%02d</TX_DAY>" % ("</BROADCAST_DAY>" if i else "",
                                                                    1 + (i // 50) % 28)
        yield ("<PROGRAM><START_TIME>%02d:%02d</START_TIME><DURATION>00:30</DURATION>"
               "<EVENEMENT_COMPL>Live</EVENEMENT_COMPL><TITRE>Programme %d</TITRE></PROGRAM>"
               % ((i // 2) % 24, 30 * (i % 2), i))
    yield "</BROADCAST_DAY></EPG>\n"


def xml_readers():
    write("category2type.txt", ["K COMMERCIAL\n", "P *\n"])
    for name, gen, cmd in (("chyroply_in, 10,000 schedules", chyro_doc, "chyroply_in"),
                           ("bxfply_in, 10,000 scheduled events", bxf_doc, "bxfply_in"),
                           ("tarvix_epgply_in, 10,000 programmes", epg_doc, "tarvix_epgply_in")):
        src = write(cmd + ".xml", gen(10000))
        ours = timed([tool(cmd), src, "out.ply"])
        peer = timed(["xmllint", "--noout", src])
        report("%s (%.1f MB)" % (name, os.path.getsize(src) / 1e6), ours, peer, "xmllint", 3)


# 3. Export tools -----------------------------------------------------------

def arl_line(i):
    s = 6 * i
    return ("%02d:%02d:%02d:%02d\tF\t00:00:10:00\t\t00:00:05:00\tK\t/media/news/clip%06d.mxf\tTitle %d\tLOGO\t\t\t"
            "Reconciliation_Key\\tRK%d\\nchyro_event_id\\t%d\t\t\t*\n"
            % ((s // 3600) % 24, (s // 60) % 60, s % 60, i % 25, i, i, i, i))


EXPORT_AWK = r'''
BEGIN { FS = "\t" }
{
  n = split($7, p, "/"); name = p[n]; stem = name; sub(/\.[^.]*$/, "", stem)
  split($1, t, ":"); key = $12; sub(/\\n.*/, "", key); sub(/^Reconciliation_Key\\t/, "", key)
  printf "Clock;10/03/2024;%02d:%02d:%02d:%02d;%s;%s;%s;%s;16:9;%s;1;2;%s;00:00:00:00;00:00:00:00;;2;;;;\r\n", \
    t[1], t[2], t[3], t[4], stem, name, key, $5, $3, $9
}
'''


BRANDING_AWK = r'''
BEGIN { FS = "\t"; V = "E:\\Medias\\Quorvex\\OnAir\\Channels\\RVX101\\Medias\\Videos\\" }
{
  n = split($7, p, "/"); name = p[n]; stem = name; sub(/\.[^.]*$/, "", stem)
  split($1, t, ":"); key = $12; sub(/\\n.*/, "", key); sub(/^Reconciliation_Key\\t/, "", key)
  split($3, m, ":"); split($5, d, ":"); f = (m[1] * 3600 + m[2] * 60 + m[3]) * 50 + m[4] + (d[1] * 3600 + d[2] * 60 + d[3]) * 50 + d[4]
  stop = sprintf("%02d:%02d:%02d:%02d", int(f / 180000), int(f / 3000) % 60, int(f / 50) % 60, f % 50)
  printf "<Branding\n    Name=\"%s\"\n    Key=\"%s\"\n    Start=\"10/03/2024 %02d:%02d:%02d:%02d\"\n    Duration=\"%s\"\n    ScenarTitle=\"%s\"\n    Channel=\"CH1\">\n\n", stem, key, t[1], t[2], t[3], t[4], $5, $8
  printf "    <Clip Name=\"Clip\"\n        Media=\"%s%s\"\n        Start=\"%s\"\n        Stop=\"%s\">\n\n        <Visible\n            Start=\"00:00:00:00\"\n            Stop=\"00:00:00:00\"/>\n\n", V, name, $3, stop
  printf "        <Visible\n            Media=\"%s\"\n            Start=\"%s\"\n            Stop=\"%s\"/>\n    </Clip>\n\n", name, $3, stop
  if ($9 != "") printf "    <Image\n        Scenario=\"%s\"\n        Name=\"%s_decoupe\"\n        Media=\"E:\\Medias\\Quorvex\\OnAir\\Channels\\RVX101\\Medias\\Logos\\%s_decoupe.tga.yuv\"\n        Start=\"%s\"\n        Stop=\"%s\"/>\n\n", $9, $9, $9, $3, stop
  print "</Branding>"
}
'''

CHYRO_AWK = r'''
BEGIN { FS = "\t"; print "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" }
function fr(tc,  a) { split(tc, a, ":"); return ((a[1] * 60 + a[2]) * 60 + a[3]) * 25 + a[4] }
{
  n = split($7, p, "/"); name = p[n]; folder = substr($7, 1, length($7) - length(name) - 1)
  id = $12; sub(/.*chyro_event_id\\t/, "", id); sub(/\\n.*/, "", id)
  printf "<schedule id=\"%d\" startmode=\"FOLLOW\" startdate=\"1710025200\" starttime=\"%d\" type=\"media\" timescale=\"25\" >\n", id, fr($1)
  printf "    <transition duration=\"0\">cut</transition>\n    <program><![CDATA[%s]]></program>\n    <file>\n        <name><![CDATA[%s]]></name>\n", $8, name
  printf "        <timecode tcin=\"%d\" tcout=\"%d\" duration=\"%d\" />\n", fr($3), fr($4), fr($5)
  if (folder != "" && folder != "/") printf "        <path>%s</path>\n", folder
  print "    </file>\n</schedule>"
}
END { print "</chyro_asrun>" }
'''


def exports():
    write("x.awk", [EXPORT_AWK])
    write("b.awk", [BRANDING_AWK])
    write("k.awk", [CHYRO_AWK])
    runs = {}
    for n in (10000, 100000):
        src = write("2024-03-10_%d.ply" % n, (arl_line(i) for i in range(n)))
        runs[n] = {
            "oxacvs4ply2": timed([tool("oxacvs4ply2"), src, "out.cvs"]),
            "oxacvs4ply": timed([tool("oxacvs4ply"), "CH1", src, "out.xml"]),
            "chyroply_out": timed([tool("chyroply_out"), src, "out.xml"]),
        }
    big = 100000
    for name, awk in (("oxacvs4ply2", "x.awk"), ("oxacvs4ply", "b.awk"), ("chyroply_out", "k.awk")):
        peer = timed(["mawk", "-f", awk, path("2024-03-10_%d.ply" % big)], stdout=path("awk.out"))
        report("%s, 100,000 lines" % name, runs[big][name], peer, "mawk", 3)
    for name in ("oxacvs4ply2", "oxacvs4ply", "chyroply_out"):
        scaling(name, runs[10000][name], runs[big][name])


# 4. Hostile inputs ---------------------------------------------------------

def hostile_files():
    """The inputs of part 4, made in a function of their own so that their
    texts are freed before the timings (a child forked from a large Python
    would count Python's pages in its peak RSS)."""
    sep = 16 << 20
    write("wide.cvs", [CSV1_HEADER, csv1_row(1).rstrip("\r\n") + ";" * sep + "\r\n", csv1_row(2)])
    write("wide.txt", ["\t".join(CSV2_NAMES) + "\r\n", "1" + "\t" * sep + "\r\n", csv2_row(2)])
    meta = "".join("<k%d>v%d</k%d>" % (i, i, i) for i in range(20000))
    write("chyro_meta.xml", ['<?xml version="1.0"?>\n<chyro_playlist version="1.9"><schedule startdate="0">'
                             "<metadata>%s</metadata></schedule></chyro_playlist>\n" % meta])
    write("chyro_entity.xml", ['<?xml version="1.0"?>\n<!DOCTYPE chyro_playlist [<!ENTITY big "%s">]>\n'
                               '<chyro_playlist version="1.9"><schedule startdate="0"><program>%s</program>'
                               "</schedule></chyro_playlist>\n" % ("x" * 102400, "&big;" * 10000)])


def hostile():
    hostile_files()
    for name, cmd, src in (("oxacvs2ply, a row of 16 Mi ';'", "oxacvs2ply", "wide.cvs"),
                           ("second CSV form, a row of 16 Mi TABs", "oxacvs2_read", "wide.txt")):
        ours = timed([tool(cmd), src, "out.ply"])
        size = os.path.getsize(path(src)) // 1024
        print("%-44s %8.3f s  peak RSS %d KiB  (file %d KiB, limit 4 x file)" % (name, ours[0], ours[1], size))
    report("chyroply_in, 20,000 metadata children", timed([tool("chyroply_in"), "chyro_meta.xml", "out.ply"]),
           timed(["xmllint", "--noout", "chyro_meta.xml"]), "xmllint", 3)
    report("chyroply_in, 100 KB entity x 10,000 (refused)",
           timed([tool("chyroply_in"), "chyro_entity.xml", "out.ply"], codes=range(1, 256)),
           timed(["xmllint", "--noout", "chyro_entity.xml"]), "xmllint", 3)


def main():
    os.makedirs(WORK, exist_ok=True)
    print("work dir %s, build %s" % (WORK, BUILD))
    line_readers()
    xml_readers()
    exports()
    hostile()
    if len(sys.argv) <= 2:
        shutil.rmtree(WORK)


if __name__ == "__main__":
    main()
