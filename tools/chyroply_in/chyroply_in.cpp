// chyroply_in: prints a Chyro playlist as ply lines.
#include "chyro.h"
#include "plyconv_tool.h"

int main(int argc, char** argv) {
  PlyconvTool tool(argc, argv, 1, 2, "\t%s <src.xml> [dst.ply]\n");
  if (!tool.begin(2)) return 1;
  chyro* reader = nullptr;
  // Paths ignored, details printed, the mark out from tcin and duration.
  if (chyro_init(&reader, CHYRO_IGNORE_PATH | CHYRO_PRINT | CHYRO_TCOUT_INCLUDED | CHYRO_TCOUT_CALC) < 0)
    return tool.finish(-12);
  int dtmf_offset = 29;
  chyro_set_param(reader, CHYRO_PARAM_ASPECT, "*");
  chyro_set_param(reader, CHYRO_PARAM_APPEND_PATH, "/ZORVETV");
  chyro_set_param(reader, CHYRO_PARAM_APPEND_TMPL, "ZORVETV_");
  chyro_set_param(reader, CHYRO_PARAM_CATEGORY2TYPE, "category2type.txt");
  chyro_set_param(reader, CHYRO_PARAM_DTMF_OFFSET, &dtmf_offset);
  chyro_set_param(reader, CHYRO_PARAM_NEWFIELD_SEP, " ; ");
  int r = chyro_parse(reader, tool.arg(1), &tool, PlyconvTool::event_cb, PlyconvTool::startdate_cb);
  chyro_destroy(&reader);
  return tool.finish(r);
}
