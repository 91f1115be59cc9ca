/*
 * Keeps the hints and the logger pointer in globals under one mutex. The two C functions are
 * exported with default visibility, so they can be found by symbol name; the C++ functions let a
 * test read or clear what arrived. The logger is stored and never called.
 */
#include "lib_stub_monitor.h"

#include <cstdarg>
#include <mutex>

namespace {
std::mutex g_lock;
std::vector<monitor_hint> g_hints;
void (*g_logger)(int, const char*, va_list) = nullptr;
}  // namespace

extern "C" __attribute__((visibility("default"))) void VantrelLib_cache_proxy_hint(const char* path, int id,
                                                                                   const char* cache) {
  std::lock_guard<std::mutex> g(g_lock);
  // A null pointer is recorded as an empty string.
  g_hints.push_back({path ? path : "", id, cache ? cache : ""});
}

extern "C" __attribute__((visibility("default"))) void VantrelLib_cache_proxy_logger(
    void (*logger)(int, const char*, va_list)) {
  std::lock_guard<std::mutex> g(g_lock);
  g_logger = logger;
}

std::vector<monitor_hint> lib_stub_monitor_hints() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_hints;
}

void lib_stub_monitor_clear() {
  std::lock_guard<std::mutex> g(g_lock);
  g_hints.clear();
}

bool lib_stub_monitor_has_logger() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_logger != nullptr;
}
