// What the export tools share: the playout date taken from the file name
// (the lines carry only times of day), local start times turned into UTC,
// the parts of a media id, meta pair look-up and XML escaping.
#pragma once
#include <ctime>
#include <string>
#include <string_view>

#include "ply_playlist.h"
#include "vantrelbox_event.h"

struct PlayoutDate {
  int year = 0;
  int month = 0;  // 1-12
  int day = 0;    // 1-31
};

// The date of the source path's name (last component, from its last "."
// removed): "%d-%d-%d" (year, month, day); with digit_runs also the first
// run of at least 8 digits at the start of the name or after a "_", read
// as YYYYMMDD; else today's local date. Prints "filename [..] parsed as
// [..]" or "filename [..] was unable to parse (r=..), [..]" on stderr,
// r being the number of fields the "%d-%d-%d" scan matched when
// report_scan, else 0. Texts that are not calendar dates are not taken.
PlayoutDate export_playout_date(const char* path, bool digit_runs, bool report_scan);

// Local midnight of the date (daylight saving left to the system).
time_t export_local_midnight(const PlayoutDate& date);

// The event's start time ("%d:%d:%d:%d", parts that do not scan count as
// 0) on the playout date, taken as local time and given in UTC; *frames
// gets the frames as they are. False when the time cannot be converted.
bool export_start_utc(const PlayoutDate& date, const std::string& start_time, struct tm* utc, int* frames);

// "/a/b/clip.mxf": "clip.mxf", and "clip" without its last extension.
std::string export_media_name(const std::string& media_id);
std::string export_media_stem(const std::string& media_id);

// The value of the first pair with that key, "" when there is none.
std::string export_pair(const vantrelbox_event* ev, const char* key);

// Text for an XML attribute value or element: & < > " escaped. Bytes that
// are not valid UTF-8 become "?", control characters and the two
// non-characters U+FFFE and U+FFFF a blank, here and in CDATA text, so the
// document stays well-formed.
std::string export_xml_escape(const std::string& text);
void export_xml_escape_append(std::string& out, std::string_view text);
// Text inside a CDATA section: "]]>" split across two sections.
std::string export_cdata(const std::string& text);

// Loads the source ply. Returns the playlist, or nullptr after "Error!
// Failed to open file [%s], r=%d {%s}" when it cannot be read or holds no
// event.
ply* export_load(const char* path);

struct PlyFree {
  void operator()(ply* p) const { ply_destroy(&p); }
};
