// SMPTE BXF schedules (XML messages): one box event per scheduled event,
// with the title, start mode, start time and duration of its primary event
// data. Nearly every step writes a trace line through the log hook, so a
// tool's stderr shows the whole walk.
#pragma once
#include <libxml/tree.h>

#include "plyconv_log.h"
#include "vantrelbox_event.h"

struct bxf;
// The event stays the reader's: the callback copies what it keeps.
typedef void (*bxf_event_cb)(vantrelbox_event* ev, void* user);
typedef void (*bxf_startdate_cb)(const char* date, void* user);

// 0, -22 without out, -12 out of memory. The category table is loaded and
// the flags are kept; the parse uses neither.
int bxf_init(bxf** out, int flags, const char* aspect, const char* category2type);
// 0; -22 when the document cannot be read; -2 when the path from the root
// to Schedule is not BxfMessage, BxfData, Schedule as first children.
int bxf_parse(bxf* ctx, const char* path, void* user, bxf_event_cb cb, bxf_startdate_cb date_cb);
// One ScheduledEvent: 0 when it was delivered or had no event data,
// -2 when it was dropped.
int bxf_parse_ScheduledEvent(bxf* ctx, const xmlNode* node, void* user, bxf_event_cb cb, bxf_startdate_cb date_cb);
// The first node of the sibling list from first on with that name, or none.
const xmlNode* bxf_child_by_name(const xmlNode* first, const char* name);
// 0, or -22 without a context; clears *ctx and releases the XML parser's
// global state.
int bxf_destroy(bxf** ctx);
void bxf_set_log_hook(plyconv_log_hook hook);
