/*
 * Turns the command line into fields of the engine record. opts_parse feeds the option rows to an
 * OptionParser, which hands option codes and their text to on_option, and that stores the value or
 * rejects it. A second callback names the first required setting that is still absent. Values
 * derived from several options, such as lib_url, are built only after the parse.
 */
#include "io_opts.h"

#include <cstdio>

namespace {

// Codes that tie a row of kRows to its case in on_option. A new option needs an entry in all three
// places; a code without a case falls to the default and is ignored.
enum {
  OPT_VIDEO_DEVICE = 1,
  OPT_PORT,
  OPT_LIB,
  OPT_SETTINGS,
  OPT_MULTICAST,
  OPT_TEE_PROFILE,
  OPT_TEE_PRESET,
  OPT_TEE_AMP,
  OPT_TEE_TARGET,
  OPT_PLAYBACK_THREADS,
  OPT_LTC,
  OPT_WATCHDOG,
  OPT_EXTERNAL_REGISTER,
  OPT_NUMA_NODE,
  OPT_NVENC_ENABLE,
  OPT_DISABLE_NDI_PRV,
  OPT_PROBE_PRODUCER_FRAME,
};

// Each row holds the option name, whether it takes a value, its code and its help line.
const opt_row kRows[] = {
    {"video-device", OPT_VALUE, OPT_VIDEO_DEVICE, "  --video-device=<dev>         video device name (0 or 1), or <mlt consumer>[:<target>]"},
    {"port", OPT_VALUE, OPT_PORT, "  --port=<port>                XMLRPC service port"},
    {"lib", OPT_VALUE, OPT_LIB, "  --lib=<host:port>            lib service connection"},
    {"settings", OPT_VALUE, OPT_SETTINGS, "  --settings=<path>            filename that store current settings"},
    {"multicast", OPT_VALUE, OPT_MULTICAST, "  --multicast=<group>          multicast group of the udp trigger (up to 10)"},
    {"tee-profile", OPT_VALUE, OPT_TEE_PROFILE, "  --tee-profile=<name>         tee output profile"},
    {"tee-preset", OPT_VALUE, OPT_TEE_PRESET, "  --tee-preset=<name>          tee output preset"},
    {"tee-amp", OPT_VALUE, OPT_TEE_AMP, "  --tee-amp=<gain>             tee output audio gain"},
    {"tee-target", OPT_VALUE, OPT_TEE_TARGET, "  --tee-target=<url>           tee output target"},
    {"playback-threads", OPT_VALUE, OPT_PLAYBACK_THREADS, "  --playback-threads=<n>       playback consumer threads"},
    {"ltc", OPT_VALUE, OPT_LTC, "  --ltc=<path>                 LTC ring key path"},
    {"watchdog", OPT_NONE, OPT_WATCHDOG, "  --watchdog                   run and restart a copy of itself (with --demonize)"},
    {"external-register", OPT_VALUE, OPT_EXTERNAL_REGISTER, "  --external-register=<path>   MLT plug-in to load (up to 32)"},
    {"numa-node", OPT_VALUE, OPT_NUMA_NODE, "  --numa-node=<n[,n...]>       bind memory to these NUMA nodes"},
    {"nvenc-enable", OPT_NONE, OPT_NVENC_ENABLE, "  --nvenc-enable               offer nvenc presets"},
    {"disable-ndi-prv", OPT_NONE, OPT_DISABLE_NDI_PRV, "  --disable-ndi-prv            no NDI preview"},
    {"probe-producer-frame", OPT_NONE, OPT_PROBE_PRODUCER_FRAME, "  --probe-producer-frame       fetch one frame of each template before inserting it"},
};

// Limits a text to IO_TEXT_MAX bytes, so 5000 bytes become 4095; a null value becomes an empty
// string.
std::string cut(const char* v) { return std::string(v ? v : "").substr(0, IO_TEXT_MAX); }

// Reports to stderr and returns -1, so that a caller can reject a value in one return statement.
int bad(const char* name, const char* v) {
  fprintf(stderr, "ERROR: Incorrect argument! [--%s=%s]\n", name, v ? v : "");
  return -1;
}

// Returns 0 to accept an option and -1 to reject it. Only the numeric options can be rejected
// here; texts are stored unchecked apart from the length limit.
int on_option(io_ctx* ctx, int code, const char* v) {
  long long n = 0;
  switch (code) {
    case OPT_VIDEO_DEVICE: ctx->video_device = cut(v); break;
    case OPT_PORT:
      // Port 0 passes this range test, but first_missing then treats it as not given.
      if (!opts_to_ll(v, &n) || n < 0 || n > 65535) return bad("port", v);
      ctx->port = n;
      break;
    case OPT_LIB: ctx->lib_endpoint = cut(v); break;
    case OPT_SETTINGS: ctx->settings_path = cut(v); break;
    case OPT_MULTICAST:
      // Groups beyond the tenth are dropped without an error, and the option still counts as
      // accepted. The plug-in list below behaves the same at its own limit of 32.
      if (static_cast<int>(ctx->multicast.size()) < IO_MULTICAST_MAX) ctx->multicast.push_back(cut(v));
      break;
    case OPT_TEE_PROFILE: ctx->tee_profile = cut(v); break;
    case OPT_TEE_PRESET: ctx->tee_preset = cut(v); break;
    case OPT_TEE_AMP: ctx->tee_amp = cut(v); break;
    case OPT_TEE_TARGET: ctx->tee_target = cut(v); break;
    case OPT_PLAYBACK_THREADS:
      if (!opts_to_ll(v, &n)) return bad("playback-threads", v);
      ctx->playback_threads = n;
      break;
    case OPT_LTC: ctx->ltc_path = cut(v); break;
    case OPT_WATCHDOG: ctx->watchdog = true; break;
    case OPT_EXTERNAL_REGISTER:
      if (static_cast<int>(ctx->plugins.size()) < IO_PLUGINS_MAX) ctx->plugins.push_back({cut(v), nullptr});
      break;
    case OPT_NUMA_NODE: ctx->numa_nodes = cut(v); break;
    // Adds to the mask, which starts as IO_PRESET_10BITS (2), so it becomes 3 and 10-bit presets
    // stay on offer.
    case OPT_NVENC_ENABLE: ctx->enc_mask |= IO_PRESET_NVENC; break;
    case OPT_DISABLE_NDI_PRV: ctx->disable_ndi_prv++; break;
    case OPT_PROBE_PRODUCER_FRAME: ctx->probe_producer_frame++; break;
    default: break;
  }
  return 0;
}

}  // namespace

int opts_parse(io_ctx* ctx, int argc, char** argv) {
  if (!ctx) return -22;
  // The default name goes in before the parser receives ctx->common; assigned after the parse, it
  // would overwrite a name chosen there.
  ctx->common.log_file_name = std::string(IO_PROGRAM) + ".log";
  OptionParser p(IO_PROGRAM, IO_VERSION, &ctx->common);
  for (const auto& row : kRows) p.add(row);
  p.add_common_rows();
  p.on_option = [ctx](int code, const char* v) { return on_option(ctx, code, v); };
  // Tests the fields, not whether an option was seen. Port and lib have defaults in io_ctx, so
  // they are reported only when set to 0 or to an empty text, while the video device and the
  // settings path start empty and must be supplied.
  p.first_missing = [ctx]() -> std::string {
    if (ctx->port == 0) return "--port";
    if (ctx->video_device.empty()) return "--video-device";
    if (ctx->lib_endpoint.empty()) return "--lib";
    if (ctx->settings_path.empty()) return "--settings";
    return "";
  };
  int r = p.parse(argc, argv);
  ctx->options_file = p.last_options_file();
  // The URL follows the endpoint as it stands after the whole scan.
  ctx->lib_url = "http://" + ctx->lib_endpoint + "/RPC2";
  return r;
}
