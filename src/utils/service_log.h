// Steps 3 and 4 of every program's start (detach when asked, open the log
// with its banner) and the last step of its stop ("Bye!", close the log).
#pragma once
#include "opts.h"

// Returns 0, or 1 when detaching failed (already reported on stderr).
int service_open_log(const common_opts& common, const char* program, const char* version);
void service_close_log();
