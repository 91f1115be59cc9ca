// Playlist edits, entry read-back and the status report.
#include "core.h"
#include "core_hooks.h"
#include "core_lock.h"
#include "log.h"
#include "mlt_handles.h"

namespace {

// Fills an entry from the playlist's clip information (playlist locked).
bool read_entry(mlt_playlist pl, int idx, vantrel_playlist_item* item) {
  mlt_playlist_clip_info info;
  // On failure the item keeps what it held; both callers pass a freshly defaulted one, so an
  // unreadable entry shows as defaults.
  if (mlt_playlist_get_clip_info(pl, &info, idx) != 0) return false;
  if (info.producer) core_get_object_cookie(MLT_PRODUCER_SERVICE(info.producer), &item->clip.name, &item->clip.cookie);
  item->length = info.length;
  item->clip.in = info.frame_in;
  item->clip.dur = info.frame_count;
  item->start = info.start;
  item->idx = idx;
  // MLT's figure counts plays: 3 plays give 2 repetitions, 1 gives 0, and the test keeps a 0 from
  // turning into -1.
  item->repeat = info.repeat > 0 ? info.repeat - 1 : 0;  // repetitions after the first play
  item->pos = 0;
  return true;
}

// The result-0 edits keep 0 for their callers but say when MLT refused.
void log_edit(const char* fn, int r) {
  if (r != 0) log_msg(LOG_ERROR, "%s: mlt refused, r=%d", fn, r);
}

}  // namespace

// A null service or a missing property yields an empty string, so a caller's old text does not
// survive the call. Either output may be null when only the other is wanted.
void core_get_object_cookie(mlt_service service, std::string* object, std::string* cookie) {
  mlt_properties props = MLT_SERVICE_PROPERTIES(service);
  const char* o = service ? mlt_properties_get(props, "object") : nullptr;
  const char* c = service ? mlt_properties_get(props, "cookie") : nullptr;
  if (object) *object = o ? o : "";
  if (cookie) *cookie = c ? c : "";
}

// Null texts are stored as empty strings. Both pairs of properties are written together so that
// they agree; core_get_object_cookie reads back the plain pair.
void core_set_object_cookie(mlt_service service, const char* object, const char* cookie) {
  if (!service) return;
  mlt_properties props = MLT_SERVICE_PROPERTIES(service);
  mlt_properties_set(props, "object", object ? object : "");
  mlt_properties_set(props, "cookie", cookie ? cookie : "");
  mlt_properties_set(props, "meta.attr.vantrel.object", object ? object : "");
  mlt_properties_set(props, "meta.attr.vantrel.cookie", cookie ? cookie : "");
}

// Takes the engine mutex again when called from core_playlist_insert2, which works because that
// mutex is recursive. The producer reference stays with the caller whatever the result. Both in
// and out are frame numbers that belong to the clip.
int core_playlist_insert_producer(io_ctx* ctx, int idx, mlt_producer producer, int in, int out) {
  EngineLock lk(ctx);
  core_ctx* core = lk.core();
  if (!core || !producer) return -22;
  if (ctx->status != IO_PLAYING) return -19;
  // Counted up before MLT is asked, so a refused insertion changes the generation too: a new
  // number means "read the list again", not "the list differs".
  ctx->generation++;
  PlaylistLock pl(core->playlist);
  if (idx == -1) return mlt_playlist_append_io(core->playlist, producer, in, out);
  return mlt_playlist_insert(core->playlist, producer, idx, in, out);
}

// The engine mutex is held from the status check to the insertion, so the engine cannot leave
// IO_PLAYING under that mutex while the clip is being built. The playlist lock is taken only for
// the insertion itself, so the output can go on fetching frames during a slow build.
int core_playlist_insert2(io_ctx* ctx, int idx, const vantrel_io_clip_t& clip) {
  EngineLock lk(ctx);
  core_ctx* core = lk.core();
  if (!core) return -22;
  if (ctx->status != IO_PLAYING) return -19;
  auto& hooks = core_hooks_get();
  if (!hooks.build_clip) {
    log_msg(LOG_ERROR, "core_playlist_insert2: no clip builder for [%s]", clip.name.c_str());
    return -22;
  }
  mlt_producer producer = nullptr;
  int r = hooks.build_clip(ctx, clip, &producer);
  if (r < 0) return r;
  if (!producer) return -22;
  // The out point is the last frame played, hence the -1: in 100 with dur 50 gives out 149.
  r = core_playlist_insert_producer(ctx, idx, producer, clip.in, clip.in + clip.dur - 1);
  // Runs after a failed insertion as well; the creation reference is then the last one and the
  // producer is freed here.
  mlt_producer_close(producer);  // the playlist keeps its own reference
  return r;
}

int core_playlist_insert(io_ctx* ctx, int idx, const char* name, int in, int dur, const char* overlay_name,
                         const char* overlay_pos, const char* cookie) {
  // A null text becomes an empty one, and a longer text is cut to IO_TEXT_MAX bytes.
  auto cut = [](const char* s) { return std::string(s ? s : "").substr(0, IO_TEXT_MAX); };
  vantrel_io_clip_t clip;
  clip.name = cut(name);
  clip.in = in;
  clip.dur = dur;
  clip.overlay_name = cut(overlay_name);
  clip.overlay_pos = cut(overlay_pos);
  clip.cookie = cut(cookie);
  return core_playlist_insert2(ctx, idx, clip);
}

int core_playlist_append(io_ctx* ctx, const char* name, int in, int dur, const char* overlay_name,
                         const char* overlay_pos, const char* cookie) {
  return core_playlist_insert(ctx, -1, name, in, dur, overlay_name, overlay_pos, cookie);
}

int core_playlist_append2(io_ctx* ctx, const vantrel_io_clip_t& clip) { return core_playlist_insert2(ctx, -1, clip); }

int core_playlist_remove(io_ctx* ctx, int idx) {
  // The removed clip is closed once the locks are given back: closing its
  // decoders takes milliseconds, and the output's next fetch waits for the
  // playlist lock (the automation removes the last clip right after the
  // next one's Play, while the output renders that clip's first frame).
  ProducerPtr removed;
  // Locals are destroyed in reverse order, so the playlist lock goes first, then the engine mutex,
  // then the clip. Declaring the clip's holder below the locks would close it while they are held.
  EngineLock lk(ctx);
  core_ctx* core = lk.core();
  if (!core) return -22;
  if (ctx->status != IO_PLAYING) return -1;
  ctx->generation++;
  PlaylistLock pl(core->playlist);
  // Checked under the playlist lock so that the count still holds at the removal. An empty
  // playlist refuses index 0 here too.
  if (idx < 0 || idx >= mlt_playlist_count(core->playlist)) return -2;
  if (mlt_producer clip = mlt_playlist_get_clip(core->playlist, idx)) {
    // mlt_playlist_get_clip lends its pointer; without a reference of our own the removal could
    // free the clip at once, under both locks.
    mlt_properties_inc_ref(MLT_PRODUCER_PROPERTIES(clip));
    removed.reset(clip);
  }
  log_edit("core_playlist_remove", mlt_playlist_remove(core->playlist, idx));
  return 0;
}

int core_playlist_move(io_ctx* ctx, int from, int to) {
  EngineLock lk(ctx);
  core_ctx* core = lk.core();
  if (!core) return -22;
  // Outside playback this is a successful no-op that leaves the generation alone; repeat, resize
  // and clear do the same, while insert and remove return an error.
  if (ctx->status != IO_PLAYING) return 0;
  {
    PlaylistLock pl(core->playlist);
    log_edit("core_playlist_move", mlt_playlist_move(core->playlist, from, to));
  }
  // The playlist lock is already released here; the engine mutex still covers the counter, and
  // readers take that mutex too.
  ctx->generation++;
  return 0;
}

int core_playlist_repeat_clip(io_ctx* ctx, int idx, int count) {
  EngineLock lk(ctx);
  core_ctx* core = lk.core();
  if (!core) return -22;
  if (ctx->status != IO_PLAYING) return 0;
  // MLT counts plays; the engine counts repetitions after the first play.
  {
    PlaylistLock pl(core->playlist);
    // A count of 2 becomes 3 plays and 0 becomes 1; a negative count is taken as no repetition.
    log_edit("core_playlist_repeat_clip", mlt_playlist_repeat_clip(core->playlist, idx, count < 0 ? 1 : count + 1));
  }
  ctx->generation++;
  return 0;
}

int core_playlist_resize_clip(io_ctx* ctx, int idx, int in, int out) {
  EngineLock lk(ctx);
  core_ctx* core = lk.core();
  if (!core) return -22;
  if (ctx->status != IO_PLAYING) return 0;
  {
    PlaylistLock pl(core->playlist);
    // Both ends are included: in 0 and out 24 leave 25 frames.
    log_edit("core_playlist_resize_clip", mlt_playlist_resize_clip(core->playlist, idx, in, out));
  }
  ctx->generation++;
  return 0;
}

int core_playlist_clear(io_ctx* ctx) {
  EngineLock lk(ctx);
  core_ctx* core = lk.core();
  if (!core) return -22;
  if (ctx->status != IO_PLAYING) return 0;
  {
    PlaylistLock pl(core->playlist);
    log_edit("core_playlist_clear", mlt_playlist_clear(core->playlist));
  }
  ctx->generation++;
  return 0;
}

// An index outside the list still returns 0, with the item at its defaults, so the result alone
// does not tell whether an entry was found.
int core_playlist_item(io_ctx* ctx, int idx, vantrel_playlist_item* item) {
  EngineLock lk(ctx);
  core_ctx* core = lk.core();
  if (!core || !item) return -22;
  if (ctx->status != IO_PLAYING) return -2;
  *item = vantrel_playlist_item();
  PlaylistLock pl(core->playlist);
  if (idx >= 0 && idx < mlt_playlist_count(core->playlist)) {
    read_entry(core->playlist, idx, item);
    item->repeat = 0;  // an entry read alone does not report its repeat count
  }
  return 0;
}

// Returns the number of entries or a negative error; each output pointer may be null.
int core_playlist_items(io_ctx* ctx, int* gen, int* pos, int* cur_idx, std::vector<vantrel_playlist_item>* items) {
  EngineLock lk(ctx);
  core_ctx* core = lk.core();
  if (!core) return -22;
  // Filled before the status check, so a caller that gets -2 still learns the current generation.
  if (gen) *gen = ctx->generation;
  if (ctx->status != IO_PLAYING) return -2;
  // One lock spans position, current index and entries, so they describe the same moment and no
  // fetch moves the position between them.
  PlaylistLock pl(core->playlist);
  int count = mlt_playlist_count(core->playlist);
  if (pos) *pos = static_cast<int>(mlt_producer_position(mlt_playlist_producer(core->playlist)));
  if (cur_idx) *cur_idx = mlt_playlist_current_clip(core->playlist);
  if (items) {
    // Sized up front so that vector index and playlist index stay equal even when an entry cannot
    // be read.
    items->assign(count > 0 ? count : 0, vantrel_playlist_item());
    for (int i = 0; i < count; ++i) read_entry(core->playlist, i, &(*items)[i]);
  }
  return count;
}

int core_get_status(io_ctx* ctx, vantrel_status* st) {
  EngineLock lk(ctx);
  core_ctx* core = lk.core();
  if (!core || !st) return -22;
  *st = vantrel_status();
  st->status = ctx->status;
  st->playlist_gen = ctx->generation;
  st->loop = ctx->loop;
  if (ctx->status == IO_PLAYING) {
    PlaylistLock pl(core->playlist);
    mlt_producer producer = mlt_playlist_producer(core->playlist);
    st->playlist_dur = mlt_producer_get_length(producer);
    st->playlist_pos = static_cast<int>(mlt_producer_position(producer));
    st->playlist_count = mlt_playlist_count(core->playlist);
    // With an empty playlist the clip fields keep their defaults.
    if (st->playlist_count > 0) {
      st->clip_idx = mlt_playlist_current_clip(core->playlist);
      mlt_playlist_clip_info info;
      if (mlt_playlist_get_clip_info(core->playlist, &info, st->clip_idx) == 0) {
        st->clip_start = info.start;
        st->clip_length = info.length;
        st->clip_in = info.frame_in;
        st->clip_dur = info.frame_count;
        // Counted from the clip's start in the playlist, not from its in point: position 260 in a
        // clip starting at 250 gives 10, whatever clip_in is.
        st->clip_pos = st->playlist_pos - st->clip_start;
        if (info.producer) core_get_object_cookie(MLT_PRODUCER_SERVICE(info.producer), &st->name, &st->cookie);
      }
    }
    st->playlist_speed = mlt_producer_get_speed(producer);
    st->tc_src = io_setting_int(ctx, "playback_timecode_src");
  } else if (ctx->status == IO_RECORD_CUED || ctx->status == IO_RECORDING) {
    // Unlike in playback, the playlist is tested first here, and its fields keep their defaults
    // without one.
    if (core->playlist) {
      mlt_producer producer = mlt_playlist_producer(core->playlist);
      st->playlist_dur = mlt_producer_get_length(producer);
      st->playlist_pos = static_cast<int>(mlt_producer_position(producer));
      st->playlist_count = mlt_playlist_count(core->playlist);
    }
    st->playlist_speed = 1.0;
    auto& hooks = core_hooks_get();
    // Called with the engine mutex held and the playlist fields already filled, so the hook can
    // replace them; tc_src and tc_frames are written after it and override what it puts there.
    if (hooks.recording_status) hooks.recording_status(ctx, st);
    st->tc_src = io_setting_int(ctx, "record_timecode_src");
  }
  if (ctx->status != IO_IDLE) st->tc_frames = ctx->timecode_frames;
  return 0;
}
