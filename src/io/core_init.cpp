// MLT inside the engine process: start-up, the log bridges, plug-ins, the
// output probe, the pool producers and the maintenance signals.
#include <dlfcn.h>
#include <link.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core.h"
#include "core_hooks.h"
#include "log.h"
#include "persistent_pool.h"
#include "utils.h"

namespace {

// Set while MLT runs, so a maintenance signal never touches a closed factory.
// Held by the maintenance work and by the close of MLT.
std::atomic<bool> g_mlt_running{false};
std::mutex g_mlt_run_lock;

using proxy_logger_cb = void (*)(int, const char*, va_list);
using proxy_logger_fn = void (*)(proxy_logger_cb);

proxy_logger_fn find_proxy_logger() {
  return reinterpret_cast<proxy_logger_fn>(dlsym(RTLD_NEXT, "VantrelLib_cache_proxy_logger"));
}

// An MLT module or plug-in of our own: it exports mlt_register itself.
bool is_module(void* handle, const std::string& name) {
  void* reg = dlsym(handle, "mlt_register");
  Dl_info info;
  return reg && dladdr(reg, &info) && info.dli_fname && name == info.dli_fname;
}

// Set by the program's own stop: nothing starts MLT again.
bool g_keep_modules = false;

// Libraries that MLT's modules brought in may still run threads of their
// own when the repository closes (pango sets fontconfig up in one, started
// by the first text and by a font reload): they stay mapped until the
// process ends, so closing the modules never pulls code from under such a
// thread. The modules themselves still unload, so that a later start of
// MLT in the same process begins with their state fresh; at the program's
// stop they stay too, so the sanitizer's leak report at exit can name the
// module a leak of MLT's came from (an unloaded one has no name to match).
void pin_loaded_objects() {
  std::vector<std::string> names;
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* out) {
        if (info->dlpi_name && info->dlpi_name[0]) static_cast<std::vector<std::string>*>(out)->push_back(info->dlpi_name);
        return 0;
      },
      &names);
  for (const auto& name : names) {
    void* h = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!h) continue;
    if (g_keep_modules || !is_module(h, name)) {
      if (void* pinned = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(pinned);
    }
    dlclose(h);
  }
}

std::string plugin_path(const std::string& given) {
  if (!given.empty() && given[0] == '/') return given;
  std::string dir = utils_exe_dir();
  return dir.empty() ? given : dir + given;
}

void load_plugins(io_ctx* ctx, mlt_repository repository) {
  for (auto& plugin : ctx->plugins) {
    std::string path = plugin_path(plugin.path);
    void* handle = dlopen(path.c_str(), RTLD_NOW);
    if (!handle) {
      const char* err = dlerror();
      log_msg(LOG_ERROR, "%s:%d: dlopen(%s) failed, r=%d (%s)", "core_init", __LINE__, path.c_str(), -errno,
              err ? err : "");
      continue;
    }
    auto reg = reinterpret_cast<void (*)(mlt_repository)>(dlsym(handle, "mlt_register"));
    if (!reg) {
      log_msg(LOG_ERROR, "%s:%d: dlsym(mlt_register) of [%s] failed", "core_init", __LINE__, path.c_str());
      dlclose(handle);
      continue;
    }
    reg(repository);
    plugin.handle = handle;
    log_msg(LOG_INFO, "%s:%d: successfully loaded [%s]", "core_init", __LINE__, path.c_str());
  }
}

void probe_output(io_ctx* ctx) {
  std::string mode = io_setting(ctx, "mode");
  if (!core_profile_known(ctx, mode)) {
    log_msg(LOG_ERROR, "%s:%d unknown profile [%s], output not probed", "core_init", __LINE__, mode.c_str());
    return;
  }
  mlt_profile profile = mlt_profile_init(mode.c_str());
  if (!profile) return;
  std::string service, target;
  core_device_split(ctx->video_device, &service, &target);
  mlt_consumer consumer = mlt_factory_consumer(profile, service.c_str(), target.c_str());
  log_msg(LOG_INFO, "%s:%d probing mlt_factory_consumer(%s, %s)=%p", "core_init", __LINE__, service.c_str(),
          target.c_str(), static_cast<void*>(consumer));
  if (consumer) mlt_consumer_close(consumer);
  mlt_profile_close(profile);
}

void read_profile_names(core_ctx* core) {
  mlt_properties list = mlt_profile_list();
  if (!list) return;
  for (int i = 0; i < mlt_properties_count(list); ++i) {
    if (const char* name = mlt_properties_get_name(list, i)) core->profile_names.emplace_back(name);
  }
  mlt_properties_close(list);
}

}  // namespace

void proxy_log_bridge(int level, const char* fmt, va_list ap) {
  if (!fmt || (level == 2 && core_get_mlt_log_level() < MLT_LOG_DEBUG)) return;
  char buf[1024];
  if (vsnprintf(buf, sizeof buf, fmt, ap) < 0) return;
  log_msg(LOG_INFO, "PROXY: %s", buf);
}

void core_device_split(const std::string& device, std::string* service, std::string* target) {
  std::string svc, tgt;
  if (device.size() == 1 && device[0] >= '0' && device[0] <= '9') {
    svc = std::string("decklink");
    tgt = device;
  } else if (size_t colon = device.find(':'); colon == std::string::npos) {
    svc = device;
    tgt = std::string("0");
  } else {
    svc = device.substr(0, colon);
    tgt = device.substr(colon + 1);
  }
  *service = std::move(svc);
  *target = std::move(tgt);
}

bool core_profile_known(io_ctx* ctx, const std::string& name) {
  if (!ctx || !ctx->core || name.empty()) return false;
  for (const auto& n : ctx->core->profile_names) {
    if (n == name) return true;
  }
  return false;
}

void core_pool_purge(const char* fn) {
  mlt_pool_stat();
  if (fn) {
    log_msg(LOG_INFO, "%s: purging pool...", fn);
  } else {
    log_msg(LOG_INFO, "purging pool...");
  }
  mlt_pool_purge();
  // The engine's allocator keeps freed frame memory (io_main); a purge
  // asked for gives it back to the system.
  malloc_trim(0);
  if (fn) {
    log_msg(LOG_INFO, "%s: purged", fn);
  } else {
    log_msg(LOG_INFO, "purged");
  }
  mlt_pool_stat();
}

void sig_usr1(int) {
  std::lock_guard<std::mutex> lk(g_mlt_run_lock);
  if (!g_mlt_running) return;
  core_pool_purge(nullptr);
}

void sig_usr2(int) {
  std::lock_guard<std::mutex> lk(g_mlt_run_lock);
  if (!g_mlt_running) return;
  log_msg(LOG_INFO, "%s: will ask pango for fontmap-reload", "sig_usr2");
  mlt_profile profile = mlt_profile_init("dv_pal");
  if (!profile) return;
  mlt_producer producer = mlt_factory_producer(profile, "pango", nullptr);
  if (producer) {
    mlt_events_fire(MLT_PRODUCER_PROPERTIES(producer), "fontmap-reload", mlt_event_data_none());
    mlt_producer_close(producer);
  }
  mlt_profile_close(profile);
}

void core_signal(int sig) {
  if (sig == SIGUSR1) sig_usr1(sig);
  if (sig == SIGUSR2) sig_usr2(sig);
}

void core_keep_modules_at_release() { g_keep_modules = true; }

int core_init(io_ctx* ctx) {
  if (!ctx) return -22;
  core_ctx* core = new (std::nothrow) core_ctx();
  if (!core) return -12;
  ctx->core = core;
  core->repository = mlt_factory_init(nullptr);
  if (!core->repository) {
    log_msg(LOG_ERROR, "%s: mlt_factory_init failed", "core_init");
    return -14;
  }
  core_set_mlt_log_level(core_mlt_log_level(ctx->common.debug));
  mlt_log_set_callback(mlt_log_bridge);
  g_mlt_running = true;
  if (proxy_logger_fn hook = find_proxy_logger()) hook(proxy_log_bridge);
  read_profile_names(core);
  load_plugins(ctx, core->repository);
  probe_output(ctx);
  producer_persistent_register(core->repository);
  auto& hooks = core_hooks_get();
  if (!ctx->disable_ndi_prv && hooks.preview_create && hooks.preview_create(ctx) != 0) {
    log_msg(LOG_ERROR, "%s: filter_prv_create failed", "core_init");
  }
  if (hooks.register_filters) hooks.register_filters(ctx, core->repository);
  return 0;
}

int core_release(io_ctx* ctx) {
  if (!ctx || !ctx->core) return -22;
  if (proxy_logger_fn hook = find_proxy_logger()) hook(nullptr);
  log_msg(LOG_INFO, "%s: core_stopping...", "core_release");
  core_stop(ctx);
  mlt_log_bridge_flush();
  log_msg(LOG_INFO, "%s: core_stopped", "core_release");
  auto& hooks = core_hooks_get();
  // The preview sender hangs on the engine object: it goes while the object
  // is still reachable (nothing plays after core_stop).
  if (hooks.preview_destroy) hooks.preview_destroy(ctx);
  core_ctx* core = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lk(ctx->lock);
    core = ctx->core;
    ctx->core = nullptr;
  }
  producer_persistent_stop();
  // MLT first: its repository holds the plug-ins' functions.
  if (core->repository) {
    std::lock_guard<std::mutex> lk(g_mlt_run_lock);
    g_mlt_running = false;
    pin_loaded_objects();
    mlt_factory_close();
  }
  for (auto& plugin : ctx->plugins) {
    if (plugin.handle) dlclose(plugin.handle);
    plugin.handle = nullptr;
  }
  delete core;
  return 0;
}
