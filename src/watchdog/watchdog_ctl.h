// The VantrelWatchdog.* methods on the supervisor's XML-RPC port.
#pragma once
#include "watchdog.h"

// 0; -22 without an instance; -14 after logging the failed step.
int ctl_init(instance* in);
int ctl_run(instance* in);
int ctl_stop(instance* in);
int ctl_release(instance* in);
