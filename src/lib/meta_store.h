// The catalogue of media files: pending and registered items, name
// resolution and the removal paths.
#pragma once
#include <string>
#include <vector>

#include "lib_ctx.h"

int meta_init(lib_ctx* ctx);
void meta_release(lib_ctx* ctx);

// Index of the lib_ext entry matching the last component of name, or -1.
int lib_ext_match(const lib_ctx* ctx, const char* name);

int meta_register_file(lib_ctx* ctx, const char* path);
// Queues a run of files in their order under one hold of the lock, waking
// the creator once at its end rather than once per file (the scan's way).
void meta_register_files(lib_ctx* ctx, const std::vector<std::string>& paths);
int meta_unregister_file(lib_ctx* ctx, const char* path);
int meta_register_path(lib_ctx* ctx, const char* dir);

// Callers hold lib_lock.
int meta_item_lookup(lib_ctx* ctx, const char* path);
int meta_pending_lookup(lib_ctx* ctx, const char* path);
// True when any pending item, the held one included, has that path.
bool meta_pending_known(lib_ctx* ctx, const std::string& path);
int meta_item_find(lib_ctx* ctx, const char* name, const char* ext, std::string& out);

enum meta_array_kind { META_PENDING, META_REGISTERED };
using meta_release_fn = void (*)(lib_ctx*, meta_item*);
int meta_array_append(lib_ctx* ctx, meta_array_kind array, meta_item* item);
int meta_array_remove(lib_ctx* ctx, meta_array_kind array, size_t index, meta_release_fn release);

void meta_item_free(meta_item* item);
void meta_item_drop(lib_ctx* ctx, meta_item* item);
// Forms usable as a meta_release_fn.
void meta_item_free_fn(lib_ctx* ctx, meta_item* item);

// The creator's hand-over: take pending[0] (in-creator flag set), and after
// a step decide its fate. Both take lib_lock themselves; an ended run (and
// a discard) wakes the waiters on ctx->done.
meta_item* meta_creator_take(lib_ctx* ctx);
// Drops the item when it was delete-asked or result is non-zero, registers
// it (journal "+") when finish is set. Returns true when the item's run ended.
bool meta_creator_settle(lib_ctx* ctx, meta_item* item, int result, bool finish);

// Drops a held item without touching any meta dir (it was never made for it).
void meta_creator_discard(lib_ctx* ctx, meta_item* item);

std::string meta_item_dir(const lib_ctx* ctx, const std::string& item_path);
