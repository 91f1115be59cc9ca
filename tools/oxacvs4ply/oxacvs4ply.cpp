// oxacvs4ply: writes a ply playlist or as-run log as Branding blocks for
// one channel of the broadcaster, one block per event.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <string_view>

#include "plyconv_export.h"
#include "plyconv_tool.h"
#include "tc_timecode.h"

namespace {

// The broadcaster's playout machine keeps its media in fixed folders.
const char kVideos[] = "E:\\Medias\\Quorvex\\OnAir\\Channels\\RVX101\\Medias\\Videos\\";
const char kLogos[] = "E:\\Medias\\Quorvex\\OnAir\\Channels\\RVX101\\Medias\\Logos\\";

void attr(std::string& b, const char* indent, const char* name, std::string_view value, const char* end = "") {
  b.append(indent).append(name).append("=\"");
  export_xml_escape_append(b, value);
  b.append("\"").append(end).append("\n");
}

// The mark in plus the duration: each read from the playlist as it stands
// (up to the int range), so the sum is made wide and shown clamped.
std::string stop_text(const std::string& in, const std::string& duration) {
  long long v = static_cast<long long>(tc_text_to_frames(in.c_str())) + tc_text_to_frames(duration.c_str());
  return tc_to_text(static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX)));
}

// One event's block, appended to b.
void block(std::string& b, const vantrelbox_event* ev, const PlayoutDate& date, const std::string& channel) {
  struct tm utc = {};
  int frames = 0;
  export_start_utc(date, ev->start_time, &utc, &frames);
  char start[96];
  snprintf(start, sizeof start, "%.2d/%.2d/%.2d %.2d:%.2d:%.2d:%.2d", utc.tm_mday, utc.tm_mon + 1,
           utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec, frames);
  const std::string& in = ev->mark_in;
  std::string stop = !ev->mark_out.empty() ? ev->mark_out.str() : stop_text(in, ev->duration);
  std::string name = export_media_name(ev->media_id);
  const char* i4 = "    ";
  const char* i8 = "        ";
  const char* i12 = "            ";
  b += "<Branding\n";
  attr(b, i4, "Name", export_media_stem(ev->media_id));
  attr(b, i4, "Key", export_pair(ev, "Reconciliation_Key"));
  attr(b, i4, "Start", start);
  attr(b, i4, "Duration", ev->duration);
  attr(b, i4, "ScenarTitle", ev->title);
  attr(b, i4, "Channel", channel, ">");
  b += "\n    <Clip Name=\"Clip\"\n";
  attr(b, i8, "Media", kVideos + name);
  attr(b, i8, "Start", in);
  attr(b, i8, "Stop", stop, ">");
  b += "\n        <Visible\n";
  attr(b, i12, "Start", "00:00:00:00");
  attr(b, i12, "Stop", "00:00:00:00", "/>");
  b += "\n        <Visible\n";
  attr(b, i12, "Media", name);
  attr(b, i12, "Start", in);
  attr(b, i12, "Stop", stop, "/>");
  b += "    </Clip>\n\n";
  if (!ev->assets.empty()) {
    b += "    <Image\n";
    attr(b, i8, "Scenario", ev->assets);
    attr(b, i8, "Name", ev->assets + "_decoupe");
    attr(b, i8, "Media", kLogos + ev->assets + "_decoupe.tga.yuv");
    attr(b, i8, "Start", in);
    attr(b, i8, "Stop", stop, "/>");
    b += "\n";
  }
  b += "</Branding>\n";
}

}  // namespace

int main(int argc, char** argv) {
  PlyconvTool tool(argc, argv, 2, 3, "\t%s <channel> <src.ply> [dst.xml]\n");
  if (!tool.args_ok()) return 1;
  tc_setmode(TC_MODE_50);
  std::unique_ptr<ply, PlyFree> playlist(export_load(tool.arg(2)));
  if (!playlist) return 1;
  PlayoutDate date = export_playout_date(tool.arg(2), true, false);
  if (tool.open_output(tool.arg(3)) < 0) return 1;
  std::string text;
  for (const vantrelbox_event* ev : playlist->items) {
    text.clear();
    block(text, ev, date, tool.arg(1));
    tool.write(text);
  }
  return tool.finish(0);
}
