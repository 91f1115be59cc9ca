// The first CSV form: 20 columns by position, times in UTC.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <new>

#include "oxacvs.h"
#include "oxacvs_table.h"
#include "plyconv_event.h"
#include "plyconv_tc_guard.h"

namespace {

PlyconvLog g_log;
constexpr size_t kColumns = 20;
// Zero-based positions in a row. The gaps are columns that are not read, yet they still count
// towards the 20 a row must have.
enum Col { kStartMode = 0, kDate = 1, kStartTime = 2, kVideoId = 3, kFileName = 4, kKey = 5, kDuration = 6,
           kTcIn = 8, kType1 = 10, kScenario1 = 11 };

// The comparison ignores case; any other text gives a blank.
char start_mode(const std::string& s) {
  if (!strcasecmp(s.c_str(), "Clock")) return 'F';
  if (!strcasecmp(s.c_str(), "Manual")) return 'M';
  return ' ';
}

// Date (day/month/year) and StartTime (h:m:s:frames) are UTC; the start
// time is the machine's local time of that moment, frames unchanged.
// Empty when either does not scan or is out of range.
std::string local_start(const std::string& date, const std::string& time) {
  int d = 0, mo = 0, y = 0, h = 0, mi = 0, s = 0, f = 0;
  // The zero checks reject dates such as "00/05/2024", which scan without error.
  if (sscanf(date.c_str(), "%d/%d/%d", &d, &mo, &y) != 3 || !d || !mo || !y) return {};
  // A year the calendar cannot hold is no date (and y - 1900 must not wrap).
  if (y < 1 || y > 9999) return {};
  if (sscanf(time.c_str(), "%d:%d:%d:%d", &h, &mi, &s, &f) != 4) return {};
  // The day is checked against 31 whatever the month, as timegm() normalises the rest: 31/04 is
  // taken as 1 May. The frames are not checked and pass through as scanned.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return {};
  struct tm utc = {};
  utc.tm_year = y - 1900;
  utc.tm_mon = mo - 1;
  utc.tm_mday = d;
  utc.tm_hour = h;
  utc.tm_min = mi;
  utc.tm_sec = s;
  // timegm() reads the fields as UTC, where mktime() would take them as local time. In a zone two
  // hours ahead, "18:30:00:12" becomes "20:30:00:12"; 23:30 becomes 01:30, and the change of day
  // is not kept because only the time is returned.
  time_t t = timegm(&utc);
  struct tm local = {};
  if (t == static_cast<time_t>(-1) || !localtime_r(&t, &local)) return {};
  char text[64];
  snprintf(text, sizeof text, "%.2d:%.2d:%.2d:%.2d", local.tm_hour, local.tm_min, local.tm_sec, f);
  return text;
}

// Reads cells by position without a check of its own, so the row must already have kColumns cells;
// oxacvs_parse() sees to that.
void fill(const CsvRow& row, vantrelbox_event* ev) {
  ev->start_mode = start_mode(row[kStartMode]);
  plyconv_set(ev->start_time, local_start(row[kDate], row[kStartTime]), VANTRELBOX_TC_LEN);
  plyconv_set(ev->title, row[kVideoId], VANTRELBOX_TEXT_LEN);
  plyconv_set(ev->media_id, "/" + row[kFileName], VANTRELBOX_TEXT_LEN);
  // The pair is added only when the cell holds text.
  if (!row[kKey].empty()) vantrelbox_event_add_pair(&ev, "Reconciliation_Key", row[kKey].c_str());
  plyconv_set(ev->duration, row[kDuration], VANTRELBOX_TC_LEN);
  plyconv_set(ev->mark_in, row[kTcIn], VANTRELBOX_TC_LEN);
  // Only the first byte of the cell counts, and an empty cell gives 0.
  ev->event_type = row[kType1].empty() ? 0 : static_cast<unsigned char>(row[kType1][0]);
  plyconv_set(ev->assets, row[kScenario1], VANTRELBOX_TEXT_LEN);
  ev->ar = "*";
}

}  // namespace

// No state is kept between calls; the context is just a handle that is checked and passed back to
// the callback.
struct oxacvs {};

int oxacvs_new(oxacvs** out) {
  if (!out) return -EINVAL;
  *out = new (std::nothrow) oxacvs();
  return *out ? 0 : -ENOMEM;
}

int oxacvs_destroy(oxacvs** ctx) {
  if (!ctx || !*ctx) return -EINVAL;
  delete *ctx;
  *ctx = nullptr;
  return 0;
}

int oxacvs_parse(oxacvs* ctx, const char* path, void* user, oxacvs_event_cb cb) {
  if (!ctx) return -EINVAL;
  TcModeGuard guard;
  tc_setmode(TC_MODE_50);
  try {
    CsvRows rows;
    int r = csv_load(g_log, "oxacvs_parse", path, ';', kColumns, rows);
    if (r < 0) return r;
    for (size_t i = 0; i < rows.size(); ++i) {
      const CsvRow& row = rows[i];
      // Rows with more than 20 cells are accepted and the extra cells ignored. The check comes
      // before the header is skipped, so a short header is logged as well.
      if (row.size() < kColumns) {
        g_log("%s:%d incompatible columns number, specified %d, expected %d", "oxacvs_parse", __LINE__,
              static_cast<int>(row.size()), static_cast<int>(kColumns));
        continue;
      }
      if (i == 0) continue;  // the header
      // Each row gets a new event, so no field carries over from the row before.
      PlyconvEvent ev = plyconv_event_new();
      fill(row, ev.get());
      if (cb) cb(ctx, ev.get(), user);
    }
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
  return 0;
}

void oxacvs_set_log_hook(plyconv_log_hook hook) { g_log.set(hook); }
