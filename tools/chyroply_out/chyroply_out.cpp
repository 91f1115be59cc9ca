// chyroply_out: writes a ply playlist or as-run log as a Chyro as-run
// document, version 1.9.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "plyconv_export.h"
#include "plyconv_tool.h"
#include "tc_timecode.h"

namespace {

// The namespace of Chyro 1.9 playlists and as-run documents.
const char kChyroNs[] = "urn:chyro:playlist:1.9";

// A mode without a case of its own falls through to 25, so this always returns a usable string.
const char* timescale(int mode) {
  switch (mode) {
    case TC_MODE_50: return "50";
    case TC_MODE_NTSC: return "30";
    case TC_MODE_NTSC_DF: return "29.97";
    default: return "25";
  }
}

int frames(const std::string& tc) { return tc_text_to_frames(tc.c_str()); }

// Splits the media id at its last slash: "/news/a.mxf" gives the folder "/news" and the name
// "a.mxf". With no slash, the whole id is the name and the folder stays empty.
std::string block(const vantrelbox_event* ev, long long startdate, const char* scale) {
  const std::string& media = ev->media_id;
  size_t slash = media.rfind('/');
  std::string name = slash == std::string::npos ? media : media.substr(slash + 1);
  std::string folder = slash == std::string::npos ? std::string() : media.substr(0, slash);
  // The fixed buffers take only numbers and the short scale string. Titles, names and folders can
  // be of any length, so they are appended to the std::string instead.
  char head[512];
  // atoi turns an id that does not start with a number into 0.
  snprintf(head, sizeof head,
           "<schedule id=\"%d\" startmode=\"FOLLOW\" startdate=\"%lld\" starttime=\"%d\" type=\"media\" "
           "timescale=\"%s\" >\n",
           atoi(export_pair(ev, "chyro_event_id").c_str()), startdate, frames(ev->start_time), scale);
  char tc[160];
  snprintf(tc, sizeof tc, "        <timecode tcin=\"%d\" tcout=\"%d\" duration=\"%d\" />\n", frames(ev->mark_in),
           frames(ev->mark_out), frames(ev->duration));
  std::string b = head;
  b += "    <transition duration=\"0\">cut</transition>\n";
  b += "    <program><![CDATA[" + export_cdata(ev->title) + "]]></program>\n";
  b += "    <file>\n";
  b += "        <name><![CDATA[" + export_cdata(name) + "]]></name>\n";
  b += tc;
  // An id such as "/a.mxf" leaves an empty folder and "//a.mxf" leaves "/"; neither gets a path
  // element.
  if (!folder.empty() && folder != "/") b += "        <path>" + export_xml_escape(folder) + "</path>\n";
  b += "    </file>\n</schedule>\n";
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  PlyconvTool tool(argc, argv, 1, 2, "\t%s <src.ply> [dst.xml]\n");
  if (!tool.args_ok()) return 1;
  // The mode has to be set before timescale() reads it back on the next line.
  int r = tc_setmode(TC_MODE_FROM_ENV);
  const char* scale = timescale(tc_getmode());
  fprintf(stderr, "r=%d, timescale=[%s]\n", r, scale);
  std::unique_ptr<ply, PlyFree> playlist(export_load(tool.arg(1)));
  if (!playlist) return 1;
  // One date serves the whole document: each schedule repeats it, and only starttime places the
  // event.
  long long startdate = export_local_midnight(export_playout_date(tool.arg(1), false, true));
  // Opened after the playlist has loaded, so a failed load returns before the destination is
  // touched.
  if (tool.open_output(tool.arg(2)) < 0) return 1;
  tool.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  tool.write(std::string("<chyro_asrun version=\"1.9\" xmlns=\"") + kChyroNs +
             "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n");
  tool.write(std::string("      xsi:schemaLocation=\"") + kChyroNs + "/chyro.xsd\" name=\"" +
             export_xml_escape(tool.arg(1)) + "\">\n");
  for (const vantrelbox_event* ev : playlist->items) tool.write(block(ev, startdate, scale));
  tool.write("</chyro_asrun>\n");
  return tool.finish(0);
}
