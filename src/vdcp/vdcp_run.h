// The gateway's run: library list, engine ports, serial ports, then the
// wait for the stop and the release in reverse order.
#pragma once
#include <functional>

#include "vdcp_ctx.h"

// 0 after a stop, or the failed library load's result.
int vdcp_run(vdcp_instance* inst, const std::function<void()>& wait_for_stop);
