// The broadcaster's CSV playlists: the first form (";", 20 fixed columns,
// times in UTC) and the second form (TAB, 17 columns found by their header
// names, UTF-8 or ISO-8859-1).
#pragma once
#include "plyconv_log.h"
#include "vantrelbox_event.h"

struct oxacvs;
struct oxacvs2;
// The event stays the reader's: the callback copies what it keeps.
typedef void (*oxacvs_event_cb)(oxacvs* ctx, vantrelbox_event* ev, void* user);
typedef void (*oxacvs2_event_cb)(oxacvs2* ctx, vantrelbox_event* ev, void* user);

// 0, -22 without out, -12 out of memory.
int oxacvs_new(oxacvs** out);
// 0, or -22 without a context; clears *ctx.
int oxacvs_destroy(oxacvs** ctx);
// 0 (also when no row fits: the caller sees that no event came), or -errno
// when the file cannot be opened.
int oxacvs_parse(oxacvs* ctx, const char* path, void* user, oxacvs_event_cb cb);
void oxacvs_set_log_hook(plyconv_log_hook hook);

int oxacvs2_new(oxacvs2** out);
int oxacvs2_destroy(oxacvs2** ctx);
int oxacvs2_parse(oxacvs2* ctx, const char* path, void* user, oxacvs2_event_cb cb);
void oxacvs2_set_log_hook(plyconv_log_hook hook);
