/*
 * Helpers for tools that export a loaded playlist. A playout date comes out of the source file's
 * name, or is today's date if the name gives none, and is then combined with an event's time of
 * day to give UTC. Text bound for XML first has the characters XML cannot hold replaced, then goes
 * through escaping or CDATA splitting. The date results depend on the local time zone.
 */
#include "plyconv_export.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "utf8.h"

namespace {

bool calendar_date(int y, int m, int d) {
  if (y < 1900 || y > 9999 || m < 1 || m > 12 || d < 1 || d > 31) return false;
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  // Noon keeps the check clear of clock changes around midnight, which could move the time into a
  // neighbouring day.
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  // 30 February comes back as a day of March.
  return mktime(&tm) != static_cast<time_t>(-1) && tm.tm_mon == m - 1 && tm.tm_mday == d;
}

std::string name_stem(const char* path) {
  std::string name = path ? path : "";
  // The folder goes first, so a dot in a folder name cannot cut the result:
  // "/in.d/2024-03-15.v2.ply" gives "2024-03-15.v2".
  size_t slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  return name;
}

// YYYYMMDD from the first run of at least 8 digits that starts the name or
// follows a "_".
bool digit_run_date(const std::string& name, PlayoutDate* out) {
  // For "news_20240315_v2" the run at 0 is empty, the "_" at 4 moves at to 5, and the 8 digits
  // there are taken.
  for (size_t at = 0; at <= name.size();) {
    size_t run = 0;
    while (at + run < name.size() && isdigit(static_cast<unsigned char>(name[at + run]))) ++run;
    if (run >= 8) {
      int v = atoi(name.substr(at, 8).c_str());
      // 20240315 / 10000 is 2024, 202403 % 100 is 3, and the last two digits are 15. Digits after
      // the eighth are ignored.
      PlayoutDate d{v / 10000, v / 100 % 100, v % 100};
      // A long run that is no date ends the search; later runs are not tried.
      if (!calendar_date(d.year, d.month, d.day)) return false;
      *out = d;
      return true;
    }
    size_t us = name.find('_', at);
    if (us == std::string::npos) break;
    at = us + 1;
  }
  return false;
}

}  // namespace

PlayoutDate export_playout_date(const char* path, bool digit_runs, bool report_scan) {
  std::string name = name_stem(path);
  PlayoutDate d;
  int n = sscanf(name.c_str(), "%d-%d-%d", &d.year, &d.month, &d.day);
  // The scan stops after the third number, so "2024-03-15_late" passes. "20240315-1-2" also gives
  // three numbers, but its year is over 9999, so it is left to the digit runs, if they are
  // allowed.
  if (n == 3 && calendar_date(d.year, d.month, d.day)) {
    fprintf(stderr, "filename [%s] parsed as [%.4d-%.2d-%.2d]\n", name.c_str(), d.year, d.month, d.day);
    return d;
  }
  if (digit_runs && digit_run_date(name, &d)) {
    fprintf(stderr, "filename [%s] parsed as [%.4d-%.2d-%.2d]\n", name.c_str(), d.year, d.month, d.day);
    return d;
  }
  time_t now = time(nullptr);
  struct tm tm = {};
  localtime_r(&now, &tm);
  d = PlayoutDate{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
  fprintf(stderr, "filename [%s] was unable to parse (r=%d), [%.4d-%.2d-%.2d]\n", name.c_str(), report_scan ? n : 0,
          d.year, d.month, d.day);
  return d;
}

time_t export_local_midnight(const PlayoutDate& date) {
  struct tm tm = {};
  tm.tm_year = date.year - 1900;
  tm.tm_mon = date.month - 1;
  tm.tm_mday = date.day;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

bool export_start_utc(const PlayoutDate& date, const std::string& start_time, struct tm* utc, int* frames) {
  int v[4] = {0, 0, 0, 0};
  sscanf(start_time.c_str(), "%d:%d:%d:%d", &v[0], &v[1], &v[2], &v[3]);
  struct tm local = {};
  local.tm_year = date.year - 1900;
  local.tm_mon = date.month - 1;
  local.tm_mday = date.day;
  // mktime carries parts that are out of range: "25:10:00:00" on 15 March becomes 01:10 on 16
  // March, local time.
  local.tm_hour = v[0];
  local.tm_min = v[1];
  local.tm_sec = v[2];
  local.tm_isdst = -1;
  *frames = v[3];
  time_t t = mktime(&local);
  return t != static_cast<time_t>(-1) && gmtime_r(&t, utc);
}

std::string export_media_name(const std::string& media_id) {
  size_t slash = media_id.rfind('/');
  return slash == std::string::npos ? media_id : media_id.substr(slash + 1);
}

std::string export_media_stem(const std::string& media_id) {
  std::string name = export_media_name(media_id);
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string export_pair(const vantrelbox_event* ev, const char* key) {
  for (const vantrelbox_event_pair& p : ev->pairs)
    if (p.key == key) return p.value;
  return {};
}

namespace {

// Characters XML 1.0 cannot hold: invalid UTF-8 becomes "?", control
// characters a blank, and so do U+FFFE and U+FFFF (valid UTF-8, EF BF BE
// and EF BF BF, but no XML characters).
std::string xml_chars(std::string_view text) {
  std::string in = utf8_valid(text.data(), text.size()) ? std::string(text) : utf8_repair(text.data(), text.size());
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') c = ' ';
    if (c == '\xef' && i + 2 < in.size() && in[i + 1] == '\xbf' && (in[i + 2] == '\xbe' || in[i + 2] == '\xbf')) {
      c = ' ';
      // Skips the other two bytes, so the three-byte character becomes one blank.
      i += 2;
    }
    out += c;
  }
  return out;
}

// Bitwise on purpose: the compiler turns the scan into vector code.
inline bool plain(unsigned char c) {
  return (c >= 0x20) & (c < 0x80) & (c != '&') & (c != '<') & (c != '>') & (c != '"');
}

}  // namespace

void export_xml_escape_append(std::string& out, std::string_view raw) {
  unsigned all_plain = 1;
  // TAB and line ends count as not plain too, yet come out of the slow path unchanged.
  for (unsigned char c : raw) all_plain &= plain(c);
  if (all_plain) {
    out.append(raw);  // the usual name, time or title: nothing to do
    return;
  }
  std::string text = xml_chars(raw);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

std::string export_xml_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  export_xml_escape_append(out, text);
  return out;
}

std::string export_cdata(const std::string& raw) {
  std::string text = xml_chars(raw);
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0;;) {
    size_t hit = text.find("]]>", at);
    if (hit == std::string::npos) {
      out.append(text, at, std::string::npos);
      return out;
    }
    out.append(text, at, hit - at);
    // "a]]>b" becomes two sections, one ending in "a]]" and the next opening with ">b", so a
    // reader joins them back to the same text.
    out += "]]]]><![CDATA[>";
    at = hit + 3;
  }
}

ply* export_load(const char* path) {
  ply* p = nullptr;
  int r = ply_load(&p, path ? path : "");
  // Only a result above 0 counts as loaded. Otherwise a playlist that was still handed over is
  // destroyed here, so the caller has something to free only when the result is not null.
  if (r > 0) return p;
  if (p) ply_destroy(&p);
  fprintf(stderr, "Error! Failed to open file [%s], r=%d {%s}\n", path ? path : "", r, strerror(-r));
  return nullptr;
}
