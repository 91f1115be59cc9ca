/*
 * Runs two threads for each engine port. The serial side queues raw command frames; the worker
 * takes them one by one, decodes them and makes the engine calls, while the poller fetches the
 * engine status about every 20 ms. Both threads record their results in the port's bitmap, which
 * like the queue and the last status is guarded by the instance mutex. Engine calls are made
 * without that mutex. vdcp_io_join waits for both threads, so the instance must be stopping by
 * then.
 */
#include "vdcp_io.h"

#include <cstring>
#include <mutex>

#include "log.h"
#include "tc_timecode.h"
#include "vdcp_status.h"

namespace {

using Lock = std::unique_lock<std::recursive_mutex>;

// The most entries a play removes from behind the cued clip.
constexpr int VDCP_REMOVE_MAX = 1000;

void set_bit(vdcp_io_port* port, uint32_t code, bool on) {
  std::lock_guard<std::recursive_mutex> g(port->inst->lock);
  status_bit_set(port->bitmap, code, on);
}

// Both bits change under one lock, so a reader holding the mutex never sees a failed cue that
// still counts as in progress.
void cue_failed(vdcp_io_port* port) {
  std::lock_guard<std::recursive_mutex> g(port->inst->lock);
  status_bit_set(port->bitmap, VDCP_ST_CUE_FAILED, true);
  status_bit_set(port->bitmap, VDCP_ST_CUE_IN_PROGRESS, false);
}

// Resolves the ID to a library object, readies the engine if needed and inserts the clip at the
// head of the playlist. Progress and result are reported only through the status bits, as no
// caller waits for a return value. in and dur are frames; a plain CUE passes 0 for both.
void io_async_cue(vdcp_io_port* port, const std::string& id, int in, int dur) {
  static const char* fn = "io_async_cue";
  vdcp_instance* inst = port->inst;
  const char* url = inst->io_url[port->idx].c_str();
  std::string object = inst->root + "/" + id + "#";
  // The ID becomes part of an object path, so it is checked before the first engine call.
  if (!vdcp_id_is_safe(id)) {
    cue_failed(port);
    log_msg(LOG_ERROR, "%s: refused id [%s] (upper directory), idx=%d", fn, id.c_str(), port->idx);
    return;
  }
  // The engine resolves a name in the library, not a full path: insert the
  // answer's object.
  std::vector<char> value(VANTREL_TEXT), found(VANTREL_TEXT);
  int r = vantrel_io_basename_item(url, object.c_str(), value.data(), found.data(), nullptr);
  if (r < 0) {
    cue_failed(port);
    log_msg(LOG_ERROR, "%s: vantrel_io_basename_item(%s)=%d, idx=%d", fn, object.c_str(), r, port->idx);
    return;
  }
  // The name has been resolved, so the failure of an earlier cue no longer counts. A failing
  // status call below sets the bit again.
  set_bit(port, VDCP_ST_CUE_FAILED, false);
  auto st = std::make_unique<vantrel_status>();
  r = vantrel_getstatus(url, st.get());
  if (r < 0) {
    cue_failed(port);
    log_msg(LOG_ERROR, "%s: vantrel_getstatus()=%d, idx=%d", fn, r, port->idx);
    return;
  }
  // Negative states take this branch too. At status 1 the clip is inserted without interrupting
  // the engine.
  if (st->status != 1) {
    // An idle engine is made ready to play the clip it gets: results are
    // not checked, the insertion tells.
    vantrel_stop(url);
    vantrel_cue_play(url);
    vantrel_pause(url);
    vantrel_playlist_loop(url, 0);
  }
  // Index 0 puts the clip ahead of the existing entries, which move to index 1 and up.
  // io_async_play depends on this when it seeks to entry 0 and removes entry 1.
  r = vantrel_playlist_insert(url, 0, found.data(), in, dur, "", "", id.c_str());
  std::lock_guard<std::recursive_mutex> g(inst->lock);
  if (r < 0) {
    log_msg(LOG_ERROR, "%s: vantrel_playlist_insert(%s)=%d, idx=%d", fn, found.data(), r, port->idx);
  } else {
    status_bit_set(port->bitmap, VDCP_ST_CUED, true);
  }
  status_bit_set(port->bitmap, VDCP_ST_CUE_IN_PROGRESS, false);
}

// Without a cued clip this is a plain play that leaves the playlist alone. With one, it seeks to
// the start of entry 0, plays and then clears the entries behind it. A failed seek ends it before
// anything is played or removed.
void io_async_play(vdcp_io_port* port) {
  const char* url = port->inst->io_url[port->idx].c_str();
  bool cued;
  {
    std::lock_guard<std::recursive_mutex> g(port->inst->lock);
    cued = status_bit_test(port->bitmap, VDCP_ST_CUED);
  }
  if (!cued) {
    vantrel_play(url);
    return;
  }
  int r = vantrel_playlist_seek_to(url, 0, 0);
  if (r < 0) {
    log_msg(LOG_ERROR, "%s: vantrel_playlist_seek_to(0,0)=%d, idx=%d", "io_async_play", r, port->idx);
    return;
  }
  vantrel_play(url);
  // The engine playlist keeps only the clip just cued: entry 1 is removed
  // until the engine refuses. It cannot hold more entries than its last
  // status counted (one more when that count predates the cue's insert),
  // and never more than VDCP_REMOVE_MAX, so an engine that takes every
  // remove cannot keep the worker here; a stop ends the loop too.
  int count = 0;
  {
    std::lock_guard<std::recursive_mutex> g(port->inst->lock);
    count = port->last.playlist_count;
  }
  // A last count of 3 allows 4 removals; a count of 0, or of 1000 and more, allows 1000.
  int bound = count > 0 && count < VDCP_REMOVE_MAX ? count + 1 : VDCP_REMOVE_MAX;
  int n = 0;
  while (n < bound && !port->inst->stopping() && vantrel_playlist_remove(url, 1) >= 0) ++n;
  // A refusal or a stop leaves n below bound, so equality means that each permitted removal
  // succeeded.
  if (n == bound)
    log_msg(LOG_ERROR, "%s: vantrel_playlist_remove(1) still succeeds after %d calls, idx=%d", "io_async_play", n,
            port->idx);
}

// Acts on one command taken from the queue, without the mutex.
void io_async_run(vdcp_io_port* port, const std::vector<uint8_t>& cmd) {
  static const char* fn = "io_async_proc";
  const uint8_t* f = cmd.data();
  int n = static_cast<int>(cmd.size());
  // The queue holds only bytes, so the row is looked up again here, checksum included.
  const vdcp_row* row = vdcp_lookup_command(f, n);
  if (!row) {
    log_msg(LOG_ERROR, "%s: failed to parse, idx=%d", fn, port->idx);
    return;
  }
  const char* url = port->inst->io_url[port->idx].c_str();
  log_msg(LOG_INFO, "%s: [%s] idx=%d", fn, row->name, port->idx);
  vdcp_fields in;
  switch (row->id) {
    case VDCP_ID_STOP:
      log_msg(LOG_INFO, "%s: [%s]", fn, row->name);
      vantrel_stop(url);
      {
        std::lock_guard<std::recursive_mutex> g(port->inst->lock);
        status_bit_set(port->bitmap, VDCP_ST_CUED, false);
        status_bit_set(port->bitmap, VDCP_ST_CUE_IN_PROGRESS, false);
      }
      break;
    case VDCP_ID_PLAY:
      log_msg(LOG_INFO, "%s: [%s]", fn, row->name);
      io_async_play(port);
      // Cleared only after io_async_play, which reads this bit to choose between the cued and the
      // plain path. It is cleared even when the seek failed.
      set_bit(port, VDCP_ST_CUED, false);
      break;
    case VDCP_ID_STILL:
      log_msg(LOG_INFO, "%s: [%s]", fn, row->name);
      vantrel_pause(url);
      break;
    case VDCP_ID_STEP:
      log_msg(LOG_INFO, "%s: [%s] step", fn, row->name);
      vantrel_pause(url);
      break;
    case VDCP_ID_CONTINUE:
      log_msg(LOG_INFO, "%s: [%s]", fn, row->name);
      // Goes straight to the engine, so unlike PLAY it leaves the cued bit and the playlist as
      // they are.
      vantrel_play(url);
      break;
    case VDCP_ID_JOG:
    case VDCP_ID_VARY_PLAY:
      log_msg(LOG_INFO, "%s: [%s]", fn, row->name);
      break;
    case VDCP_ID_CUE:
    case VDCP_ID_CUE_WITH_DATA:
      // The serial side checked the frame before it was queued.
      if (vdcp_decode_command(row->id, f, n, &in) != 1) {
        log_msg(LOG_ERROR, "%s: failed to parse, idx=%d", fn, port->idx);
        cue_failed(port);
      } else if (row->id == VDCP_ID_CUE) {
        log_msg(LOG_INFO, "%s: [%s] id='%s'", fn, row->name, in.id.c_str());
        io_async_cue(port, in.id, 0, 0);
      } else {
        log_msg(LOG_INFO, "%s: [%s] id='%s', tc=%.8X, dur=%.8X", fn, row->name, in.id.c_str(), in.start, in.dur);
        io_async_cue(port, in.id, tc_bcd_to_frames(in.start), tc_bcd_to_frames(in.dur));
      }
      break;
    default:
      break;
  }
}

void io_async_proc(vdcp_io_port* port) {
  static const char* fn = "io_async_proc";
  vdcp_instance* inst = port->inst;
  log_msg(LOG_INFO, "%s: entering idx=%d", fn, port->idx);
  // The wait releases the recursive mutex by one level only, so the worker must hold it just once
  // here.
  Lock g(inst->lock);
  for (;;) {
    // Commands still queued at a stop are not played out.
    port->cond.wait(g, [&] { return !port->queue.empty() || inst->stopping(); });
    if (inst->stopping()) break;
    log_msg(LOG_INFO, "%s: idx=%d, ctx->buf_async_size=%d", fn, port->idx, static_cast<int>(port->queue.size()));
    // The command is taken off the queue before it runs. Its place is free at once, so a full
    // queue of commands can wait while one more is being executed.
    std::vector<uint8_t> cmd = std::move(port->queue.front());
    port->queue.pop_front();
    // Engine calls may take long; with the mutex released, the poller can update the bits and new
    // commands can be queued meanwhile. io_async_run also takes the mutex itself where it needs
    // it.
    g.unlock();
    io_async_run(port, cmd);
    g.lock();
  }
  g.unlock();
  log_msg(LOG_INFO, "%s: exiting idx=%d", fn, port->idx);
}

void io_status_proc(vdcp_io_port* port) {
  static const char* fn = "io_status_proc";
  vdcp_instance* inst = port->inst;
  const char* url = inst->io_url[port->idx].c_str();
  log_msg(LOG_INFO, "%s: entering idx=%d", fn, port->idx);
  auto st = std::make_unique<vantrel_status>();
  while (!inst->stopping()) {
    // After a failed poll the last status and its bits simply stay until a later poll succeeds.
    if (vantrel_getstatus(url, st.get()) >= 0) {
      std::lock_guard<std::recursive_mutex> g(inst->lock);
      port->last = *st;
      vdcp_status_apply(port->bitmap, *st);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  log_msg(LOG_INFO, "%s: exiting idx=%d", fn, port->idx);
}

}  // namespace

// The mutex is recursive, so locking again is fine for a caller that already holds it. The bytes
// are copied into the queue, and the caller may reuse its buffer on return.
int io_async_enqueu(vdcp_io_port* port, const uint8_t* bytes, int length) {
  static const char* fn = "io_async_enqueu";
  std::lock_guard<std::recursive_mutex> g(port->inst->lock);
  if (static_cast<int>(port->queue.size()) >= VDCP_QUEUE_MAX) {
    const vdcp_row* row = vdcp_lookup_command(bytes, length);
    log_msg(LOG_ERROR, "%s: queue full (%d), refused [%s] idx=%d", fn, VDCP_QUEUE_MAX,
            row ? row->name : "?", port->idx);
    return -11;
  }
  port->queue.emplace_back(bytes, bytes + length);
  log_msg(LOG_INFO, "%s: ctx->buf_async_size=%d", fn, static_cast<int>(port->queue.size()));
  port->cond.notify_all();
  return 0;
}

// Touches only these three bits; the cue bits belong to the worker. Status -1 sets PLAY_RECORD
// alone, status 1 at speed 0 sets PLAY_RECORD and STILL, and status 0 sets IDLE alone.
void vdcp_status_apply(uint8_t* bitmap, const vantrel_status& st) {
  status_bit_set(bitmap, VDCP_ST_IDLE, st.status == 0);
  status_bit_set(bitmap, VDCP_ST_PLAY_RECORD, st.status != 0);
  status_bit_set(bitmap, VDCP_ST_STILL, st.status > 0 && st.playlist_speed == 0);
}

// Compares whole components between slashes: "a/../b" is refused at its second part, while "a..b"
// passes because the dots are only part of a name. An empty ID passes as one empty component.
bool vdcp_id_is_safe(const std::string& id) {
  size_t b = 0;
  for (;;) {
    size_t e = id.find('/', b);
    std::string part = id.substr(b, e == std::string::npos ? std::string::npos : e - b);
    if (part == "." || part == "..") return false;
    if (e == std::string::npos) return true;
    b = e + 1;
  }
}

void vdcp_io_start(vdcp_instance* inst, int idx) {
  auto port = std::make_unique<vdcp_io_port>();
  port->inst = inst;
  port->idx = idx;
  vdcp_io_port* p = port.get();
  {
    std::lock_guard<std::recursive_mutex> g(inst->lock);
    // The port is stored before its threads start. They use the raw pointer p, so the entry must
    // stay in place until both have been joined.
    inst->io_ctx[idx] = std::move(port);
  }
  p->status_thread = std::thread(io_status_proc, p);
  p->async_thread = std::thread(io_async_proc, p);
}

void vdcp_io_join(vdcp_instance* inst, int idx) {
  vdcp_io_port* p = inst->io_ctx[idx].get();
  if (!p) return;
  {
    // The worker holds the mutex from testing its condition until it sleeps. Notifying under the
    // same mutex therefore cannot fall into that gap and be missed, provided the stop was
    // signalled before.
    std::lock_guard<std::recursive_mutex> g(inst->lock);
    p->cond.notify_all();
    p->cond.notify_all();
  }
  // Joined without the mutex, since both threads may need it to finish; holding it here would
  // deadlock.
  if (p->status_thread.joinable()) p->status_thread.join();
  if (p->async_thread.joinable()) p->async_thread.join();
  std::lock_guard<std::recursive_mutex> g(inst->lock);
  inst->io_ctx[idx].reset();
}
