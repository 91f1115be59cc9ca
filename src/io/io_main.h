// The start and stop order of VantrelIO, and the --watchdog parent.
#pragma once
#include "io_ctx.h"

int io_main(int argc, char** argv);
// Runs and restarts copies of this program until a stop signal or a clean
// exit of the copy; returns the parent's exit status.
int io_watchdog_run(io_ctx* ctx, int argc, char** argv);
