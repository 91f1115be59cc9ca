// The mixer's command line and options files.
#pragma once
#include "abmix_instance.h"
#include "opts.h"

// Parses into the instance and the common options. Returns 0, -1 after the
// usage text (help or an unknown option), or the parser's error.
int mixer_opts_parse(mixer_instance* in, common_opts* common, int argc, char** argv);
void mixer_usage(FILE* f);
