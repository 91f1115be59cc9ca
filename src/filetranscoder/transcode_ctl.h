// The VantrelFileTranscoder.* methods over the request table.
#pragma once
#include <vector>

#include "rpc_server.h"

std::vector<rpc_method> transcode_ctl_methods();
