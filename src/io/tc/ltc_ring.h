// The LTC ring: a System V shared-memory segment of timecode events that an
// outside LTC reader writes and the engine reads. Its key, layout, lock and
// push order are fixed here; both sides go through these calls.
#pragma once
#include <pthread.h>

#include <cstddef>
#include <cstdint>

struct ltc_event {
  uint64_t timestamp;  // wall clock in microseconds when the timecode was read; 0 = no event
  uint64_t bcd;        // timecode in BCD in the low 32 bits; the upper half is not read
  uint64_t writer;     // the writer's own word, never read by the engine
};

inline constexpr int LTC_EVENTS = 128;
inline constexpr size_t LTC_RING_SIZE = 3160;
inline constexpr int LTC_RING_PROJ_ID = 77;
// Every take of the ring mutex gives up after this long: a writer that
// stalls inside the lock must not stall the frames that wait on it.
inline constexpr long LTC_LOCK_LIMIT_US = 4000;
// Result of a call that could not take the mutex within the limit.
inline constexpr int LTC_LOCK_TIMEOUT = -16;  // -EBUSY

struct ltc_event_ring {
  ltc_event events[LTC_EVENTS];  // index 0 the newest
  pthread_mutex_t mutex;         // process-shared, recursive, robust
  pthread_cond_t cond;           // process-shared, broadcast on every push
};
static_assert(sizeof(ltc_event) == 24);
static_assert(offsetof(ltc_event_ring, mutex) == 3072);
static_assert(offsetof(ltc_event_ring, cond) == 3112);
static_assert(sizeof(ltc_event_ring) == LTC_RING_SIZE);

// 0 when it created the segment (zeroed, mutex and condition initialised),
// 17 when it attached an existing one untouched, -errno on failure.
int ltc_client_events_map(const char* path, ltc_event_ring** ring);
void ltc_client_events_unmap(ltc_event_ring* ring);
// Stores e as the newest event (the oldest falls off) and wakes the readers.
// 0, LTC_LOCK_TIMEOUT or -errno.
int ltc_client_push(ltc_event_ring* ring, const ltc_event* e);
// Map, push, unmap. -2 when no ring existed (it is created and left empty)
// or the map failed.
int ltc_client_push_to(const char* path, const ltc_event* e);
// Waits up to wait_us for a push, then copies the newest event into e.
// 0 after a push, -110 when the wait ran out (e still copied),
// LTC_LOCK_TIMEOUT when the mutex was not had in time (e untouched), or
// another -errno.
int ltc_client_top(ltc_event_ring* ring, ltc_event* e, long wait_us);
int64_t ltc_client_now_us();

// Takes and gives back the ring mutex as every call above does (with the
// time limit, recovering a mutex whose owner died). For the writer tool.
int ltc_ring_lock(ltc_event_ring* ring);
void ltc_ring_unlock(ltc_event_ring* ring);
