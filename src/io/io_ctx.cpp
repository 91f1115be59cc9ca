/*
 * Builds the engine record and gives the other code its access to the settings in it. A new record
 * has the mode names but no presets and no settings object, so until settings_init loads one,
 * reads give empty results and writes are dropped. The accessors hold settings_lock for the whole
 * MLT call and hand back copies, so no caller keeps a pointer into the shared properties.
 */
#include "io_ctx.h"

#include <new>

#include "io_settings.h"

int io_ctx_new(io_ctx** owner) {
  if (!owner) return -22;
  io_ctx* ctx = new (std::nothrow) io_ctx();
  if (!ctx) return -12;
  for (int i = 0; i < IO_MODE_COUNT && IO_MODE_TABLE[i].name[0]; ++i) {
    ctx->modes.push_back({IO_MODE_TABLE[i].name, IO_MODE_TABLE[i].desc, {}});
  }
  *owner = ctx;
  return 0;
}

std::string io_setting(io_ctx* ctx, const char* key) {
  if (!ctx) return "";
  std::lock_guard<std::mutex> lk(ctx->settings_lock);
  const char* v = ctx->settings ? mlt_properties_get(ctx->settings, key) : nullptr;
  // The returned string is built before the lock is released, so a later set cannot change or free
  // the text under the caller.
  return v ? v : "";
}

int io_setting_int(io_ctx* ctx, const char* key) {
  if (!ctx) return 0;
  std::lock_guard<std::mutex> lk(ctx->settings_lock);
  return ctx->settings ? mlt_properties_get_int(ctx->settings, key) : 0;
}

void io_setting_set(io_ctx* ctx, std::initializer_list<std::pair<const char*, std::string>> values) {
  if (!ctx) return;
  std::lock_guard<std::mutex> lk(ctx->settings_lock);
  if (!ctx->settings) return;
  for (const auto& [key, value] : values) mlt_properties_set(ctx->settings, key, value.c_str());
}

std::vector<std::pair<std::string, std::string>> io_settings_copy(io_ctx* ctx) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!ctx) return out;
  std::lock_guard<std::mutex> lk(ctx->settings_lock);
  int n = ctx->settings ? mlt_properties_count(ctx->settings) : 0;
  for (int i = 0; i < n; ++i) {
    const char* name = mlt_properties_get_name(ctx->settings, i);
    const char* value = mlt_properties_get_value(ctx->settings, i);
    out.emplace_back(name ? name : "", value ? value : "");
  }
  return out;
}
