// Command line and options files of the library service.
#pragma once
#include "lib_ctx.h"
#include "opts.h"

// 0; -1 after help or an unknown option; -22 when a required value is empty.
int opts_parse(lib_ctx* ctx, common_opts* common, int argc, char** argv);
void opts_usage(FILE* f);
