// tarvix_epgply_in: prints the broadcaster's programme guide as ply lines.
#include <cstdio>

#include "plyconv_tool.h"
#include "tarvix_epg.h"

namespace {

void on_event(vantrelbox_event* ev, void* user) { static_cast<PlyconvTool*>(user)->write_event(ev); }
void cb_startdate(time_t date, void*) { PlyconvTool::print_startdate(date); }

}  // namespace

int main(int argc, char** argv) {
  PlyconvTool tool(argc, argv, 1, 2, "\t%s <src.xml> [dst.ply]\n");
  if (!tool.args_ok()) return 1;
  if (tool.open_output(tool.arg(2)) < 0) return 1;
  tarvix_epg_xml_init();
  int r = tarvix_epg_parse(tool.arg(1), &tool, on_event, cb_startdate);
  if (r) fprintf(stderr, "tarvix_epg_parse failed with r=%d\n", r);
  tarvix_epg_xml_release();
  return tool.finish(r);
}
