// Per-item subclips.txt and vars.txt, kept in memory in the item and
// rewritten whole after every change. A change that cannot be saved leaves
// memory as it was (equal to the file). Callers hold lib_lock.
#pragma once
#include <string>
#include <vector>

#include "lib_ctx.h"

// dirfd: the item's meta dir when the caller holds it open, else -1.
int subclips_load(lib_ctx* ctx, meta_item* item, int dirfd = -1);
int subclips_save(lib_ctx* ctx, meta_item* item);
int subclip_add(lib_ctx* ctx, meta_item* item, const subclip& sc);
int subclip_update(lib_ctx* ctx, meta_item* item, int index, const subclip& sc);
int subclip_delete(lib_ctx* ctx, meta_item* item, int index);

int vars_load(lib_ctx* ctx, meta_item* item, int dirfd = -1);
int vars_save(lib_ctx* ctx, meta_item* item);
int var_find(lib_ctx* ctx, meta_item* item, const char* key);
int var_set(lib_ctx* ctx, meta_item* item, const char* key, const char* val);
// Sets every pair (in order) with one save: all or none.
int vars_set(lib_ctx* ctx, meta_item* item, const std::vector<meta_var>& pairs);
int var_delete(lib_ctx* ctx, meta_item* item, int index);

// True for what a killed run left in an item's meta directory (dirfd):
// regular files named "subclips.txt.XXXXXX" or "vars.txt.XXXXXX" (the
// saves' temporary files) and empty "thumb_*.jpg" files (an encoder that
// died). Links are never followed; only names of those shapes are looked at.
bool item_files_leftover(int dirfd, const char* name);
