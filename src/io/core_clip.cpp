#include "core_clip.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core_clip_pad.h"
#include "core_hooks.h"
#include "core_lock.h"
#include "imx.h"
#include "log.h"
#include "overlay_document.h"
#include "proxy_hint.h"
#include "vantrel_lib.h"
#include "vantrel_transport.h"

namespace {

constexpr const char* kItemNew = "core_playlist_item_new";
constexpr const char* kInsertFile = "core_playlist_insert_file";

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};

void attach_audiomap(mlt_producer producer, const std::string& amap) {
  log_msg(LOG_INFO, "%s: clip->amap=[%s]", kItemNew, amap.c_str());
  if (amap.empty()) return;
  mlt_filter filter = mlt_factory_filter(mlt_service_profile(MLT_PRODUCER_SERVICE(producer)), "audiomap", nullptr);
  if (!filter) {
    log_msg(LOG_ERROR, "%s: mlt_factory_filter(audiomap) failed", kItemNew);
    return;
  }
  mlt_properties fp = MLT_FILTER_PROPERTIES(filter);
  for (size_t p = 0; p <= 7 && p < amap.size(); ++p) {
    std::string key = std::to_string(p);
    int src = vantrel_audio_map_digit(static_cast<int>(p), amap.c_str());
    mlt_properties_set_int(fp, key.c_str(), src);
    log_msg(LOG_INFO, "%s:     [%s] <= [%d]", kItemNew, key.c_str(), src);
  }
  // Right above the pad, on the source's samples as decoded: MLT's
  // normalisers above it then see an ordinary 8-channel source.
  int pad = 0;
  for (int i = 0; i < mlt_service_filter_count(MLT_PRODUCER_SERVICE(producer)); ++i) {
    const char* name = mlt_properties_get(MLT_FILTER_PROPERTIES(mlt_service_filter(MLT_PRODUCER_SERVICE(producer), i)),
                                          "mlt_service");
    if (name && strcmp(name, "vantrel_audio_pad") == 0) pad = i;
  }
  core_clip_attach_below(producer, filter, pad + 1);
  mlt_filter_close(filter);
}

// A producer of the overlay document built in memory: the document is
// never written to a shared directory, and escaped paths load as written.
mlt_producer overlay_producer(mlt_profile profile, const overlay_layout& layout) {
  std::string doc = overlay_document(layout);
  return mlt_factory_producer(profile, "xml-string", doc.c_str());
}

// A profile of the engine's mode that the loaded producer owns, so that a
// template loads without the engine mutex.
mlt_profile mode_profile(io_ctx* ctx) {
  std::string mode;
  {
    EngineLock lk(ctx);
    mode = io_setting(ctx, "mode");
  }
  if (!core_profile_known(ctx, mode)) return nullptr;
  return mlt_profile_init(mode.c_str());
}

void probe_frame(mlt_producer producer, int in) {
  log_msg(LOG_ERROR, "%s: getting frame...", kInsertFile);
  mlt_producer_seek(producer, in < 0 ? 0 : in);
  mlt_frame frame = nullptr;
  mlt_service_get_frame(MLT_PRODUCER_SERVICE(producer), &frame, 0);
  log_msg(LOG_ERROR, "%s: received frame %p", kInsertFile, static_cast<void*>(frame));
  if (!frame) return;
  mlt_image_format fmt = mlt_image_yuv422;
  int w = 0, h = 0;
  uint8_t* image = nullptr;
  mlt_frame_get_image(frame, &image, &fmt, &w, &h, 0);
  mlt_frame_close(frame);
  mlt_producer_seek(producer, 0);
}

}  // namespace

int core_playlist_item_new(io_ctx* ctx, const vantrel_io_clip_t& clip, mlt_producer* out) {
  if (!ctx || !ctx->core || !out) return -22;
  EngineLock lk(ctx);
  core_ctx* core = lk.core();
  const char* url = ctx->lib_url.c_str();
  std::string media(VANTREL_TEXT, '\0'), object(VANTREL_TEXT, '\0');
  int shm = -1;
  int r = vantrel_lib_basename_item(url, clip.name.c_str(), nullptr, media.data(), object.data(), &shm);
  if (r != 0) {
    log_msg(LOG_ERROR, "%s: vantrel_lib_basename_item failed, name=[%s]", kItemNew, clip.name.c_str());
    return r < 0 ? r : -r;
  }
  media.resize(strlen(media.c_str()));
  object.resize(strlen(object.c_str()));
  core_proxy_hint(media.c_str(), shm, nullptr);

  mlt_producer producer = mlt_factory_producer(core->producer_profile, nullptr, media.c_str());
  if (!producer) {
    log_msg(LOG_ERROR, "%s: failed to probe file [%s]", kItemNew, media.c_str());
    return -22;
  }
  int native = core_clip_native_channels(producer);

  std::string overlay(VANTREL_TEXT, '\0');
  bool with_overlay = !clip.overlay_name.empty() &&
                      vantrel_lib_basename_overlay(url, clip.overlay_name.c_str(), overlay.data()) == 0;
  if (with_overlay) {
    overlay.resize(strlen(overlay.c_str()));
    overlay_layout layout;
    layout.media = media;
    layout.overlay = overlay;
    layout.last = mlt_producer_get_length(producer) - 1;
    mlt_producer_close(producer);
    producer = nullptr;
    bool bad_h = false;
    if (!overlay_align(clip.overlay_pos, &layout.halign, &layout.valign, &bad_h)) {
      log_msg(LOG_ERROR, bad_h ? "%s: wrong halign overlay_pos [%s]" : "%s: wrong valign overlay_pos [%s]", kItemNew,
              clip.overlay_pos.c_str());
      return -22;
    }
    producer = overlay_producer(core->producer_profile, layout);
    if (!producer) {
      log_msg(LOG_ERROR, "%s: failed to probe file [%s]", kItemNew, media.c_str());
      return -22;
    }
  } else {
    // IMX clips carry 32 lines of blanking above the picture. The crop
    // goes to the front of the clip's filters, so it sees the decoder's own
    // lines before the loader's normalisers scale them. The audio pad (and
    // the audio map) then go below it: they touch only the sound, so the
    // crop is still the first to work on the picture.
    imx_attach_crop(producer);
  }

  // An overlay clip is a document: the pad goes on the clip inside it.
  if (with_overlay) {
    core_clip_attach_pads(producer);
  } else {
    core_clip_attach_pad(producer, native);
  }
  mlt_properties props = MLT_PRODUCER_PROPERTIES(producer);
  mlt_properties_set(props, "audio_index", "all");
  vantrel_meta_item* raw = nullptr;
  r = vantrel_lib_meta_item(url, object.c_str(), &raw);
  std::unique_ptr<vantrel_meta_item, FreeDeleter> item(raw);
  if (r == 0 && item) {
    mlt_properties_set(props, "__TIMECODE", item->timecode);
  } else {
    log_msg(LOG_ERROR, "%s: vantrel_lib_meta_item(%s) failed, r=%d", kItemNew, object.c_str(), r);
  }
  core_set_object_cookie(MLT_PRODUCER_SERVICE(producer), clip.name.c_str(), clip.cookie.c_str());
  attach_audiomap(producer, clip.amap);
  *out = producer;
  return 0;
}

int core_playlist_insert_file(io_ctx* ctx, int idx, const char* path, const char* name, int in, int out,
                              const char* cookie) {
  if (!ctx || !ctx->core || !path) return -22;
  {
    // A running recording refuses before anything is loaded.
    EngineLock lk(ctx);
    if (ctx->status == IO_RECORD_CUED || ctx->status == IO_RECORDING) return -19;
  }
  core_proxy_hint_from_template(path);

  // Loaded before the engine mutex is taken, at the caller's own
  // scheduling class: decoder threads started here keep it for life, and
  // the engine stays free for the playout's own calls meanwhile.
  mlt_profile profile = mode_profile(ctx);
  if (!profile) {
    log_msg(LOG_ERROR, "%s: failed to probe file [%s]", kInsertFile, path);
    return -19;
  }
  log_msg(LOG_ERROR, "%s: mlt_factory_producer(%s)", kInsertFile, path);
  mlt_producer producer = mlt_factory_producer(profile, nullptr, path);
  log_msg(LOG_ERROR, "%s: mlt_factory_producer returned %p", kInsertFile, static_cast<void*>(producer));
  if (!producer) {
    mlt_profile_close(profile);
    log_msg(LOG_ERROR, "%s: failed to probe file [%s]", kInsertFile, path);
    return -22;
  }
  mlt_properties props = MLT_PRODUCER_PROPERTIES(producer);
  mlt_properties_set_data(props, "_vantrel_profile", profile, 0, reinterpret_cast<mlt_destructor>(mlt_profile_close),
                          nullptr);
  if (out <= 0) in = out = -1;
  core_clip_attach_pads(producer);
  mlt_properties_set(props, "audio_index", "all");
  core_set_object_cookie(MLT_PRODUCER_SERVICE(producer), name, cookie);
  if (ctx->probe_producer_frame) probe_frame(producer, in);

  int r;
  {
    EngineLock lk(ctx);
    if (ctx->status == IO_IDLE && core_cue_play(ctx, 0) == 0) {
      core_play(ctx, 0);
      core_playlist_loop(ctx, 0);
    }
    if (ctx->status != IO_PLAYING) {
      mlt_producer_close(producer);
      return -19;
    }
    log_msg(LOG_ERROR, "%s: %s producer=%p", kInsertFile, idx == -1 ? "appending" : "inserting",
            static_cast<void*>(producer));
    r = core_playlist_insert_producer(ctx, idx, producer, in, out);
    log_msg(LOG_ERROR, "%s: %s producer=%p, r=%d", kInsertFile, idx == -1 ? "append" : "insert",
            static_cast<void*>(producer), r);
  }
  mlt_producer_close(producer);  // the playlist keeps its own reference
  return r;
}

int core_playlist_append_file(io_ctx* ctx, const char* path, const char* name, int in, int out, const char* cookie) {
  return core_playlist_insert_file(ctx, -1, path, name, in, out, cookie);
}

void core_clip_register() { core_hooks_get().build_clip = core_playlist_item_new; }
