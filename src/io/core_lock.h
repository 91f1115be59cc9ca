// The engine mutex around one engine operation.
#pragma once
#include "core.h"

class EngineLock {
 public:
  explicit EngineLock(io_ctx* ctx) : ctx_(ctx) {
    if (ctx_) ctx_->lock.lock();
  }
  ~EngineLock() {
    if (ctx_) ctx_->lock.unlock();
  }
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;
  // The engine object, or null when the record or the engine is missing.
  core_ctx* core() const { return ctx_ ? ctx_->core : nullptr; }

 private:
  io_ctx* ctx_;
};

// The playlist's MLT service lock. MLT holds it while the output fetches
// the playlist's next frame, which moves the playlist's position: an edit
// or a seek under it falls between two fetches, so an edit in front of the
// clip on air moves the position that is really next.
class PlaylistLock {
 public:
  explicit PlaylistLock(mlt_playlist pl) : service_(MLT_PLAYLIST_SERVICE(pl)) { mlt_service_lock(service_); }
  ~PlaylistLock() { mlt_service_unlock(service_); }
  PlaylistLock(const PlaylistLock&) = delete;
  PlaylistLock& operator=(const PlaylistLock&) = delete;

 private:
  mlt_service service_;
};
