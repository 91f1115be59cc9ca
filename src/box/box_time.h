// Time helpers of the box: wall-clock milliseconds, local times of day as
// timecode texts (the fourth field is the part of a second in frames) and
// the box clock that tests replace.
#pragma once
#include <sys/time.h>

#include <cstdint>
#include <string>

int64_t tv_to_ms(const struct timeval* tv);
struct timeval ms_to_tv(int64_t ms);

// The box's wall clock in ms since the epoch; fn NULL restores the real one.
int64_t box_now_ms();
void box_time_set_clock(int64_t (*fn)());
// True while the box clock is the system's wall clock (no test clock).
bool box_time_is_real();

// Local time of day of ms as "%.2d:%.2d:%.2d:%.2d".
std::string tv_to_tc_text(int64_t ms);
std::string tv_to_tc_text(const struct timeval* tv);
// The timecode text as a time of day on the local day of ref_ms (frames as
// fractions of a second), in ms since the epoch.
int64_t tc_text_on_day(const std::string& text, int64_t ref_ms);
// The same on today's date.
int64_t tc_text_today(const std::string& text);
// ms as a timecode text of a duration (seconds converted to frames,
// rounded); ms below 0 count as 0.
std::string ms_to_tc_duration(int64_t ms);
// Local midnight of the day of ms, plus days (mktime, DST left to the library).
int64_t local_day_start(int64_t ms, int days);
