// scxply_in: writes a Landscape schedule as a ply file.
#include <cstdio>
#include <cstring>

#include "landscape.h"
#include "plyconv_tool.h"

int main(int argc, char** argv) {
  PlyconvTool tool(argc, argv, 4, 4, "\t%s <src.scx> <dst.ply> <map-types.txt> <map-layers.txt>\n");
  if (!tool.begin(2)) return 1;
  landscape* reader = nullptr;
  // Once begin() has succeeded, each exit goes through finish(), here with -12 when the reader
  // cannot be set up.
  if (landscape_init(&reader, tool.arg(3), tool.arg(4)) < 0) return tool.finish(-12);
  int r = landscape_parse(reader, tool.arg(1), &tool, PlyconvTool::reader_event_cb<landscape>);
  // A negative r is read as a negated errno value: -2 prints the text for error 2.
  if (r < 0) fprintf(stderr, "Error! Failed to read file [%s], r=%d (%s)\n", tool.arg(1), r, strerror(-r));
  landscape_destroy(&reader);
  return tool.finish(r);
}
