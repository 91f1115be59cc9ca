// Hints to the library's read-cache monitor (a shared object that may be
// preloaded into the engine) about media about to be played.
#pragma once
#include <cstddef>

void core_proxy_hint(const char* path, int cache_shm_id, const char* cache);
void core_proxy_hint_from_template(const char* path);
// One comment line of a built template: true and the three fields when the
// line carries cache_shm_id, value and cache in that order.
bool proxy_hint_comment(const char* line, int* shm, char* value, size_t value_size, char* cache, size_t cache_size);
