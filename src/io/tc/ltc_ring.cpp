#include "ltc_ring.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "log.h"

namespace {

timespec wall_after_us(long us) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_sec += us / 1000000;
  ts.tv_nsec += (us % 1000000) * 1000;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += ts.tv_nsec / 1000000000L;
    ts.tv_nsec %= 1000000000L;
  }
  return ts;
}

// A process that died holding the mutex leaves it "owner died": the events
// are plain words that every push writes whole, so the ring is taken over
// as it is.
int recover(ltc_event_ring* ring, int r) {
  if (r != EOWNERDEAD) return r;
  log_msg(LOG_ERROR, "ltc_client: the previous owner of the ring mutex died, taking it over");
  return pthread_mutex_consistent(&ring->mutex);
}

int init_sync(ltc_event_ring* ring) {
  pthread_mutexattr_t ma;
  pthread_mutexattr_init(&ma);
  pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
  int r = pthread_mutex_init(&ring->mutex, &ma);
  pthread_mutexattr_destroy(&ma);
  if (r) return r;
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
  r = pthread_cond_init(&ring->cond, &ca);
  pthread_condattr_destroy(&ca);
  return r;
}

}  // namespace

int ltc_client_events_map(const char* path, ltc_event_ring** ring) {
  if (!path || !ring) return -EINVAL;
  *ring = nullptr;
  key_t key = ftok(path, LTC_RING_PROJ_ID);
  if (key == -1) return -errno;
  int result = 0;
  int id = shmget(key, LTC_RING_SIZE, IPC_CREAT | IPC_EXCL | 0666);
  if (id == -1) {
    if (errno != EEXIST) return -errno;
    result = EEXIST;
    id = shmget(key, LTC_RING_SIZE, 0666);
    if (id == -1) return -errno;
  }
  void* at = shmat(id, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) return -errno;
  auto* r = static_cast<ltc_event_ring*>(at);
  if (result == 0) {
    std::memset(at, 0, LTC_RING_SIZE);
    int e = init_sync(r);
    if (e) {
      shmdt(at);
      return -e;
    }
  }
  *ring = r;
  return result;
}

void ltc_client_events_unmap(ltc_event_ring* ring) {
  if (ring) shmdt(ring);
}

int ltc_ring_lock(ltc_event_ring* ring) {
  timespec limit = wall_after_us(LTC_LOCK_LIMIT_US);
  int r = recover(ring, pthread_mutex_timedlock(&ring->mutex, &limit));
  if (r == ETIMEDOUT) return LTC_LOCK_TIMEOUT;
  return -r;
}

void ltc_ring_unlock(ltc_event_ring* ring) { pthread_mutex_unlock(&ring->mutex); }

int ltc_client_push(ltc_event_ring* ring, const ltc_event* e) {
  if (!ring || !e) return -EINVAL;
  int r = ltc_ring_lock(ring);
  if (r) return r;
  std::memmove(&ring->events[1], &ring->events[0], sizeof(ltc_event) * (LTC_EVENTS - 1));
  ring->events[0] = *e;
  pthread_cond_broadcast(&ring->cond);
  ltc_ring_unlock(ring);
  return 0;
}

int ltc_client_push_to(const char* path, const ltc_event* e) {
  ltc_event_ring* ring = nullptr;
  int r = ltc_client_events_map(path, &ring);
  if (r != EEXIST) {
    // A ring made just now has no reader waiting on it yet: it stays, empty.
    ltc_client_events_unmap(ring);
    return -2;
  }
  r = ltc_client_push(ring, e);
  ltc_client_events_unmap(ring);
  return r;
}

int ltc_client_top(ltc_event_ring* ring, ltc_event* e, long wait_us) {
  if (!ring || !e) return -EINVAL;
  int r = ltc_ring_lock(ring);
  if (r) return r;
  // Without a wait the condition is not touched: its wake-up takes the
  // mutex again without a time limit, which a reader of every frame must
  // never risk.
  int w = ETIMEDOUT;
  if (wait_us > 0) {
    timespec until = wall_after_us(wait_us);
    w = recover(ring, pthread_cond_timedwait(&ring->cond, &ring->mutex, &until));
  }
  *e = ring->events[0];
  ltc_ring_unlock(ring);
  return -w;
}

int64_t ltc_client_now_us() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
