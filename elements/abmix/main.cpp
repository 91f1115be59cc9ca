// VantrelElementsABMix: the A/B mixer with 32 keyer layers on the video
// matrix. Start: options, log, signals, state, control server, GPU, matrix
// (after the attach delay), streams and frame mapping, the control,
// state-save and Oxtel threads; then the frame loop until a stop signal;
// then everything down again in reverse order.
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include "abmix_ctl.h"
#include "abmix_loop.h"
#include "abmix_opts.h"
#include "abmix_oxtel.h"
#include "abmix_state_file.h"
#include "elements_backend.h"
#include "log.h"
#include "service_log.h"
#include "signals.h"
#include "xr.h"

namespace {

constexpr int MIXER_STREAMS = 34;

// Steps 8-10: the device, the driver and the mixer's context. false after
// logging a failure that ends the start.
bool gpu_up(mixer_instance* in) {
  ElementsBackend* be = elements_backend();
  in->cuda_device = vantrel_elements_cuda_device();
  int r = be->set_device(in->cuda_device);
  if (r != 0) log_msg(LOG_ERROR, "%s: cudaSetDevice failed: %s (%d)", "main", be->error_string(r), r);
  if (be->driver_init() != 0) {
    log_msg(LOG_ERROR, "%s: cuInit failed", "main");
    return false;
  }
  // Flag 4: the host thread blocks on synchronisation instead of spinning.
  r = be->context_create(&in->cuda_ctx, 4, in->cuda_device);
  if (r != 0) {
    log_msg(LOG_ERROR, "%s: cuCtxCreate failed: %s", "main", vantrel_elements_cuda_error_name(r));
    in->cuda_ctx = nullptr;
    return false;
  }
  return true;
}

void gpu_down(mixer_instance* in) {
  if (!in->cuda_ctx) return;
  int r = elements_backend()->context_destroy(in->cuda_ctx);
  if (r != 0) log_msg(LOG_ERROR, "%s: cuCtxDestroy failed: %s", "main", vantrel_elements_cuda_error_name(r));
  in->cuda_ctx = nullptr;
}

// Steps 12-20 once the matrix is attached: streams, mapping, threads, the
// frame loop and their shutdown. Returns the loop's result.
int run_attached(mixer_instance* in) {
  ElementsBackend* be = elements_backend();
  elements_stream streams[MIXER_STREAMS] = {};
  for (auto& s : streams) {
    int r = be->stream_create(&s);
    if (r != 0)
      log_msg(LOG_ERROR, "%s: cudaStreamCreate failed: %s (%d)", "main", be->error_string(r), r);
  }
  vantrel_elements_matrix_map(in->matrix, in->frames);
  vantrel_elements_matrix_cuda_threads_init(0);

  std::thread control(ctl_thread, in);
  std::thread saver(state_save_thread, in);
  if (in->oxtel_port != 0) {
    oxtel_ctx* ctx = &in->oxtel.ctx;
    oxtel_ctx_init(ctx);
    snprintf(ctx->addr, sizeof ctx->addr, "%d", in->oxtel_port);
    ctx->type = OXTEL_SERVER;
    ctx->user = in;
    ctx->recv = oxtel_recv_cb;
    oxtel_net_run(ctx);
  }

  int r = mixer_frame_loop(in, streams[0]);

  for (auto& s : streams) {
    if (s) be->stream_destroy(s);
  }
  if (in->oxtel_port != 0) {
    oxtel_net_stop(&in->oxtel.ctx);
    oxtel_ctx_release(&in->oxtel.ctx);
  }
  control.join();
  saver.join();
  vantrel_elements_matrix_unmap(in->matrix, in->frames);
  vantrel_elements_matrix_detach(in->matrix);
  in->matrix = nullptr;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  sig_block_stop_signals();
  xr_set_xml_limit();
  mixer_instance* in = mixer_instance_new();
  common_opts common;
  int r = mixer_opts_parse(in, &common, argc, argv);
  if (r != 0) {
    mixer_instance_free(in);
    return r;
  }
  if (service_open_log(common, ABMIX_PROGRAM, ABMIX_VERSION) != 0) {
    mixer_instance_free(in);
    return 1;
  }
  state_load(in);

  int status = 1;  // a start that fails ends non-zero
  if (ctl_init(in) != 0) {
    log_msg(LOG_ERROR, "Failed to init control interface");
  } else {
    // The stop signals are blocked from the first line on, so one that came
    // before the control server was up waits for the signal thread, which
    // starts only now: its stop reaches the server. Taken any earlier, the
    // stop found no server to end, the frame loop ended on the signal and
    // the control thread was waited for without end.
    sighandler_install([in](int) { ctl_stop(in); });
    if (gpu_up(in)) {
      vantrel_elements_matrix_attach_delay();
      r = vantrel_elements_matrix_attach(&in->matrix, in->matrix_path.c_str());
      if (r != 0) {
        log_msg(LOG_ERROR, "%s: failed to attach to matrix %d (%s)", "main", r, strerror(-r));
        in->matrix = nullptr;
      } else {
        status = run_attached(in) == 0 ? 0 : 1;
      }
      gpu_down(in);
    }
  }
  // A control server that never ran (a failed start) is freed here; the
  // control thread frees the one it ran.
  if (in->control) ctl_release(in);
  sighandler_release();
  mixer_instance_free(in);
  service_close_log();
  return status;
}
