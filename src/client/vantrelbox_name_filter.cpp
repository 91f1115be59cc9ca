/*
 * Decides whether a playlist file name is accepted, testing the ending, then the keyword, then the
 * dates, and refusing at the first test that fails. The plain form hands the current time to the
 * _at form, which does the work.
 */
#include "vantrelbox_name_filter.h"

#include <cerrno>
#include <cstring>

namespace {

// For 5 March 2024, either "2024-03-05" or "050324" anywhere in the name will do.
bool has_date_of(const char* name, time_t t) {
  struct tm tm;
  if (!localtime_r(&t, &tm)) return false;
  char buf[64];
  if (strftime(buf, sizeof buf, "%Y-%m-%d", &tm) && strstr(name, buf)) return true;
  if (strftime(buf, sizeof buf, "%d%m%y", &tm) && strstr(name, buf)) return true;
  return false;
}

}  // namespace

int vantrelbox_ply_name_match_at(const char* name, int require_ply, const char* keyword, int day_mask, time_t now) {
  if (!name) return -ECANCELED;
  if (require_ply) {
    const char* ext = strstr(name, ".ply");
    if (!ext || ext[4] != '\0') return -ECANCELED;
  }
  if (keyword && *keyword && !strstr(name, keyword)) return -ECANCELED;
  if (day_mask == 0) return 0;
  static const struct {
    int bit;
    time_t offset;
  } kDays[] = {
      {VANTRELBOX_DAY_TODAY, 0},
      {VANTRELBOX_DAY_YESTERDAY, -86400},
      {VANTRELBOX_DAY_TOMORROW, 86400},
      {VANTRELBOX_DAY_PLUS2, 172800},
      {VANTRELBOX_DAY_PLUS3, 259200},
  };
  // One matching day is enough: mask 5 takes a name with today's or tomorrow's date.
  for (const auto& d : kDays)
    if ((day_mask & d.bit) && has_date_of(name, now + d.offset)) return 0;
  return -ECANCELED;
}

int vantrelbox_ply_name_match(const char* name, int require_ply, const char* keyword, int day_mask) {
  return vantrelbox_ply_name_match_at(name, require_ply, keyword, day_mask, time(nullptr));
}
