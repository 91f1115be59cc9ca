// Per-item subclips.txt and vars.txt, kept in memory in the item and
// rewritten whole after every change. Callers hold lib_lock.
#pragma once
#include <string>

#include "lib_ctx.h"

int subclips_load(lib_ctx* ctx, meta_item* item);
int subclips_save(lib_ctx* ctx, meta_item* item);
int subclip_add(lib_ctx* ctx, meta_item* item, const subclip& sc);
int subclip_update(lib_ctx* ctx, meta_item* item, int index, const subclip& sc);
int subclip_delete(lib_ctx* ctx, meta_item* item, int index);

int vars_load(lib_ctx* ctx, meta_item* item);
int vars_save(lib_ctx* ctx, meta_item* item);
int var_find(lib_ctx* ctx, meta_item* item, const char* key);
int var_set(lib_ctx* ctx, meta_item* item, const char* key, const char* val);
int var_delete(lib_ctx* ctx, meta_item* item, int index);
