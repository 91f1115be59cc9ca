// The playlist file-name filter of the append folder and the watch-folder
// importer: a ".ply" ending, a keyword and the dates of selected days.
#pragma once
#include <ctime>

// Day mask bits: the dates a name may carry.
enum vantrelbox_day_bits {
  VANTRELBOX_DAY_TODAY = 1,
  VANTRELBOX_DAY_YESTERDAY = 2,
  VANTRELBOX_DAY_TOMORROW = 4,
  VANTRELBOX_DAY_PLUS2 = 8,
  VANTRELBOX_DAY_PLUS3 = 16,
};

// 0 accepted, -125 refused. Dates are matched in "%Y-%m-%d" and "%d%m%y"
// form, in local time; mask 0 takes any date.
int vantrelbox_ply_name_match(const char* name, int require_ply, const char* keyword, int day_mask);
// The same at a given moment (the other form uses the current time).
int vantrelbox_ply_name_match_at(const char* name, int require_ply, const char* keyword, int day_mask, time_t now);
