// The engine side: per engine port, the status poller that keeps the VDCP
// status bits and the worker that turns queued VDCP commands into engine
// calls (the cue and play sequences).
#pragma once
#include <cstdint>

#include "vdcp_ctx.h"

// Queues a command for the port's worker; called with the instance mutex
// held. 0, or -11 when 32 commands wait already (refused, logged).
int io_async_enqueu(vdcp_io_port* port, const uint8_t* bytes, int length);

// Creates port idx and starts its poller and worker.
void vdcp_io_start(vdcp_instance* inst, int idx);
// Wakes, joins and frees port idx.
void vdcp_io_join(vdcp_instance* inst, int idx);

// The bits of one engine status: 0 idle, below 0 record cued or recording,
// above 0 playing (still at speed 0).
void vdcp_status_apply(uint8_t* bitmap, const vantrel_status& st);

// A cue ID that names an upper or the same directory ("." or ".." as a
// path component) never reaches the engine.
bool vdcp_id_is_safe(const std::string& id);
