// Attach, registration, frame references and the frame tables.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"
#include "matrix.h"
#include "matrix_lock.h"

namespace {

// Linear scan for the first slot with this pid, -1 if there is none. A pid of 0 finds the first
// slot without a process, which attach uses as its fallback.
int find_app(const vantrel_elements_matrix* m, int64_t pid) {
  for (int i = 0; i < MATRIX_APP_SLOTS; ++i) {
    if (m->apps[i].pid == pid) return i;
  }
  return -1;
}

// The header must describe frames this library can address before any
// client trusts it: a bad count or geometry would send every reader past
// the segment or its frames.
bool header_valid(const vantrel_elements_matrix* m) {
  const char* field = nullptr;
  long long value = 0;
  if (m->frame_count < 1 || m->frame_count > MATRIX_MAX_FRAMES) {
    field = "frame count";
    value = m->frame_count;
  } else if (m->width <= 0) {
    field = "width";
    value = m->width;
  } else if (m->height <= 0) {
    field = "height";
    value = m->height;
  } else if (m->rate_num <= 0) {
    field = "rate num";
    value = m->rate_num;
  } else if (m->rate_den <= 0 ||
             static_cast<long long>(m->rate_den) * 48000 / m->rate_num > MATRIX_AUDIO_SAMPLES) {
    // Also reached when one frame period at 48000 samples per second exceeds the audio array: a
    // rate of 25/1 gives 1920 and passes, 22/1 gives 2181 and is refused.
    field = "rate den";
    value = m->rate_den;
  } else {
    long long row = static_cast<long long>(m->width) * matrix_bytes_per_pixel(m->format);
    for (int i = 0; i < m->frame_count; ++i) {
      const auto& f = m->frames[i];
      // Frames that are not allocated are skipped, since their pitch means nothing yet. A
      // 1920-pixel row needs 15360 bytes in the 16-bit format and 7680 otherwise; a larger pitch
      // is accepted as padding.
      if (f.allocated != 0 && f.pitch < row) {
        field = "pitch";
        value = f.pitch;
        break;
      }
    }
  }
  if (!field) return true;
  log_msg(LOG_ERROR, "%s:%d invalid matrix header: %s=%lld", "vantrel_elements_matrix_attach", __LINE__, field, value);
  return false;
}

void register_app(vantrel_elements_app_slot* slot) {
  slot->pid = getpid();
  // readlink writes no terminator, so the cleared buffer supplies it for paths shorter than 256
  // bytes.
  memset(slot->exe, 0, sizeof slot->exe);
  ssize_t n = readlink("/proc/self/exe", slot->exe, sizeof slot->exe);
  (void)n;  // a missing path leaves the name empty; the slot still counts
  // A reused slot may still carry counts from its former process; the new one must start with
  // none.
  slot->frames_held = 0;
  memset(slot->refs, 0, sizeof slot->refs);
}

// Reference operations without the NULL and lock checks, for callers that
// already hold the mutex.
int incref_locked(vantrel_elements_matrix* m, int idx, int64_t pid, const char* who) {
  if (idx < 0 || idx >= MATRIX_MAX_FRAMES) return -34;
  // Pid 0 stands for the owner, which is how the frame tables charge their references.
  if (pid == 0) pid = m->owner_pid;
  int r = ++m->frames[idx].refcount;
  int s = find_app(m, pid);
  if (s < 0) {
    log_msg(LOG_ERROR, "%s:%d not owned frame: idx=%d, pid=%ld", who, __LINE__, idx, static_cast<long>(pid));
    return r;
  }
  auto& app = m->apps[s];
  // frames_held counts distinct frames, not references: taking frame 5 twice leaves refs[5] at 2
  // and frames_held at 1.
  if (app.refs[idx] == 0) app.frames_held++;
  app.refs[idx]++;
  return r;
}

int decref_locked(vantrel_elements_matrix* m, int idx, int64_t pid, const char* who) {
  if (idx < 0 || idx >= MATRIX_MAX_FRAMES) return -34;
  if (pid == 0) pid = m->owner_pid;
  auto& frame = m->frames[idx];
  // All checks come before the first change, so a refused decref leaves both the frame and the
  // slot counts as they were.
  if (frame.refcount == 0) {
    log_msg(LOG_ERROR, "%s:%d idx=%d not referenced", who, __LINE__, idx);
    return -2;
  }
  int s = find_app(m, pid);
  if (s < 0) {
    log_msg(LOG_ERROR, "%s:%d app pid not registred: idx=%d, pid=%ld", who, __LINE__, idx, static_cast<long>(pid));
    return -52;
  }
  auto& app = m->apps[s];
  if (app.refs[idx] == 0) {
    log_msg(LOG_ERROR, "%s:%d not owned frame: idx=%d, pid=%ld", who, __LINE__, idx, static_cast<long>(pid));
    return -43;
  }
  // The slot's count and the frame's count go down together. The result is what remains on the
  // frame; at 0 vantrel_elements_matrix_frame_get_free may hand it out again.
  if (--app.refs[idx] == 0) app.frames_held--;
  return --frame.refcount;
}

// A table entry handed out with a reference: -104 stays -104, an entry that
// names no frame of the matrix is refused and takes no reference.
int table_get(vantrel_elements_matrix* m, const int32_t* table, int n, const char* who) {
  if (!m) return -22;
  if (n < 0 || n >= MATRIX_TABLE_SIZE) return -34;
  // One lock covers both reading the entry and taking the reference. Otherwise the entry could be
  // replaced in between and its frame reused before this process holds it. The caller has to drop
  // the reference with a decref.
  MatrixLock lock(m);
  if (lock.result()) return -lock.result();
  int idx = table[n];
  // Tested before the range check, because -104 is an ordinary empty entry and would otherwise be
  // logged as a bad index.
  if (idx == MATRIX_NO_FRAME) return idx;
  if (idx < 0 || idx >= m->frame_count || idx >= MATRIX_MAX_FRAMES) {
    log_msg(LOG_ERROR, "%s:%d bad frame index %d in entry %d", who, __LINE__, idx, n);
    return -34;
  }
  incref_locked(m, idx, getpid(), who);
  return idx;
}

}  // namespace

int vantrel_elements_matrix_attach(vantrel_elements_matrix** out, const char* path) {
  if (!out || !path) return -22;
  key_t key;
  if (int r = matrix_key(path, __func__, &key); r != 0) return r;
  // Without IPC_CREAT this only opens a segment that exists already, and it fails if that segment
  // is smaller than the layout.
  int id = shmget(key, MATRIX_SEGMENT_SIZE, 0666);
  if (id < 0) {
    int e = errno;
    log_msg(LOG_ERROR, "%s:%d shmget failed, r=%d (%s)", __func__, __LINE__, -e, strerror(e));
    return -e;
  }
  void* addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    int e = errno;
    log_msg(LOG_ERROR, "%s:%d shmat failed, r=%d (%s)", __func__, __LINE__, -e, strerror(e));
    return -e;
  }
  auto* m = static_cast<vantrel_elements_matrix*>(addr);
  int result = 0;
  {
    // The inner block ends the lock object's life before the shmdt below, since the mutex it
    // refers to lies in the mapped segment.
    MatrixLock lock(m);
    if (lock.result()) {
      result = -lock.result();
    } else if (!header_valid(m)) {
      result = -22;
    } else {
      int slot = -1;
      for (int i = 0; i < MATRIX_APP_SLOTS && slot < 0; ++i) {
        // Slots with no process and no frames held come first, so the counts left behind by a
        // leaking process survive as long as possible.
        if (m->apps[i].pid == 0 && m->apps[i].frames_held == 0) slot = i;
      }
      if (slot < 0) {
        log_msg(LOG_ERROR, "%s:%d no more free slots for app registration", __func__, __LINE__);
        // Second choice: a slot without a process whose frames_held is not 0. register_app then
        // wipes those counts.
        slot = find_app(m, 0);
      }
      if (slot < 0) {
        // Without a slot every reference of this process would leak.
        log_msg(LOG_ERROR, "%s:%d no more free slots for app registration", __func__, __LINE__);
        result = -28;
      } else {
        register_app(&m->apps[slot]);
      }
    }
  }
  // On failure the mapping is undone and *out stays untouched, so the caller has nothing to
  // detach.
  if (result != 0) {
    shmdt(addr);
    return result;
  }
  *out = m;
  return 0;
}

int vantrel_elements_matrix_detach(vantrel_elements_matrix* m) {
  if (!m) return -22;
  {
    MatrixLock lock(m);
    if (lock.result() == 0) {
      int s = find_app(m, getpid());
      if (s < 0) {
        log_msg(LOG_ERROR, "%s:%d this app not found in registration table", __func__, __LINE__);
      } else if (m->apps[s].frames_held != 0) {
        // The slot stays registered so that the owner can see the leak.
        log_msg(LOG_ERROR, "%s:%d this app (%.256s) has leaked %d frames", __func__, __LINE__, m->apps[s].exe,
                m->apps[s].frames_held);
      } else {
        m->apps[s].pid = 0;
      }
    }
  }
  // Runs whatever happened above, even if the lock failed or frames leaked; after a successful
  // return m must not be used.
  if (shmdt(m) != 0) {
    int e = errno;
    log_msg(LOG_ERROR, "%s:%d shmdt failed, r=%d (%s)", __func__, __LINE__, -e, strerror(e));
    return -e;
  }
  return 0;
}

int vantrel_elements_matrix_lock(vantrel_elements_matrix* m) {
  if (!m) return -22;
  return matrix_mutex_lock(m);
}

int vantrel_elements_matrix_unlock(vantrel_elements_matrix* m) {
  if (!m) return -22;
  return pthread_mutex_unlock(&m->mutex);
}

// The pid selects the app slot that is charged, so a process can account a reference to another
// one; 0 charges the owner. The result is the frame's new count.
int vantrel_elements_matrix_frame_incref_int(vantrel_elements_matrix* m, int idx, pid_t pid) {
  if (!m) return -22;
  if (idx < 0 || idx >= MATRIX_MAX_FRAMES) return -34;
  MatrixLock lock(m);
  if (lock.result()) return -lock.result();
  return incref_locked(m, idx, pid, __func__);
}

int vantrel_elements_matrix_frame_decref_int(vantrel_elements_matrix* m, int idx, pid_t pid) {
  if (!m) return -22;
  if (idx < 0 || idx >= MATRIX_MAX_FRAMES) return -34;
  MatrixLock lock(m);
  if (lock.result()) return -lock.result();
  return decref_locked(m, idx, pid, __func__);
}

int vantrel_elements_matrix_frame_incref(vantrel_elements_matrix* m, int idx) {
  return vantrel_elements_matrix_frame_incref_int(m, idx, getpid());
}

int vantrel_elements_matrix_frame_decref(vantrel_elements_matrix* m, int idx) {
  return vantrel_elements_matrix_frame_decref_int(m, idx, getpid());
}

int vantrel_elements_matrix_set_input(vantrel_elements_matrix* m, int input, int idx) {
  if (!m) return -22;
  if (input < 0 || input >= MATRIX_TABLE_SIZE) return -34;
  MatrixLock lock(m);
  if (lock.result()) return -lock.result();
  // Entry 0 is reserved for the process whose pid the segment records as owner; others get -1.
  if (input == 0 && getpid() != m->owner_pid) {
    log_msg(LOG_ERROR, "%s: input 0 writable only by matrix, frame_idx=%d", __func__, idx);
    return -1;
  }
  if (idx < 0 || idx >= MATRIX_MAX_FRAMES) return -34;
  int old = m->inputs[input];
  // The table's reference is charged to the owner, so the caller keeps its own and still has to
  // drop it. Taking the new reference before dropping the old keeps the count above 0 when the
  // same frame is set again: 2, 3, 2.
  incref_locked(m, idx, 0, __func__);
  m->inputs[input] = idx;
  decref_locked(m, old, 0, __func__);  // -34 for an empty entry, nothing to drop
  return 0;
}

int vantrel_elements_matrix_get_output(vantrel_elements_matrix* m, int output) {
  // The table address may only be formed from a valid m; with NULL, table_get returns -22 before
  // it looks at the table.
  return table_get(m, m ? m->outputs : nullptr, output, __func__);
}

int vantrel_elements_matrix_get_input(vantrel_elements_matrix* m, int n) {
  // Reads input_view, not the inputs table that vantrel_elements_matrix_set_input writes, so a
  // frame just set does not appear here through that call alone.
  return table_get(m, m ? m->input_view : nullptr, n, __func__);
}

int vantrel_elements_matrix_frame_get_free(vantrel_elements_matrix* m) {
  if (!m) return -22;
  MatrixLock lock(m);
  if (lock.result()) return -lock.result();
  // First fit: the lowest allocated frame that nobody references. Search and incref share one
  // lock, so two writers cannot receive the same frame. With none free the result is -2.
  for (int i = 0; i < m->frame_count && i < MATRIX_MAX_FRAMES; ++i) {
    auto& f = m->frames[i];
    if (f.allocated == 0 || f.refcount != 0) continue;
    incref_locked(m, i, getpid(), __func__);
    // Only the word of each side block is reset; the data bytes, audio and pixels keep what the
    // last writer left.
    for (auto& block : f.side) block.word = 0;
    return i;
  }
  return -2;
}

int vantrel_elements_matrix_set_route(vantrel_elements_matrix* m, int n, int value) {
  if (!m) return -22;
  if (n < 0 || n >= MATRIX_TABLE_SIZE || value < 0 || value >= MATRIX_TABLE_SIZE) return -34;
  MatrixLock lock(m);
  if (lock.result()) return -lock.result();
  int old = m->routes[n];
  m->routes[n] = value;
  // Goes up on every accepted call, even when the new value equals the old one.
  m->route_generation++;
  return old;
}

// The owner's table operations share the reference helpers above.
int vantrel_elements_matrix_owner_set_output(vantrel_elements_matrix* m, int output, int idx) {
  if (!m) return -22;
  if (output < 0 || output >= MATRIX_TABLE_SIZE) return -34;
  if (idx != MATRIX_NO_FRAME && (idx < 0 || idx >= MATRIX_MAX_FRAMES)) return -34;
  MatrixLock lock(m);
  if (lock.result()) return -lock.result();
  int old = m->outputs[output];
  // There is no incref here, unlike in set_input. A frame from get_free has count 1, keeps it
  // while published and falls to 0 when replaced. Publishing the frame already in the entry
  // therefore needs a fresh reference, or the decref below takes the one the table relies on.
  m->outputs[output] = idx;
  decref_locked(m, old, 0, __func__);
  return 0;
}

int vantrel_elements_matrix_owner_take_input(vantrel_elements_matrix* m, int input) {
  if (!m) return -22;
  if (input < 0 || input >= MATRIX_TABLE_SIZE) return -34;
  MatrixLock lock(m);
  if (lock.result()) return -lock.result();
  int idx = m->inputs[input];
  m->inputs[input] = MATRIX_NO_FRAME;
  // The index returned carries no reference. For an empty entry the decref refuses -104 with -34,
  // which is ignored, and the caller gets -104.
  decref_locked(m, idx, 0, __func__);
  return idx;
}
