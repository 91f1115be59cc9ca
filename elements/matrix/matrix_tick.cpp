// The tick: waits bounded in time, lateness against the frame period.
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "matrix.h"
#include "matrix_lock.h"

namespace {

// The tick each thread last returned with, per segment. A thread's first
// wait on a segment waits for the next tick; later waits return at once
// when a tick came while the thread was busy.
struct LastTick {
  const vantrel_elements_matrix* m = nullptr;
  int32_t shmid = -1;  // a segment attached again at the same address is another one
  uint64_t tick = 0;
};
thread_local LastTick last_tick;

timespec monotonic_after_ms(int ms) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec++;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

// Locks and waits for a tick this thread has not returned with, or the
// deadline. Returns 0 or -110, with the mutex held; a failed lock returns
// its negative error without the mutex.
int tick_wait(vantrel_elements_matrix* m, const timespec& deadline, bool even_only) {
  MatrixLock lock(m);
  if (lock.result()) return -lock.result();
  if (last_tick.m != m || last_tick.shmid != m->shmid) last_tick = {m, m->shmid, m->tick};
  auto wanted = [&] { return m->tick != last_tick.tick && !(even_only && (m->tick & 1)); };
  int r = 0;
  while (!wanted()) {
    // A spurious wake-up changes no counter and waits on.
    if (lock.wait_until(deadline) == ETIMEDOUT && !wanted()) {
      r = -110;
      break;
    }
  }
  if (r == 0) last_tick.tick = m->tick;
  lock.keep();
  return r;
}

void copy_tick(const vantrel_elements_matrix* m, uint64_t* tick_out, uint64_t* time_out) {
  if (tick_out) *tick_out = m->tick;
  if (time_out) *time_out = m->tick_time;
}

int64_t period_ns(const vantrel_elements_matrix* m, int shift) {
  int64_t num = static_cast<int64_t>(m->rate_num) << shift;
  if (num <= 0) return 0;
  return static_cast<int64_t>(m->rate_den) * 1000000000LL / num;
}

}  // namespace

uint64_t vantrel_elements_matrix_now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC_RAW, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000ULL + static_cast<uint64_t>(t.tv_nsec);
}

int vantrel_elements_matrix_wait(vantrel_elements_matrix* m) {
  if (!m) return -22;
  return tick_wait(m, monotonic_after_ms(MATRIX_TICK_WAIT_MS), false);
}

int vantrel_elements_matrix_wait_tick(vantrel_elements_matrix* m, uint64_t* tick_out, uint64_t* time_out) {
  if (!m) return -22;
  int r = tick_wait(m, monotonic_after_ms(MATRIX_TICK_WAIT_MS), false);
  if (r == 0 || r == -110) copy_tick(m, tick_out, time_out);
  return r;
}

int vantrel_elements_matrix_wait_frame_tick(vantrel_elements_matrix* m, uint64_t* tick_out, uint64_t* time_out) {
  if (!m) return -22;
  // In field mode the odd ticks (second fields) are dropped.
  int r = tick_wait(m, monotonic_after_ms(MATRIX_TICK_WAIT_MS), m->fields != 0);
  if (r == 0 || r == -110) copy_tick(m, tick_out, time_out);
  return r;
}

int64_t vantrel_elements_matrix_late_ns(vantrel_elements_matrix* m, uint64_t tick_time) {
  if (!m) return -22;
  return static_cast<int64_t>(vantrel_elements_matrix_now_ns() - tick_time) - period_ns(m, 0);
}

int64_t vantrel_elements_matrix_late_field_ns(vantrel_elements_matrix* m, uint64_t tick_time, int64_t* period_out) {
  if (!m) return -22;
  int64_t period = period_ns(m, m->fields ? 1 : 0);
  if (period_out) *period_out = period;
  return static_cast<int64_t>(vantrel_elements_matrix_now_ns() - tick_time) - period;
}

void vantrel_elements_matrix_attach_delay() { sleep(7); }
