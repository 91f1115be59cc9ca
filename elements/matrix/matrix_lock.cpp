#include "matrix_lock.h"

#include <sys/ipc.h>

#include <cerrno>
#include <cstring>

#include "log.h"

namespace {

// A holder died with the mutex: the segment may be half updated, but every
// field is valid on its own, so the matrix goes on.
void recover(vantrel_elements_matrix* m) {
  pthread_mutex_consistent(&m->mutex);
  log_msg(LOG_ERROR, "%s: EOWNERDEAD", "vantrel_elements_matrix_lock");
}

}  // namespace

int matrix_mutex_lock(vantrel_elements_matrix* m) {
  int r = pthread_mutex_lock(&m->mutex);
  if (r == EOWNERDEAD) {
    recover(m);
    return 0;
  }
  if (r != 0) log_msg(LOG_ERROR, "%s: lock failed with %d (%s)", "vantrel_elements_matrix_lock", r, strerror(r));
  return r;
}

int MatrixLock::wait_until(const timespec& deadline) {
  int r = pthread_cond_clockwait(&m_->cond, &m_->mutex, CLOCK_MONOTONIC, &deadline);
  if (r == EOWNERDEAD) {
    recover(m_);
    return 0;
  }
  return r;
}

int matrix_key(const char* path, const char* who, key_t* key) {
  *key = ftok(path, MATRIX_FTOK_ID);
  if (*key != -1) return 0;
  int e = errno;
  log_msg(LOG_ERROR, "%s:%d ftok failed, r=%d (%s)", who, __LINE__, -e, strerror(e));
  return -e;
}
