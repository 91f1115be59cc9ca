// bxfply_in: prints a BXF schedule as ply lines, tracing its walk on stderr.
#include <cstdio>

#include "bxf.h"
#include "plyconv_tool.h"

namespace {

void on_event(vantrelbox_event* ev, void* user) { static_cast<PlyconvTool*>(user)->write_event(ev); }
void cb_startdate(const char* date, void*) { PlyconvTool::print_startdate(date); }

}  // namespace

int main(int argc, char** argv) {
  PlyconvTool tool(argc, argv, 1, 2, "\t%s <src.xml> [dst.ply]\n");
  if (!tool.args_ok()) return 1;
  if (tool.open_output(tool.arg(2)) < 0) return 1;
  bxf* reader = nullptr;
  if (bxf_init(&reader, 3, "*", "category2type.txt") < 0) return tool.finish(-12);
  int r = bxf_parse(reader, tool.arg(1), &tool, on_event, cb_startdate);
  fprintf(stderr, "bxf_parse returned %d\n", r);
  bxf_destroy(&reader);
  return tool.finish(r);
}
