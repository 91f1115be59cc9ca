// The supervisor's command line and options files, and the rewrite of its
// options file after every change made over XML-RPC.
#pragma once
#include <cstdio>

#include "watchdog.h"

// 0; -1 after the help text or an unknown option; -22 when the port is 0.
int opts_parse(instance* in, int argc, char** argv);
void opts_usage(FILE* f);
// Always called with the instance mutex held. 0, or -errno of the failed
// open or write (the old file then stays whole).
int watchdog_save_conf(instance* in);
