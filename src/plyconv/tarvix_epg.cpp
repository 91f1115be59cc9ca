/*
 * Turns a programme guide document into a series of events for the caller. The whole document is
 * loaded first, then its BROADCAST_DAY elements are walked in order: a TX_DAY is checked, reported
 * as local midnight and remembered, and each PROGRAM after it becomes an event labelled with that
 * day. The callbacks run during the walk, so a failure at a later TX_DAY does not take back what
 * was already delivered.
 */
#include "tarvix_epg.h"

#include <libxml/parser.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include "plyconv_event.h"
#include "plyconv_xml.h"

namespace {

// Indexed by tm_wday, which counts from 0 for Sunday, so the order must stay.
const char* const kDays[] = {"DIMANCHE", "LUNDI", "MARDI", "MERCREDI", "JEUDI", "VENDREDI", "SAMEDI"};
// Indexed by tm_mon, which counts from 0 for January.
const char* const kMonths[] = {"JANVIER", "FEVRIER", "MARS",     "AVRIL",   "MAI",      "JUIN",
                               "JUILLET", "AOUT",    "SEPTEMBRE", "OCTOBRE", "NOVEMBRE", "DECEMBRE"};

// The broadcast day the programmes that follow belong to; all zero before
// the first TX_DAY.
struct Day {
  int wday = 0;
  int mday = 0;
  int mon = 0;
};

// Local midnight of a "year-month-day" text; false when the text is not a
// calendar date.
bool tx_day(const std::string& text, time_t* midnight, Day* day) {
  int y = 0, m = 0, d = 0;
  // Text after the day number is ignored and leading zeros are optional: "2024-3-5" reads like
  // "2024-03-05".
  if (sscanf(text.c_str(), "%d-%d-%d", &y, &m, &d) != 3) return false;
  if (y < 1900 || y > 9999 || m < 1 || m > 12 || d < 1 || d > 31) return false;
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  // -1 lets mktime work out whether summer time applies on that date.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  // 31 April would come back as 1 May: not a date of the calendar.
  if (t == static_cast<time_t>(-1) || tm.tm_mon != m - 1 || tm.tm_mday != d) return false;
  *midnight = t;
  // The weekday comes from mktime: 2024-03-05 gives wday 2, mday 5, mon 2, later shown as "MARDI 5
  // MARS". A refused text leaves *day as it was.
  day->wday = tm.tm_wday;
  day->mday = tm.tm_mday;
  day->mon = tm.tm_mon;
  return true;
}

void add_pair(vantrelbox_event* ev, const char* key, const std::string& value) {
  vantrelbox_event_add_pair(&ev, key, value.c_str());
}

// "HH:MM" as a timecode; an empty text stays empty.
std::string hm_timecode(const std::string& text) { return text.empty() ? text : text + ":00:00"; }

// Fills the fixed fields first, then takes what the child elements offer. Times are stored twice:
// as a timecode in the event and as the guide's own text in the pair, so "20:30" gives start_time
// "20:30:00:00" and START_TIME "20:30".
void program(const xmlNode* node, const Day& day, vantrelbox_event* ev) {
  ev->event_type = 'P';
  ev->start_mode = 'F';
  ev->media_id = "/assets/tarvix/epg_bg.mov";
  ev->mark_in = "00:00:00:00";
  ev->assets = "tarvix";
  char text[128];
  snprintf(text, sizeof text, "%s %d %s", kDays[day.wday], day.mday, kMonths[day.mon]);
  add_pair(ev, "TX_DAY", text);
  xml_each_element(node, [&](const xmlNode* c) {
    std::string value = xml_text(c);
    if (xml_is(c, "START_TIME")) {
      plyconv_set(ev->start_time, hm_timecode(value), VANTRELBOX_TC_LEN);
      add_pair(ev, "START_TIME", value);
    } else if (xml_is(c, "DURATION")) {
      // mark_in is zero, so the end mark and the duration are the same value.
      plyconv_set(ev->mark_out, hm_timecode(value), VANTRELBOX_TC_LEN);
      plyconv_set(ev->duration, hm_timecode(value), VANTRELBOX_TC_LEN);
      add_pair(ev, "DURATION", value);
    } else if (xml_is(c, "EVENEMENT_COMPL")) {
      add_pair(ev, "EVENEMENT_COMPL", value);
    } else if (xml_is(c, "TITRE")) {
      plyconv_set(ev->title, value, VANTRELBOX_TEXT_LEN);
      add_pair(ev, "TITRE", value);
    }
  });
}

int parse(const char* path, void* user, tarvix_epg_event_cb cb, tarvix_epg_startdate_cb date_cb) {
  XmlDoc doc;
  if (doc.read(path) < 0) return -EINVAL;
  const xmlNode* root = doc.root();
  if (!xml_is(root, "EPG")) return -ENOENT;
  Day day;
  int result = 0;
  xml_each_element(root, [&](const xmlNode* bday) {
    // xml_each_element cannot be stopped early; after a failure the remaining elements are visited
    // but skipped here and in the inner loop.
    if (result < 0 || !xml_is(bday, "BROADCAST_DAY")) return;
    xml_each_element(bday, [&](const xmlNode* c) {
      if (result < 0) return;
      if (xml_is(c, "TX_DAY")) {
        time_t midnight = 0;
        if (!tx_day(xml_text(c), &midnight, &day)) {
          result = -EINVAL;
          return;
        }
        if (date_cb) date_cb(midnight, user);
      } else if (xml_is(c, "PROGRAM")) {
        // A new event for each programme, so an element missing from one does not inherit the
        // value of the one before.
        PlyconvEvent ev = plyconv_event_new();
        program(c, day, ev.get());
        if (cb) cb(ev.get(), user);
      }
    });
  });
  return result;
}

}  // namespace

void tarvix_epg_xml_init() { LIBXML_TEST_VERSION; }

// Frees state that libxml2 shares across the process, so it belongs after the last use of the
// library by anyone.
void tarvix_epg_xml_release() { xmlCleanupParser(); }

int tarvix_epg_parse(const char* path, void* user, tarvix_epg_event_cb cb, tarvix_epg_startdate_cb date_cb) {
  // Running out of memory becomes a return code; the document is freed while the exception unwinds
  // parse.
  try {
    return parse(path, user, cb, date_cb);
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
}
