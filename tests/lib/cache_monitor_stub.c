/* A stand-in for the outside cache monitor, loaded into the flat probe: it
 * records which media the probe opened by writing
 * "VantrelLib_cache_target=<path>" into the cache file it is given. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

__attribute__((constructor)) static void cache_monitor_stub_init(void) {
  const char* target = getenv("VantrelLib_cache_target");
  const char* store = getenv("VantrelLib_cache_store");
  if (!target || !store) return;
  FILE* f = fopen(store, "w");
  if (!f) return;
  /* Media named "nocache" get an empty cache file. */
  if (!strstr(target, "nocache")) fprintf(f, "VantrelLib_cache_target=%s", target);
  fclose(f);
}
