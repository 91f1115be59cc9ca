// tarvix_epgply_in: prints the broadcaster's programme guide as ply lines.
#include <cstdio>

#include "plyconv_tool.h"
#include "tarvix_epg.h"

int main(int argc, char** argv) {
  PlyconvTool tool(argc, argv, 1, 2, "\t%s <src.xml> [dst.ply]\n");
  if (!tool.begin(2)) return 1;
  tarvix_epg_xml_init();
  int r = tarvix_epg_parse(tool.arg(1), &tool, PlyconvTool::event_cb, PlyconvTool::startdate_cb);
  // Positive results are reported too, not just negative ones. The failure does not return early,
  // so the release below still pairs with the init above.
  if (r) fprintf(stderr, "tarvix_epg_parse failed with r=%d\n", r);
  tarvix_epg_xml_release();
  return tool.finish(r);
}
