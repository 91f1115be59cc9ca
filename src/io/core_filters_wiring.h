// The filters library wired into the engine's hooks: tee output, OSD and
// network preview at cue-play, the preview sender created and destroyed
// with the engine, and the engine's own filters registered at start.
#pragma once
#include "core_hooks.h"

struct core_ctx;

// Fills the filter hooks of hooks (the others are left as they are).
void core_filters_install(core_hooks& hooks);
// Stops and frees the preview sender of core, if any.
void core_filters_preview_destroy(core_ctx* core);
