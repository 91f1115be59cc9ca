// oxacvs2ply: writes the broadcaster's CSV (first form) as a ply file.
#include "oxacvs.h"
#include "plyconv_tool.h"

namespace {

void on_event(oxacvs*, vantrelbox_event* ev, void* user) { static_cast<PlyconvTool*>(user)->write_event(ev); }

}  // namespace

int main(int argc, char** argv) {
  PlyconvTool tool(argc, argv, 2, 2, "\t%s <src.cvs> <dst.ply>\n");
  if (!tool.args_ok()) return 1;
  if (tool.open_output(tool.arg(2)) < 0) return 1;
  oxacvs* reader = nullptr;
  if (oxacvs_new(&reader) < 0) return tool.finish(-12);
  int r = oxacvs_parse(reader, tool.arg(1), &tool, on_event);
  oxacvs_destroy(&reader);
  return tool.finish(r);
}
