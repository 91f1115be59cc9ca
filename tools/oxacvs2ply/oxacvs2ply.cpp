// oxacvs2ply: writes the broadcaster's CSV (first form) as a ply file.
#include "oxacvs.h"
#include "plyconv_tool.h"

int main(int argc, char** argv) {
  PlyconvTool tool(argc, argv, 2, 2, "\t%s <src.cvs> <dst.ply>\n");
  if (!tool.begin(2)) return 1;
  oxacvs* reader = nullptr;
  if (oxacvs_new(&reader) < 0) return tool.finish(-12);
  int r = oxacvs_parse(reader, tool.arg(1), &tool, PlyconvTool::reader_event_cb<oxacvs>);
  oxacvs_destroy(&reader);
  return tool.finish(r);
}
