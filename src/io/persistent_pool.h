// Producers "persistent" and "freerun": live or expensive sources kept open
// between clips. "persistent" keeps up to 32 of them in a pool and hands the
// same one out again while nobody else holds it; a monitor releases one that
// nobody has held for more than 3 seconds.
#pragma once
#include <framework/mlt.h>

#include <cstdint>
#include <functional>

inline constexpr int PERSISTENT_SLOTS = 32;
inline constexpr int64_t PERSISTENT_ORPHAN_S = 3;

// Clears the pool, registers both producer services and starts the monitor
// thread (start_monitor false leaves the passes to the caller).
int producer_persistent_register(mlt_repository repository, bool start_monitor = true);
// Stops the monitor and releases every slot.
void producer_persistent_stop();

mlt_producer producer_persistent_init(mlt_profile profile, const char* resource);
mlt_producer producer_freerun_init(mlt_profile profile, const char* resource);

// One pass of the monitor; true when it changed a slot (the next pass then
// follows at once).
bool producer_persistent_monitor_pass();
// Clock of the monitor in seconds (tests inject their own); null restores
// the wall clock.
void producer_persistent_set_clock(std::function<int64_t()> now_s);
// Slot of a resource, or -1.
int producer_persistent_slot_of(const char* resource);
