// The segment mutex as an RAII lock. The mutex is robust: when a holder
// died, the next lock (or the return from a condition wait) makes it
// consistent again and counts as success.
#pragma once
#include <sys/types.h>

#include <ctime>

#include "matrix_layout.h"

// Locks the segment mutex: 0, or the positive error of a failed lock.
int matrix_mutex_lock(vantrel_elements_matrix* m);

// The segment key of a path; a failure is logged for the operation who.
// 0, or a negative errno value.
int matrix_key(const char* path, const char* who, key_t* key);

class MatrixLock {
 public:
  explicit MatrixLock(vantrel_elements_matrix* m) : m_(m), result_(matrix_mutex_lock(m)) {}
  ~MatrixLock() {
    if (result_ == 0 && !released_) pthread_mutex_unlock(&m_->mutex);
  }
  MatrixLock(const MatrixLock&) = delete;
  MatrixLock& operator=(const MatrixLock&) = delete;

  // 0 when held, else the positive error of the lock.
  int result() const { return result_; }
  // Waits on the tick condition until the CLOCK_MONOTONIC deadline:
  // 0, or ETIMEDOUT; the mutex is held again either way.
  int wait_until(const timespec& deadline);
  // Keeps the mutex locked past this object (the tick waits return so).
  void keep() { released_ = true; }

 private:
  vantrel_elements_matrix* m_;
  int result_;
  bool released_ = false;
};
