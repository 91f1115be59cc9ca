// oxacvs4ply2: writes a ply playlist or as-run log as the broadcaster's
// CSV in its first form (";", CR LF, times in UTC).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "plyconv_export.h"
#include "plyconv_tool.h"
#include "tc_timecode.h"

namespace {

const char kHeader[] =
    "StartMode;Date;StartTime;VideoId;FileName;Reconciliation Key;Duration;Format;TcIn;EvsCount;Type_1;Scenario_1;"
    "offset_1;Dura_Sce_1;ExtParams_1;Type_2;Scenario_2;offset_2;Dura_Sce_2;ExtParams_2\r\n";

// One field and its separator. The reader splits a row at every ";" and
// ends it at the line end, reading no quotes: a ";" inside a field becomes
// ",", a CR or LF a blank, so every value stays in its own column.
void field(std::string& r, std::string_view v) {
  for (char c : v) r += c == ';' ? ',' : (c == '\r' || c == '\n') ? ' ' : c;
  r += ';';
}

std::string row(const vantrelbox_event* ev, const PlayoutDate& date) {
  struct tm utc = {};
  int frames = 0;
  export_start_utc(date, ev->start_time, &utc, &frames);
  char when[96];
  snprintf(when, sizeof when, "%.2d/%.2d/%.4d;%.2d:%.2d:%.2d:%.2d", utc.tm_mday, utc.tm_mon + 1,
           utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec, frames);
  bool assets = !ev->assets.empty();
  const char* mode = ev->start_mode == 'F' ? "Clock" : ev->start_mode == 'M' ? "Manual" : "AutoFollow";
  std::string r;
  r.reserve(256);
  r.append(mode).append(";").append(when).append(";");
  field(r, export_media_stem(ev->media_id));
  field(r, export_media_name(ev->media_id));
  field(r, export_pair(ev, "Reconciliation_Key"));
  field(r, ev->duration);
  r.append("16:9;");
  field(r, ev->mark_in);
  r.append(assets ? "1" : "0").append(";2;");
  field(r, ev->assets);
  r.append(assets ? "00:00:00:00;00:00:00:00" : ";").append(";;2;;;;\r\n");
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  PlyconvTool tool(argc, argv, 1, 2, "\t%s <src.ply> [dst.CVS]\n");
  if (!tool.args_ok()) return 1;
  tc_setmode(TC_MODE_50);
  std::unique_ptr<ply, PlyFree> playlist(export_load(tool.arg(1)));
  if (!playlist) return 1;
  PlayoutDate date = export_playout_date(tool.arg(1), true, false);
  int r = tool.open_output(tool.arg(2), true);
  if (r < 0) {
    fprintf(stderr, "Error! Failed to open file [%s], r=%d (%s)\n", tool.arg(2), r, strerror(-r));
    return 1;
  }
  tool.write(kHeader);
  for (const vantrelbox_event* ev : playlist->items) tool.write(row(ev, date));
  return tool.finish(0);
}
