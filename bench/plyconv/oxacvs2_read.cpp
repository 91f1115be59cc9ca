// oxacvs2_read <src> <dst.ply>: the second CSV form's events as ply lines.
#include "oxacvs.h"
#include "plyconv_tool.h"

int main(int argc, char** argv) {
  PlyconvTool tool(argc, argv, 2, 2, "\t%s <src.txt> <dst.ply>\n");
  if (!tool.begin(2)) return 1;
  oxacvs2* reader = nullptr;
  if (oxacvs2_new(&reader) < 0) return tool.finish(-12);
  int r = oxacvs2_parse(reader, tool.arg(1), &tool, PlyconvTool::reader_event_cb<oxacvs2>);
  oxacvs2_destroy(&reader);
  return tool.finish(r);
}
