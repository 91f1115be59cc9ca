// scxply_in: writes a Landscape schedule as a ply file.
#include <cstdio>
#include <cstring>

#include "landscape.h"
#include "plyconv_tool.h"

namespace {

void on_event(landscape*, vantrelbox_event* ev, void* user) { static_cast<PlyconvTool*>(user)->write_event(ev); }

}  // namespace

int main(int argc, char** argv) {
  PlyconvTool tool(argc, argv, 4, 4, "\t%s <src.scx> <dst.ply> <map-types.txt> <map-layers.txt>\n");
  if (!tool.args_ok()) return 1;
  if (tool.open_output(tool.arg(2)) < 0) return 1;
  landscape* reader = nullptr;
  if (landscape_init(&reader, tool.arg(3), tool.arg(4)) < 0) return tool.finish(-12);
  int r = landscape_parse(reader, tool.arg(1), &tool, on_event);
  if (r < 0) fprintf(stderr, "Error! Failed to read file [%s], r=%d (%s)\n", tool.arg(1), r, strerror(-r));
  landscape_destroy(&reader);
  return tool.finish(r);
}
