#include "lib_ctx.h"

#include "meta_search.h"
#include "meta_store.h"
#include "signals.h"

lib_ctx::lib_ctx() : stop(&stop_counter), search(std::make_unique<meta_search_cache>()) {}

// Items still held are freed with the record (meta_release already emptied
// the arrays on the normal way out).
lib_ctx::~lib_ctx() {
  for (meta_item* it : pending) meta_item_free(it);
  for (meta_item* it : registered) meta_item_free(it);
}
