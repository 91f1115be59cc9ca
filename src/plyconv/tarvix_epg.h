// The broadcaster's programme guide (XML): each programme becomes an event
// that plays a fixed background clip with the programme's data as template
// variables. The reader has no context and no log hook.
#pragma once
#include <ctime>

#include "vantrelbox_event.h"

// The event stays the reader's: the callback copies what it keeps.
typedef void (*tarvix_epg_event_cb)(vantrelbox_event* ev, void* user);
typedef void (*tarvix_epg_startdate_cb)(time_t date, void* user);

// A parse is bracketed by these two: the XML library check, and the
// release of the XML parser's global state.
void tarvix_epg_xml_init();
void tarvix_epg_xml_release();
// 0; -22 when the document cannot be read or a TX_DAY is not a calendar
// date; -2 when the root is not EPG.
int tarvix_epg_parse(const char* path, void* user, tarvix_epg_event_cb cb, tarvix_epg_startdate_cb date_cb);
