// bxfply_in: prints a BXF schedule as ply lines, tracing its walk on stderr.
#include <cstdio>

#include "bxf.h"
#include "plyconv_tool.h"

int main(int argc, char** argv) {
  PlyconvTool tool(argc, argv, 1, 2, "\t%s <src.xml> [dst.ply]\n");
  if (!tool.begin(2)) return 1;
  bxf* reader = nullptr;
  if (bxf_init(&reader, 3, "*", "category2type.txt") < 0) return tool.finish(-12);
  int r = bxf_parse(reader, tool.arg(1), &tool, PlyconvTool::event_cb, PlyconvTool::startdate_text_cb);
  fprintf(stderr, "bxf_parse returned %d\n", r);
  bxf_destroy(&reader);
  return tool.finish(r);
}
