/*
 * Starts the gateway's workers, blocks until the stop and joins them. Serial threads are joined
 * first because they use the engine ports and the library list, which is dropped last.
 */
#include "vdcp_run.h"

#include "vdcp_io.h"
#include "vdcp_lib.h"
#include "vdcp_serial.h"

int vdcp_run(vdcp_instance* inst, const std::function<void()>& wait_for_stop) {
  if (int r = vdcp_lib_open(inst)) return r;
  vdcp_lib_start(inst);
  for (int i = 0; i < inst->io_count; ++i) vdcp_io_start(inst, i);
  for (int i = 0; i < inst->serial_count; ++i) vdcp_serial_start(inst, i);
  wait_for_stop();
  for (int i = 0; i < inst->serial_count; ++i) vdcp_serial_join(inst, i);
  for (int i = 0; i < inst->io_count; ++i) vdcp_io_join(inst, i);
  vdcp_lib_join(inst);
  inst->list.reset();
  return 0;
}
