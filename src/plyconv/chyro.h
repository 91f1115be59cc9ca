// Chyro playlists (XML, version 1.9): one box event per schedule, the
// graphics templates' variables as meta pairs.
#pragma once
#include <ctime>

#include "plyconv_log.h"
#include "vantrelbox_event.h"

// Flags of chyro_init.
enum chyro_flags {
  CHYRO_IGNORE_PATH = 0x1,     // the file's path elements are not used
  CHYRO_PRINT = 0x2,           // the parse details go through the log hook
  CHYRO_CATEGORY_PATH = 0x4,   // the media id becomes "/" and the category
  CHYRO_TCOUT_INCLUDED = 0x20, // tcout is the clip's last frame
  CHYRO_TCOUT_CALC = 0x40,     // the mark out is tcin + duration - 1
};

// Parameters of chyro_set_param. The texts are const char*, the DTMF
// offset a const int*; none leaves the parameter as it is.
enum chyro_params {
  CHYRO_PARAM_CATEGORY2TYPE = 1,
  CHYRO_PARAM_APPEND_PATH = 2,
  CHYRO_PARAM_APPEND_TMPL = 3,
  CHYRO_PARAM_ASPECT = 4,
  CHYRO_PARAM_DTMF_OFFSET = 5,
  CHYRO_PARAM_NEWFIELD_SEP = 6,
};

struct chyro;
// The event stays the reader's: the callback copies what it keeps.
typedef void (*chyro_event_cb)(vantrelbox_event* ev, void* user);
typedef void (*chyro_startdate_cb)(time_t date, void* user);

// 0, -22 without out, -12 out of memory.
int chyro_init(chyro** out, int flags);
// Always 0.
int chyro_set_param(chyro* ctx, int number, const void* value);
// 0; -22 when the document cannot be read, has the wrong version or a
// start date that is no time; -2 when its root is not a Chyro playlist.
// The timecode mode that a playlist's timescale sets lasts for this parse.
int chyro_parse(chyro* ctx, const char* path, void* user, chyro_event_cb cb, chyro_startdate_cb date_cb);
// 0, or -22 without a context; clears *ctx and releases the XML parser's
// global state.
int chyro_destroy(chyro** ctx);
void chyro_set_log_hook(plyconv_log_hook hook);
