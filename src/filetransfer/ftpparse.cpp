#include "ftpparse.h"

#include <cstring>
#include <ctime>

namespace {

// Arithmetic on values read from a remote line wraps instead of
// overflowing: a hostile listing may hold any run of digits.
int64_t wrap_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrap_mul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// Decimal value of a run of bytes, without validation.
int64_t getlong(const char* buf, int len) {
  int64_t u = 0;
  for (int i = 0; i < len; ++i) u = wrap_add(wrap_mul(u, 10), static_cast<unsigned char>(buf[i]) - '0');
  return u;
}

const char kMonths[12][4] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};

int lower(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : static_cast<unsigned char>(c); }

// 0..11 for a three-letter month name (any case), else -1.
int getmonth(const char* buf, int len) {
  if (len != 3) return -1;
  for (int m = 0; m < 12; ++m) {
    if (lower(buf[0]) == kMonths[m][0] && lower(buf[1]) == kMonths[m][1] && lower(buf[2]) == kMonths[m][2]) return m;
  }
  return -1;
}

int64_t clamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// Seconds from 1970-01-01 to year, month (0..11, others carried into the
// year), day at 00:00 UTC in the proleptic Gregorian calendar.
int64_t totai(int64_t year, int64_t month, int64_t mday) {
  year = clamp(year, -100000000, 100000000);
  month = clamp(month, -1200000000, 1200000000);
  mday = clamp(mday, -4000000000LL, 4000000000LL);
  int64_t carry = month >= 0 ? month / 12 : -((11 - month) / 12);
  year += carry;
  month -= carry * 12;
  // Days from civil (March-based years).
  int64_t m = month + 1;
  int64_t y = year - (m <= 2 ? 1 : 0);
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t mp = (m + 9) % 12;
  int64_t doy = (153 * mp + 2) / 5;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = era * 146097 + doe - 719468 + (mday - 1);
  return days * 86400;
}

int64_t current_year(int64_t now) {
  time_t t = static_cast<time_t>(now);
  struct tm tm;
  if (!gmtime_r(&t, &tm)) return 1970;
  return tm.tm_year + 1900;
}

// The year of a month and day shown without one: the first from last year
// on whose date lies less than 350 days before now.
int64_t guessyear(int64_t month, int64_t mday, int64_t now) {
  int64_t cy = current_year(now);
  for (int64_t year = cy - 1; year < cy + 100; ++year) {
    if (now - totai(year, month, mday) < 30240000) return year;
  }
  return 0;
}

int64_t day_time(int64_t date, int64_t hour, int64_t minute) {
  return wrap_add(date, wrap_add(wrap_mul(hour, 3600), wrap_mul(minute, 60)));
}

int parse_eplf(struct ftpparse* fp, const char* buf, int len) {
  int i = 1;
  for (int j = 1; j < len; ++j) {
    if (buf[j] == '\t') {
      fp->name = buf + j + 1;
      fp->namelen = len - j - 1;
      return 1;
    }
    if (buf[j] != ',') continue;
    switch (buf[i]) {
      case '/': fp->flagtrycwd = 1; break;
      case 'r': fp->flagtryretr = 1; break;
      case 's':
        fp->sizetype = FTPPARSE_SIZE_BINARY;
        fp->size = getlong(buf + i + 1, j - i - 1);
        break;
      case 'm':
        fp->mtimetype = FTPPARSE_MTIME_LOCAL;
        fp->mtime = getlong(buf + i + 1, j - i - 1);
        break;
      case 'i':
        fp->idtype = FTPPARSE_ID_FULL;
        fp->id = buf + i + 1;
        fp->idlen = j - i - 1;
        break;
      default: break;
    }
    i = j + 1;
  }
  return 0;
}

int parse_unix(struct ftpparse* fp, const char* buf, int len, int64_t now) {
  switch (buf[0]) {
    case 'd': fp->flagtrycwd = 1; break;
    case '-': fp->flagtryretr = 1; break;
    case 'l': fp->flagtrycwd = fp->flagtryretr = 1; break;
    default: break;
  }
  int state = 1, i = 0;
  int64_t size = 0, month = 0, mday = 0;
  for (int j = 1; j < len; ++j) {
    if (buf[j] != ' ' || buf[j - 1] == ' ') continue;
    // The field [i, j) has ended.
    switch (state) {
      case 1: state = 2; break;  // permissions
      case 2:                    // link count
        state = 3;
        if (j - i == 6 && buf[i] == 'f') state = 4;  // no owner field follows
        break;
      case 3: state = 4; break;  // owner
      case 4:
        size = getlong(buf + i, j - i);
        state = 5;
        break;
      case 5: {
        int m = getmonth(buf + i, j - i);
        if (m >= 0) {
          month = m;
          state = 6;
        } else {
          size = getlong(buf + i, j - i);  // that was the group
        }
        break;
      }
      case 6:
        mday = getlong(buf + i, j - i);
        state = 7;
        break;
      case 7:
        if (j - i == 4 && buf[i + 1] == ':') {
          fp->mtimetype = FTPPARSE_MTIME_REMOTEMINUTE;
          fp->mtime = day_time(totai(guessyear(month, mday, now), month, mday), getlong(buf + i, 1),
                               getlong(buf + i + 2, 2));
        } else if (j - i == 5 && buf[i + 2] == ':') {
          fp->mtimetype = FTPPARSE_MTIME_REMOTEMINUTE;
          fp->mtime = day_time(totai(guessyear(month, mday, now), month, mday), getlong(buf + i, 2),
                               getlong(buf + i + 3, 2));
        } else if (j - i >= 4) {
          fp->mtimetype = FTPPARSE_MTIME_REMOTEDAY;
          fp->mtime = totai(getlong(buf + i, j - i), month, mday);
        } else {
          return 0;
        }
        fp->name = buf + j + 1;
        fp->namelen = len - j - 1;
        state = 8;
        break;
      default: break;
    }
    i = j + 1;
    while (i < len && buf[i] == ' ') ++i;
  }
  if (state != 8) return 0;
  fp->sizetype = FTPPARSE_SIZE_BINARY;
  fp->size = size;
  if (buf[0] == 'l') {
    for (int k = 0; k + 4 <= fp->namelen; ++k) {
      if (fp->name[k] == ' ' && fp->name[k + 1] == '-' && fp->name[k + 2] == '>' && fp->name[k + 3] == ' ') {
        fp->namelen = k;
        break;
      }
    }
  }
  // NetWare-style lines put three blanks before the name.
  if ((buf[1] == ' ' || buf[1] == '[') && fp->namelen > 3 && fp->name[0] == ' ' && fp->name[1] == ' ' &&
      fp->name[2] == ' ') {
    fp->name += 3;
    fp->namelen -= 3;
  }
  return 1;
}

// Moves j while buf[j] is (or is not) c; false when the line ends first.
bool skip_while(const char* buf, int len, int& j, char c) {
  while (buf[j] == c)
    if (++j == len) return false;
  return true;
}
bool skip_until(const char* buf, int len, int& j, char c) {
  while (buf[j] != c)
    if (++j == len) return false;
  return true;
}

// A field of the line from j up to the first of the stop bytes; false when
// the line ends first. j is left on the stop byte.
struct field_ref {
  const char* p;
  int len;
};
bool field_until(const char* buf, int len, int& j, const char* stops, field_ref* f) {
  int i = j;
  while (!strchr(stops, buf[j]) || buf[j] == 0)
    if (++j == len) return false;
  *f = {buf + i, j - i};
  return true;
}

// "a-b-c hh:mm" as VMS and MS-DOS lines write their dates: the three date
// fields, the hour and the minute up to one of minute_stops.
bool read_date_time(const char* buf, int len, int& j, field_ref date[3], int64_t* hour, int64_t* minute,
                    const char* minute_stops) {
  field_ref h, m;
  if (!field_until(buf, len, j, "-", &date[0]) || !skip_while(buf, len, j, '-') ||
      !field_until(buf, len, j, "-", &date[1]) || !skip_while(buf, len, j, '-') ||
      !field_until(buf, len, j, " ", &date[2]) || !skip_while(buf, len, j, ' ') ||
      !field_until(buf, len, j, ":", &h) || !skip_while(buf, len, j, ':') ||
      !field_until(buf, len, j, minute_stops, &m))
    return false;
  *hour = getlong(h.p, h.len);
  *minute = getlong(m.p, m.len);
  return true;
}

int parse_vms(struct ftpparse* fp, const char* buf, int len, int semicolon) {
  fp->name = buf;
  fp->namelen = semicolon;
  if (semicolon > 4 && buf[semicolon - 4] == '.' && buf[semicolon - 3] == 'D' && buf[semicolon - 2] == 'I' &&
      buf[semicolon - 1] == 'R') {
    fp->namelen -= 4;
    fp->flagtrycwd = 1;
  } else {
    fp->flagtryretr = 1;
  }
  // Past the version: a blank, the size field, blanks, then the date.
  int j = semicolon;
  if (!skip_until(buf, len, j, ' ') || !skip_while(buf, len, j, ' ') || !skip_until(buf, len, j, ' ') ||
      !skip_while(buf, len, j, ' '))
    return 0;
  field_ref date[3];
  int64_t hour, minute;
  if (!read_date_time(buf, len, j, date, &hour, &minute, ": ")) return 0;
  int month = getmonth(date[1].p, date[1].len);
  if (month < 0) return 0;
  fp->mtimetype = FTPPARSE_MTIME_REMOTEMINUTE;
  fp->mtime = day_time(totai(getlong(date[2].p, date[2].len), month, getlong(date[0].p, date[0].len)), hour, minute);
  return 1;
}

int parse_msdos(struct ftpparse* fp, const char* buf, int len) {
  int j = 0;
  field_ref date[3];
  int64_t hour, minute;
  if (!read_date_time(buf, len, j, date, &hour, &minute, "AP")) return 0;
  int64_t month = wrap_add(getlong(date[0].p, date[0].len), -1);
  int64_t mday = getlong(date[1].p, date[1].len);
  int64_t year = getlong(date[2].p, date[2].len);
  if (year < 50) year += 2000;
  if (year < 1000) year += 1900;
  if (hour == 12) hour = 0;
  if (buf[j] == 'A')
    if (++j == len) return 0;
  if (buf[j] == 'P') {
    hour = wrap_add(hour, 12);
    if (++j == len) return 0;
  }
  if (buf[j] == 'M')
    if (++j == len) return 0;
  if (!skip_while(buf, len, j, ' ')) return 0;
  if (buf[j] == '<') {
    fp->flagtrycwd = 1;
    if (!skip_until(buf, len, j, ' ')) return 0;
  } else {
    field_ref size;
    if (!field_until(buf, len, j, " ", &size)) return 0;
    fp->sizetype = FTPPARSE_SIZE_BINARY;
    fp->size = getlong(size.p, size.len);
    fp->flagtryretr = 1;
  }
  if (!skip_while(buf, len, j, ' ')) return 0;
  fp->name = buf + j;
  fp->namelen = len - j;
  fp->mtimetype = FTPPARSE_MTIME_REMOTEMINUTE;
  fp->mtime = day_time(totai(year, month, mday), hour, minute);
  return 1;
}

}  // namespace

namespace {

int parse_line(struct ftpparse* fp, const char* buf, int len, int64_t now) {
  switch (buf[0]) {
    case '+': return parse_eplf(fp, buf, len);
    case '-':
    case 'b':
    case 'c':
    case 'd':
    case 'l':
    case 'p':
    case 's': return parse_unix(fp, buf, len, now);
    default: break;
  }
  for (int i = 0; i < len; ++i) {
    if (buf[i] == ';') return parse_vms(fp, buf, len, i);
  }
  if (buf[0] >= '0' && buf[0] <= '9') return parse_msdos(fp, buf, len);
  return 0;
}

}  // namespace

int ftpparse_at(struct ftpparse* fp, const char* buf, int len, int64_t now) {
  *fp = {};
  if (!buf || len < 2) return 0;
  if (parse_line(fp, buf, len, now)) return 1;
  *fp = {};  // an unrecognised line leaves nothing half-filled
  return 0;
}

int ftpparse(struct ftpparse* fp, const char* buf, int len) {
  return ftpparse_at(fp, buf, len, static_cast<int64_t>(time(nullptr)));
}
