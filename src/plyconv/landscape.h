// Landscape schedules (".scx"): fixed-width text lines turned into box
// events, with a types map (media folder and default graphics layers per
// event type) and a layers map (graphics template per layer setting).
#pragma once
#include "plyconv_log.h"
#include "vantrelbox_event.h"

struct landscape;
// The event stays the reader's: the callback copies what it keeps.
typedef void (*landscape_event_cb)(landscape* ctx, vantrelbox_event* ev, void* user);

// 0 (also when a map cannot be read: it stays empty), -22 without out,
// -12 out of memory.
int landscape_init(landscape** out, const char* types_map, const char* layers_map);
// 0 at the end of the file, or -errno when it cannot be opened.
int landscape_parse(landscape* ctx, const char* path, void* user, landscape_event_cb cb);
// 0, or -22 without a context; clears *ctx.
int landscape_destroy(landscape** ctx);
void landscape_set_log_hook(plyconv_log_hook hook);
