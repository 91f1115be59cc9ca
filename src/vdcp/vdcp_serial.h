// The serial side: one thread per VDCP line that reads the controller's
// commands, answers sense requests at once from the state the engine side
// keeps, and queues the commands that move media to the selected engine
// port's worker.
#pragma once
#include <cstdint>

#include "vdcp_ctx.h"

// The device type text; DEVICE TYPE sends its first 16 characters.
#define VDCP_DEVICE_TYPE VDCP_PROGRAM "-" VDCP_VERSION

// Acts on one recognised command frame and builds its reply into reply
// (VDCP_BUF bytes). Returns the reply length, 0 for no reply, or -1 when the
// frame is too short for its command (unrecognised: nothing done).
int vdcp_serial_answer(vdcp_serial_port* sp, const vdcp_row* row, const uint8_t* frame, int length,
                       uint8_t* reply);
// vdcp_serial_answer, then the reply in one write after the mutex is released.
void serial_handler(vdcp_serial_port* sp, const vdcp_row* row, const uint8_t* frame, int length);

void vdcp_serial_start(vdcp_instance* inst, int idx);
void vdcp_serial_join(vdcp_instance* inst, int idx);
