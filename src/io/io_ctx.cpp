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
  if (!ctx || !ctx->settings) return "";
  const char* v = mlt_properties_get(ctx->settings, key);
  return v ? v : "";
}

int io_setting_int(io_ctx* ctx, const char* key) {
  if (!ctx || !ctx->settings) return 0;
  return mlt_properties_get_int(ctx->settings, key);
}
