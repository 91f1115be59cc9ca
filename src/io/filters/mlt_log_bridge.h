// MLT's log in the program's log: the threshold from the --debug count and
// the callback that writes each message at or below it as "MLT: ...".
// Shared by the engine and the transcoder.
#pragma once
#include <framework/mlt.h>

#include <cstdarg>

// MLT log threshold from the --debug count: 40, 44 (twice), 48 (three times).
int core_mlt_log_level(int debug);
// Sets the threshold for the bridge and for MLT itself.
void core_set_mlt_log_level(int level);
int core_get_mlt_log_level();
void mlt_log_bridge(void* service, int level, const char* fmt, va_list ap);
