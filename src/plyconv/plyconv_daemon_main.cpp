// VantrelBoxPlyConv: turns the playlists dropped into a source folder into
// ply files in a destination folder, one input format per process.
#include <memory>

#include "daemon_start.h"
#include "log.h"
#include "plyconv_daemon_opts.h"
#include "plyconv_output.h"
#include "plyconv_watch.h"
#include "signals.h"
#include "tc_timecode.h"

int main(int argc, char** argv) {
  DaemonStart start;
  auto o = std::make_unique<plyconv_opts>();
  o->stop = &stop_counter;
  if (plyconv_opts_parse(o.get(), argc, argv) != 0) return 255;
  if (int r = start.open(o->common, PLYCONV_PROGRAM, PLYCONV_VERSION)) return r;
  log_msg(LOG_INFO, "tc_setmode return %d", tc_setmode(TC_MODE_FROM_ENV));
  int r = daemon_lower_priority({.nice19 = true, .io_idle = true, .func = "main", .nice_line = __LINE__,
                                 .ioprio_line = __LINE__});
  // What a killed predecessor was writing would otherwise stay for good.
  plyconv_staging_cleanup(o->dst);
  watch_run(*o);
  o.reset();
  return r;
}
