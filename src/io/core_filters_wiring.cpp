// The engine's use of the filters library: the tee output, the OSD and the
// network preview on the playout chain, the preview sender's life with the
// engine, and the engine's own filters in MLT's repository.
#include "core_filters_wiring.h"

#include <climits>

#include "core.h"
#include "log.h"
#include "utils.h"
#include "vantrel_io_filters.h"

namespace {

std::string find_preset_file(const std::string& name) {
  char path[PATH_MAX];
  return utils_find_near_exe(path, sizeof path, name.c_str(), "presets", "../presets", nullptr);
}

// The second encoder of a cue-play, tied to what the output plays. The tee
// filter owns the encoder from then on and closes it with the output; the
// tee profile lives in the engine object until core_stop.
int attach_tee(io_ctx* ctx, mlt_consumer consumer) {
  core_ctx* core = ctx->core;
  if (!core) return -22;
  const std::string profile_path = find_preset_file(ctx->tee_profile);
  if (core->tee_profile) mlt_profile_close(core->tee_profile);
  core->tee_profile = mlt_profile_load_file(profile_path.c_str());
  if (!core->tee_profile) {
    log_msg(LOG_ERROR, "core_cue_play: mlt_profile_load_file(%s) failed", profile_path.c_str());
    return -14;
  }
  const std::string preset_path = find_preset_file(ctx->tee_preset);
  mlt_consumer second = tee_build_consumer(core->tee_profile, ctx->tee_target.c_str(), preset_path.c_str(),
                                           ctx->tee_amp.empty() ? nullptr : ctx->tee_amp.c_str());
  if (!second) {
    log_msg(LOG_ERROR, "core_cue_play: mlt_factory_consumer(avformat, %s) failed", ctx->tee_target.c_str());
    return -14;
  }
  if (!tee_attach(MLT_CONSUMER_SERVICE(consumer), core->tee_profile, second, ctx->tee_target.c_str())) {
    log_msg(LOG_ERROR, "core_cue_play: tee_attach(%s) failed", ctx->tee_target.c_str());
    mlt_consumer_close(second);
    return -14;
  }
  return 0;
}

int attach_osd(io_ctx* ctx, mlt_consumer consumer) {
  const std::string osd = io_setting(ctx, "playback_osd");
  if (osd.empty()) return 0;  // no OSD chosen
  const std::string mode = io_setting(ctx, "mode");
  int r = osd_attach(MLT_CONSUMER_SERVICE(consumer), mode.c_str(), osd.c_str());
  if (r != 0) log_msg(LOG_ERROR, "core_cue_play: osd_attach(%s, %s) failed, r=%d", mode.c_str(), osd.c_str(), r);
  return r;
}

int attach_preview(io_ctx* ctx, mlt_consumer consumer) {
  core_ctx* core = ctx->core;
  if (!core || !core->preview) return 0;  // no runtime or switched off: nothing to attach
  return filter_prv_attach(MLT_CONSUMER_SERVICE(consumer), static_cast<filter_prv_ctx*>(core->preview));
}

int preview_create(io_ctx* ctx) {
  if (!ctx->core) return -22;
  filter_prv_ctx* prv = nullptr;
  int r = filter_prv_create(static_cast<int>(ctx->port), &prv);
  if (r == 0) ctx->core->preview = prv;
  return r;
}

}  // namespace

void core_filters_preview_destroy(core_ctx* core) {
  if (!core || !core->preview) return;
  filter_prv_destroy(static_cast<filter_prv_ctx*>(core->preview));
  core->preview = nullptr;
}

void core_filters_install(core_hooks& hooks) {
  hooks.attach_tee = attach_tee;
  hooks.attach_osd = attach_osd;
  hooks.attach_preview = attach_preview;
  hooks.preview_create = preview_create;
  hooks.preview_destroy = [](io_ctx* ctx) { core_filters_preview_destroy(ctx->core); };
  hooks.register_filters = [](io_ctx*, mlt_repository repository) {
    vantrel_io_filters_register(repository);
    return 0;
  };
}
