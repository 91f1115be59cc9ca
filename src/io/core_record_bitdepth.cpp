/*
 * Derives the recording bit depth from the preset flags of the current mode and encoding, and
 * stores it in the settings, so that the capture and each file consumer work from the same rule.
 */
#include "core_record_bitdepth.h"

#include <mutex>

#include "io_settings.h"
#include "log.h"

int core_sync_record_bitdepth(io_ctx* ctx) {
  if (!ctx || !ctx->settings) return -22;
  std::lock_guard<std::recursive_mutex> lk(ctx->lock);
  std::string mode = io_setting(ctx, "mode");
  std::string enc = io_setting(ctx, "enc");
  int flags = settings_preset_flags(ctx, mode.c_str(), enc.c_str());
  // An unknown preset records at 8 bits, as a preset without the flag.
  int bitdepth = flags > 0 && (flags & IO_PRESET_10BITS) ? 10 : 8;
  io_setting_set(ctx, {{"record_bitdepth", std::to_string(bitdepth)}});
  log_msg(LOG_INFO, "%s: record_bitdepth=%d", "core_sync_record_bitdepth", bitdepth);
  return bitdepth;
}
