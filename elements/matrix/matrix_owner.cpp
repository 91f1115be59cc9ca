// The owner's side of the segment: create, initialise, tick and release.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"
#include "matrix.h"
#include "matrix_lock.h"

int vantrel_elements_matrix_create(vantrel_elements_matrix** out, const char* path) {
  if (!out || !path) return -22;
  key_t key;
  if (int r = matrix_key(path, __func__, &key); r != 0) return r;
  // Group access only: every element runs under the playout group, and a
  // world-writable segment would let any local user corrupt the matrix.
  int id = shmget(key, MATRIX_SEGMENT_SIZE, IPC_CREAT | IPC_EXCL | 0660);
  if (id < 0) {
    int e = errno;
    log_msg(LOG_ERROR, "%s:%d shmget(0x%.8X) failed, r=%d (%s)", __func__, __LINE__, static_cast<unsigned>(key), -e,
            strerror(e));
    return -e;
  }
  void* addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    int e = errno;
    log_msg(LOG_ERROR, "%s:%d shmat failed, r=%d (%s)", __func__, __LINE__, -e, strerror(e));
    shmctl(id, IPC_RMID, nullptr);
    return -e;
  }
  auto* m = static_cast<vantrel_elements_matrix*>(addr);
  memset(addr, 0, MATRIX_SEGMENT_SIZE);
  m->shmid = id;
  m->owner_pid = getpid();
  m->size = static_cast<int64_t>(MATRIX_SEGMENT_SIZE);
  auto& slot = m->apps[0];
  slot.pid = getpid();
  ssize_t n = readlink("/proc/self/exe", slot.exe, sizeof slot.exe);
  (void)n;
  *out = m;
  return 0;
}

int vantrel_elements_matrix_init_sync(vantrel_elements_matrix* m) {
  if (!m) return -22;
  pthread_mutexattr_t ma;
  pthread_mutexattr_init(&ma);
  pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
  int r = pthread_mutex_init(&m->mutex, &ma);
  pthread_mutexattr_destroy(&ma);
  if (r != 0) return -r;
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
  r = pthread_cond_init(&m->cond, &ca);
  pthread_condattr_destroy(&ca);
  if (r != 0) return -r;
  for (int i = 0; i < MATRIX_TABLE_SIZE; ++i) {
    m->inputs[i] = MATRIX_NO_FRAME;
    m->input_view[i] = MATRIX_NO_FRAME;
    m->outputs[i] = MATRIX_NO_FRAME;
    m->routes[i] = 0;
  }
  return 0;
}

int vantrel_elements_matrix_release(vantrel_elements_matrix* m) {
  if (!m) return -22;
  int id = m->shmid;
  // The condition and the mutex are left as they are: a client killed in a
  // tick wait stays counted as a waiter, so destroying the condition would
  // block the owner for ever, and clients still attached keep waiting on
  // both with their time limits until they see the owner gone. They go
  // with the segment.
  if (shmctl(id, IPC_RMID, nullptr) != 0) {
    int e = errno;
    log_msg(LOG_ERROR, "%s:%d shmctl(shmid=%d, IPC_RMID) failed, r=%d (%s)", __func__, __LINE__, id, -e, strerror(e));
    return -e;
  }
  shmdt(m);  // the segment goes once the last client has detached too
  return 0;
}

int64_t vantrel_elements_matrix_owner_tick(vantrel_elements_matrix* m) {
  if (!m) return -22;
  MatrixLock lock(m);
  if (lock.result()) return -lock.result();
  m->tick++;
  m->tick_time = vantrel_elements_matrix_now_ns();
  pthread_cond_broadcast(&m->cond);
  return static_cast<int64_t>(m->tick);
}
