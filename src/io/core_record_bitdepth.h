// The bit depth of the next recording, from the preset of the mode.
#pragma once
#include "io_ctx.h"

// 10 when the settings' "enc" preset of the settings' "mode" carries the
// 10-bit flag, else 8; stored as the settings' "record_bitdepth".
int core_sync_record_bitdepth(io_ctx* ctx);
