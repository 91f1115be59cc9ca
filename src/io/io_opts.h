// The command line of VantrelIO.
#pragma once
#include "io_ctx.h"

// 0, -1 after help or a bad argument, -22 when a required option is missing
// (checked in the order --port, --video-device, --lib, --settings).
int opts_parse(io_ctx* ctx, int argc, char** argv);
