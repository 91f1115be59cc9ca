#include "io_main.h"

#include <malloc.h>
#include <numa.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <sstream>

#include "core.h"
#include "core_clip.h"
#include "core_record.h"
#include "core_record_timecode.h"
#include "ctl.h"
#include "io_opts.h"
#include "io_settings.h"
#include "log.h"
#include "signals.h"
#include "trig.h"
#include "utils.h"
#include "xr.h"

namespace {

void set_cpu_affinity(long long mask) {
  if (!mask) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = 0; cpu < 32; ++cpu) {
    if (mask & (1LL << cpu)) CPU_SET(cpu, &set);
  }
  if (sched_setaffinity(0, sizeof set, &set) != 0) log_msg(LOG_ERROR, "main: sched_setaffinity(0x%llx) failed", mask);
}

void bind_numa_nodes(const std::string& nodes) {
  if (nodes.empty()) return;
  if (numa_available() < 0) {
    log_msg(LOG_ERROR, "main: numa not available, --numa-node=%s ignored", nodes.c_str());
    return;
  }
  struct bitmask* mask = numa_allocate_nodemask();
  std::stringstream ss(nodes);
  std::string item;
  while (std::getline(ss, item, ',')) {
    long long node = 0;
    if (!opts_to_ll(item.c_str(), &node) || node < 0 || node > numa_max_possible_node()) {
      log_msg(LOG_ERROR, "main: bad numa node [%s]", item.c_str());
      continue;
    }
    log_msg(LOG_INFO, "%s:%d using numa_node_id=%d", __func__, __LINE__, static_cast<int>(node));
    numa_bitmask_setbit(mask, static_cast<unsigned>(node));
  }
  numa_set_membind(mask);
  numa_bitmask_free(mask);
}

// Frame buffers stay with the process once taken. The pool is purged after
// every playlist removal, which is every event of a channel, and the next
// frames take the same buffers again at once; glibc's defaults handed them
// back to the kernel (a trimmed heap top, whole thread heaps unmapped,
// mapped 4 MiB blocks), and every frame after a purge faulted its pages in
// anew: a sixth of the engine's processor time on a 1080 channel. One arena
// keeps the buffers one thread frees for the next thread's frames, blocks
// up to 32 MiB (a UHD frame) come from it, and its top is given back only
// above 1 GiB, or on an explicit purge (core_pool_purge).
void keep_frame_memory() {
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

// A clip's picture is converted to the output's format on the thread that
// renders its frame. MLT's sliced conversion hands every frame to a pool of
// threads, each of which builds a scaler of its own for its slice of that
// frame: for the repacking of 4:2:2 that a channel's clips need, building
// the scalers and waking the threads cost more than the conversion, about a
// tenth of the engine's processor time at 1080i. Set before the first
// thread, as the environment may only be changed then.
void convert_whole_frames() { setenv("MLT_AVFORMAT_SLICED_PIXFMT_DISABLE", "1", 0); }

void dump_envs() {
  log_msg(LOG_INFO, "Dumping some envs:");
  for (const char* name : {"TC_MODE", "MLT_AVFORMAT_CUVID", "MLT_AVFORMAT_PIXFMT", "MLT_DEFAULT_PRODUCER_LENGTH"}) {
    if (const char* v = getenv(name)) log_msg(LOG_ERROR, "%s=%s", name, v);
  }
}

}  // namespace

int io_main(int argc, char** argv) {
  keep_frame_memory();  // before the first thread, so that all share the arena
  convert_whole_frames();
  sig_block_stop_signals({SIGUSR1, SIGUSR2});
  xr_set_xml_limit();

  io_ctx* ctx = nullptr;
  if (int r = io_ctx_new(&ctx)) return r;
  ctx->stop_counter = &stop_counter;

  if (int r = opts_parse(ctx, argc, argv)) {
    utils_ctx_free(&ctx);
    return r;
  }

  if (ctx->common.detach()) {
    log_set_echo(0);
    utils_daemonize();  // a failure is reported on stderr and the program goes on
    if (ctx->watchdog) {
      int r = io_watchdog_run(ctx, argc, argv);
      utils_ctx_free(&ctx);
      return r;
    }
  }

  log_open(ctx->common.log_file_name.c_str(), ctx->common.log_rotate_interval);
  settings_init_modes(ctx);
  set_cpu_affinity(ctx->common.cpu_affinity);
  bind_numa_nodes(ctx->numa_nodes);
  if (ctx->common.realtime_io) ioprio_set(1, getpid(), 0x2007);
  if (ctx->common.realtime_cpu) setpriority(PRIO_PROCESS, 0, static_cast<int>(ctx->common.realtime_cpu));
  log_msg(LOG_INFO, "%s-%s", IO_PROGRAM, IO_VERSION);
  dump_envs();

  sighandler_install([ctx](int) { ctl_stop(ctx); }, [](int sig) { core_signal(sig); });
  settings_init(ctx);
  core_clip_register();
  core_timecode_register();
  core_record_register();

  bool failed = false;
  if (ctl_init(ctx) != 0) {
    log_msg(LOG_ERROR, "Failed to init control interfaca");
    failed = true;
  } else {
    if (core_init(ctx) != 0) {
      log_msg(LOG_ERROR, "Failed to init mlt framework");
      failed = true;
    } else if (trig_init(ctx) != 0) {
      log_msg(LOG_ERROR, "Failed to init udp trigger interface");
      failed = true;
    } else {
      trig_run(ctx);
      // A stop signal during the start-up ends the program before serving.
      if (stop_counter.load() == 0) ctl_run(ctx);
      log_msg(LOG_INFO, "%s:%d ctl_run finished", __func__, __LINE__);
      trig_stop(ctx);
      trig_release(ctx);
    }
    log_msg(LOG_INFO, "%s:%d core_release starting", __func__, __LINE__);
    core_keep_modules_at_release();
    core_release(ctx);
    log_msg(LOG_INFO, "%s:%d core_release finished", __func__, __LINE__);
  }
  log_msg(LOG_INFO, "%s:%d ctl_release starting", __func__, __LINE__);
  ctl_release(ctx);
  log_msg(LOG_INFO, "%s:%d ctl_release finished", __func__, __LINE__);

  sighandler_release();
  settings_close(ctx);
  utils_ctx_free(&ctx);
  log_msg(LOG_INFO, "Bye!");
  log_close();
  return failed ? 1 : 0;
}
