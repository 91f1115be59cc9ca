/*
 * Turns the command line and options files into a filled mixer_instance. mixer_opts_parse gives
 * each option a row with a numeric code, hands its callbacks to the parser and runs it: reset_pass
 * restores defaults as a pass starts, and option stores one value by its code. After a successful
 * parse the settings gathered in common_opts are copied over, so the rest of the mixer can read
 * them from the one instance.
 */
#include "abmix_opts.h"

#include <cstdlib>
#include <string>

#include "abmix_ctl.h"

namespace {

// Per-layer and per-source options use a base plus their index, so --DSK-3 has code 1003 and
// --SRC-2 has code 1102. The bases are 100 apart, so DSK_OPTIONS cannot grow past 100 without
// running into the source codes.
enum {
  OPT_PORT = 1,
  OPT_MATRIX,
  OPT_STATE_SAVE,
  OPT_PGM,
  OPT_PRV,
  OPT_OXTEL_PORT,
  OPT_DSK_BASE = 1000,  // + layer 0..15 (codes clear of the parser's own characters)
  OPT_SRC_BASE = 1100,  // + source 0..3
};

// The state holds 32 keyer layers, but only layers 0 to 15 get an option here.
constexpr int DSK_OPTIONS = 16;
constexpr int SRC_OPTIONS = 4;

// Back to the defaults at the start of every pass: an options file that
// leaves a number out sets it back.
void reset_pass(mixer_instance* in, common_opts* common) {
  // The log name, the rotation interval and the port are also printed as defaults by mixer_usage,
  // so a change here needs the same change in that text.
  common->log_file_name = "VantrelElementsABMix.log";
  common->log_rotate_interval = 86400;
  in->port = 32001;
  for (auto& d : in->DSK) d = -1;
  for (auto& s : in->SRC) s = -1;
  in->PGM = -1;
  in->PRV = -1;
}

int option(mixer_instance* in, int code, const char* v) {
  // The code gives the array index: --DSK-3=7 arrives as 1003 and stores 7 in DSK[3]. These ranges
  // are handled before the switch, which has no case for them and would ignore them.
  if (code >= OPT_DSK_BASE && code < OPT_DSK_BASE + DSK_OPTIONS) {
    in->DSK[code - OPT_DSK_BASE] = atoi(v);
    return 0;
  }
  if (code >= OPT_SRC_BASE && code < OPT_SRC_BASE + SRC_OPTIONS) {
    in->SRC[code - OPT_SRC_BASE] = atoi(v);
    return 0;
  }
  switch (code) {
    case OPT_PORT: in->port = atoi(v); break;
    case OPT_MATRIX: in->matrix_path = opts_text(v); break;
    case OPT_STATE_SAVE: in->state_save = opts_text(v); break;
    case OPT_PGM: in->PGM = atoi(v); break;
    case OPT_PRV: in->PRV = atoi(v); break;
    case OPT_OXTEL_PORT: in->oxtel_port = atoi(v); break;
    default: break;
  }
  return 0;
}

}  // namespace

void mixer_usage(FILE* f) {
  fprintf(f, "%s-%s\n", ABMIX_PROGRAM, ABMIX_VERSION);
  fprintf(f,
          "Usage:\n"
          "    %s [args]\n"
          "Where args:\n"
          "    --port=<N>                         xmlrpc control port (default 32001)\n"
          "    --matrix=<PATH>                    path of shared mem key\n"
          "    --state-save=<PATH>                file keeping the mixer state\n",
          ABMIX_PROGRAM);
  for (int i = 0; i < DSK_OPTIONS; ++i) {
    std::string name = "--DSK-" + std::to_string(i) + "=<N>";
    // The 34-character field lines the description up with the fixed rows of the help text.
    fprintf(f, "    %-34s matrix output for keyer layer %d\n", name.c_str(), i);
  }
  fprintf(f,
          "    --PGM=<N>                          matrix input for PGM output\n"
          "    --PRV=<N>                          matrix input for PRV output\n"
          "    --oxtel-port=<N>                   oxtel server port (0: no oxtel)\n");
  for (int i = 0; i < SRC_OPTIONS; ++i) {
    std::string name = "--SRC-" + std::to_string(i) + "=<N>";
    fprintf(f, "    %-34s matrix output for video source %d\n", name.c_str(), i);
  }
  fprintf(f,
          "Log file operation\n"
          "    --log-file-name=<STR>              log file name (default VantrelElementsABMix.log)\n"
          "    --log-rotate-interval=<INT>        log rotation interval in seconds (default 86400)\n"
          "    --demonize                         become daemon on executing\n"
          "    --nodemonize                       never become daemon\n"
          "    --realtime-io                      accepted, no effect\n"
          "    --cpu-affinity=<N>                 accepted, no effect\n"
          "    --realtime-cpu=<N>                 accepted, no effect\n"
          "    --debug                            trace lines and overrun report (repeatable)\n"
          "    -h, --help                         Show this help and usage\n");
}

int mixer_opts_parse(mixer_instance* in, common_opts* common, int argc, char** argv) {
  OptionParser p(ABMIX_PROGRAM, ABMIX_VERSION, common);
  p.add({"port", OPT_VALUE, OPT_PORT, ""});
  p.add({"matrix", OPT_VALUE, OPT_MATRIX, ""});
  p.add({"state-save", OPT_VALUE, OPT_STATE_SAVE, ""});
  for (int i = 0; i < DSK_OPTIONS; ++i) p.add({"DSK-" + std::to_string(i), OPT_VALUE, OPT_DSK_BASE + i, ""});
  p.add({"PGM", OPT_VALUE, OPT_PGM, ""});
  p.add({"PRV", OPT_VALUE, OPT_PRV, ""});
  p.add({"oxtel-port", OPT_VALUE, OPT_OXTEL_PORT, ""});
  for (int i = 0; i < SRC_OPTIONS; ++i) p.add({"SRC-" + std::to_string(i), OPT_VALUE, OPT_SRC_BASE + i, ""});
  p.add_common_rows();
  p.usage = mixer_usage;
  p.on_pass_start = [in, common]() { reset_pass(in, common); };
  p.on_option = [in](int code, const char* v) { return option(in, code, v); };
  int r = p.parse(argc, argv);
  // On this path values already stored by option stay in the instance, but the copies below are
  // not made, so the caller must not run with it; main frees it.
  if (r != 0) return r;
  in->last_options_file = p.last_options_file();
  // Copied only after the parse because a later pass can still change these values.
  in->log_file_name = common->log_file_name;
  in->log_rotate_interval = static_cast<int32_t>(common->log_rotate_interval);
  in->cpu_affinity = static_cast<int32_t>(common->cpu_affinity);
  in->realtime_io = common->realtime_io ? 1 : 0;
  in->realtime_cpu = static_cast<int32_t>(common->realtime_cpu);
  in->debug = common->debug;
  in->demonize = common->demonize ? 1 : 0;
  in->nodemonize = common->nodemonize ? 1 : 0;
  return 0;
}
