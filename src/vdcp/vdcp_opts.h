// The gateway's command line and options files.
#pragma once
#include "vdcp_ctx.h"

// 0, -1 after help or an unknown option, -22 when --serial, --lib or --io
// (checked in that order) is missing.
int vdcp_opts_parse(vdcp_instance* inst, int argc, char** argv);
