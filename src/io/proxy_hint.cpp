/*
 * Forwards media hints to a function looked up by name at run time; when it is absent, the hint is
 * logged and dropped. core_proxy_hint_from_template reads a file line by line, proxy_hint_comment
 * extracts the fields from matching comment lines, and core_proxy_hint makes the call.
 */
#include "proxy_hint.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fileio.h"
#include "log.h"
#include "utils.h"

namespace {

using proxy_hint_fn = void (*)(const char*, int, const char*);

// The field's value between double quotes after ` name="`, searched from
// *from; on success *from points past the closing quote.
bool field(const char** from, const char* name, std::string* value) {
  // The space in front and the =" behind make only whole names match: a search for cache does not
  // stop at cache_shm_id.
  std::string key = std::string(" ") + name + "=\"";
  const char* p = strstr(*from, key.c_str());
  if (!p) return false;
  p += key.size();
  const char* end = strchr(p, '"');
  if (!end) return false;
  value->assign(p, end - p);
  *from = end + 1;
  return true;
}

}  // namespace

void core_proxy_hint(const char* path, int cache_shm_id, const char* cache) {
  // Only objects loaded after the program: the monitor is preloaded.
  auto fn = reinterpret_cast<proxy_hint_fn>(dlsym(RTLD_NEXT, "VantrelLib_cache_proxy_hint"));
  if (!fn) {
    log_msg(LOG_ERROR, "%s: proc not loaded", "core_proxy_hint");
    return;
  }
  fn(path ? path : "", cache_shm_id, cache);
}

bool proxy_hint_comment(const char* line, int* shm, char* value, size_t value_size, char* cache, size_t cache_size) {
  if (strncmp(line, "<!-- ", 5) != 0 || !strstr(line + 5, " -->")) return false;
  // Starts at the line's beginning, not after the comment opener, because field needs the space
  // before the first name.
  const char* p = line;
  std::string id, v, c;
  if (!field(&p, "cache_shm_id", &id) || !field(&p, "value", &v) || !field(&p, "cache", &c)) return false;
  char* end = nullptr;
  long n = strtol(id.c_str(), &end, 10);
  // The whole value must be a number: "12x" stops at x and is refused. Empty text needs its own
  // test, as *end is then 0. The outputs are untouched on refusal.
  if (id.empty() || *end) return false;
  *shm = static_cast<int>(n);
  utils_strlcpy(value, v.c_str(), value_size);
  utils_strlcpy(cache, c.c_str(), cache_size);
  return true;
}

void core_proxy_hint_from_template(const char* path) {
  static const char* fn = "core_proxy_hint_from_template";
  FILE* f = fopen(path, "re");
  if (!f) {
    log_msg(LOG_ERROR, "%s: failed to open file [%s]", fn, path);
    return;
  }
  std::string line;
  // Both keep their size of 4096 whatever is copied in, so they are read through c_str(), up to
  // the first NUL.
  std::string value(4096, '\0'), cache(4096, '\0');
  while (utils_read_line(f, line)) {
    int shm = 0;
    if (!proxy_hint_comment(line.c_str(), &shm, value.data(), value.size(), cache.data(), cache.size())) continue;
    log_msg(LOG_INFO, "%s: shm=%d, value=[%s], cache=[%s]", fn, shm, value.c_str(), cache.c_str());
    core_proxy_hint(value.c_str(), shm, cache.c_str());
  }
  fclose(f);
}
