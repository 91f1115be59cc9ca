// VantrelBoxLibFeeder: passes every three seconds until a stop signal.
#include <memory>

#include "daemon_start.h"
#include "feeder.h"
#include "signals.h"
#include "vantrel_transport.h"

int main(int argc, char** argv) {
  DaemonStart start;
  auto inst = std::make_unique<feeder_instance>();
  inst->stop = &stop_counter;
  if (int r = feeder_opts_parse(inst.get(), argc, argv)) return r;
  if (int r = start.open(inst->common, FEEDER_PROGRAM, FEEDER_VERSION)) return r;
  daemon_lower_priority({.nice19 = true, .io_idle = true, .func = "main", .nice_line = 75, .ioprio_line = 84});
  // The pool client; it also sets the process-wide 8 MiB XML limit.
  vantrel_init(FEEDER_PROGRAM, FEEDER_VERSION);
  auto box = maint_box_client();
  auto transfer = maint_transfer_client(inst->transfer_url);
  feeder_deps deps;
  deps.box = box.get();
  deps.transfer = transfer.get();
  deps.wait_stop = [&start](int ms) { return start.wait_stop(ms); };
  watch_run(inst.get(), deps);
  vantrel_cleanup();
  inst.reset();
  return 0;
}
