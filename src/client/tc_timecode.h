// Timecode helpers: frame counts, timecode texts, clock units and packed
// BCD words under one process-wide timecode mode.
#pragma once
#include <cstdint>
#include <string>

enum tc_modes { TC_MODE_PAL = 0, TC_MODE_50 = 1, TC_MODE_NTSC = 2, TC_MODE_NTSC_DF = 3, TC_MODE_FROM_ENV = 4 };

// "pal" 0, "50" 1, "ntsc" 2, "ntsc_df" 3; anything else -22.
int tc_mode_parse(const char* name);
// TC_MODE_FROM_ENV reads "TC_MODE" (-2 unset, -22 unknown, mode kept);
// any other value is stored as it is. Set once, before threads start.
int tc_setmode(int mode);
int tc_getmode();

void tc_frames_to_hmsf(int frames, int* h, int* m, int* s, int* f);
int tc_hmsf_to_frames(int h, int m, int s, int f);
// buf holds at least 16 bytes; frames below 0 give "".
char* tc_to_text(int frames, char* buf);
std::string tc_to_text(int frames);
// -1 when the text reads as four colon-separated numbers (parts written) or
// holds no digit (parts untouched); 0 for the digit-group forms.
int tc_parse(const char* text, int* h, int* m, int* s, int* f);
int tc_text_to_frames(const char* text);
int tc_text_to_ms(const char* text);
int tc_frames_to_ms(int frames);
double tc_frames_to_sec(int frames);
int tc_sec_to_frames(double seconds);
int tc_scale_round(int div, int mul, double x);
double tc_scale(int num, int mul, int div);
// Compact schedule times ("1020300", "1:5"); -1 without digits.
int tc_digits_to_frames(const char* text);
// buf holds at least 12 bytes.
char* tc_bcd_to_text(uint32_t bcd, char* buf);
int tc_bcd_to_frames(uint32_t bcd);
uint32_t tc_frames_to_bcd(int frames);
