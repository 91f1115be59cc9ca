// VantrelVDCP: the device side of VDCP on up to four serial lines, each
// mapped onto a VantrelIO endpoint, with the clip list of VantrelLib.
#include "daemon_start.h"
#include "signals.h"
#include "vantrel_transport.h"
#include "vdcp_opts.h"
#include "vdcp_run.h"

int main(int argc, char** argv) {
  DaemonStart start;
  auto inst = std::make_unique<vdcp_instance>();
  inst->stop = &stop_counter;
  if (int r = vdcp_opts_parse(inst.get(), argc, argv)) return r;
  if (int r = start.open(inst->common, VDCP_PROGRAM, VDCP_VERSION)) return r;
  // The pool build: one slow engine never stalls another port's polls.
  vantrel_init(VDCP_PROGRAM, VDCP_VERSION);
  int r = vdcp_run(inst.get(), [&start] { start.wait_stop(-1); });
  vantrel_cleanup();
  inst.reset();
  return r < 0 ? 1 : 0;
}
