// VantrelBoxLibCleaner: one cleaning pass, or a pass every --sleep-interval
// seconds until a stop signal.
#include <memory>

#include "cleaner.h"
#include "daemon_start.h"
#include "signals.h"
#include "vantrel_transport.h"

int main(int argc, char** argv) {
  DaemonStart start;
  auto inst = std::make_unique<cleaner_instance>();
  inst->stop = &stop_counter;
  // Any non-zero result ends the program before the daemon start; the -1 given after --help
  // becomes exit status 255.
  if (int r = cleaner_opts_parse(inst.get(), argc, argv)) return r;
  if (int r = start.open(inst->common, CLEANER_PROGRAM, CLEANER_VERSION)) return r;
  vantrel_init(CLEANER_PROGRAM, CLEANER_VERSION);
  auto lib = maint_lib_client(inst->lib_url);
  auto box = maint_box_client();
  cleaner_deps deps;
  deps.lib = lib.get();
  deps.box = box.get();
  // The callback refers to start, which is declared first in main and so outlives deps and the run
  // that calls it.
  deps.wait_stop = [&start](int ms) { return start.wait_stop(ms); };
  int r = cleaner_run(inst.get(), deps);
  vantrel_cleanup();
  inst.reset();
  return r < 0 ? 1 : 0;
}
