/*
 * Gives the maintenance daemons one command line: defaults, shared rows, usage text and value
 * checks. maint_parser_init has to run before maint_parse, because it registers the rows and would
 * overwrite log settings already parsed. The handlers for boxes build a list in the order the
 * options arrive.
 */
#include "maint_opts.h"

#include <climits>

void maint_write_usage(FILE* f, const char* program, const char* version, const std::vector<opt_row>& rows) {
  fprintf(f, "%s %s\n", program, version);
  fprintf(f, "Usage:\n    %s [args]\nWhere args:\n", program);
  for (const auto& r : rows) {
    // A row with empty usage text is still accepted by the parser but not shown.
    if (!r.usage.empty()) fprintf(f, "%s\n", r.usage.c_str());
  }
  fprintf(f, "    --demonize                  Become daemon on executing\n");
  fprintf(f, "  Log file operation:\n");
  fprintf(f, "    --log-file-name=<path>      Log file name (default %s.log)\n", program);
  fprintf(f, "    --log-rotate-interval=<s>   Log rotation interval in seconds (default 86400)\n");
  fprintf(f, "    -h, --help                  Show this help and usage\n");
}

void maint_parser_init(OptionParser* p, common_opts* common, const char* program, const char* version,
                       const std::vector<opt_row>& rows) {
  common->log_file_name = std::string(program) + ".log";
  common->log_rotate_interval = 86400;
  for (const auto& r : rows) p->add(r);
  p->add_common_rows();
  // Copies rows but keeps program and version as bare pointers, so both texts must live as long as
  // the parser.
  p->usage = [program, version, rows](FILE* f) { maint_write_usage(f, program, version, rows); };
}

int maint_opt_int(const std::vector<opt_row>& rows, int code, const char* value, int* out) {
  const char* name = "";
  for (const auto& r : rows) {
    if (r.code == code) name = r.name.c_str();
  }
  long long n = 0;
  // The wide type lets the range test work: 3000000000 fits n but not an int, so it is refused and
  // *out keeps its value.
  if (!opts_to_decimal(value, &n) || n < INT_MIN || n > INT_MAX) {
    fprintf(stderr, "ERROR: Incorrect argument! [--%s=%s]\n", name, value ? value : "");
    return -1;
  }
  *out = static_cast<int>(n);
  return 0;
}

std::string maint_url(const char* endpoint) {
  return "http://" + std::string(endpoint ? endpoint : "").substr(0, 4000) + "/RPC2";
}

int maint_parse(OptionParser* p, int argc, char** argv, std::string* options_file) {
  int r = p->parse(argc, argv);
  *options_file = p->last_options_file();
  return r;
}

opt_row maint_box_row(int code) {
  return {"box", OPT_VALUE, code, "    --box=<host:port>           VantrelBox to listen for absent files"};
}

opt_row maint_bus_row(int code) {
  return {"bus", OPT_VALUE, code,
          "    --bus=<index>               VantrelBox to listen for absent files (bus of the last --box)"};
}

int maint_opt_box(std::vector<maint_box>* boxes, int max, const char* value) {
  if (static_cast<int>(boxes->size()) < max) boxes->push_back({0, maint_url(value)});
  return 0;
}

int maint_opt_bus(const std::vector<opt_row>& rows, int code, const char* value, std::vector<maint_box>* boxes) {
  // "--box=a --bus=2 --box=b" gives bus 2 on a and leaves b on bus 0. Before the first box the
  // value is not even checked.
  if (boxes->empty()) return 0;
  return maint_opt_int(rows, code, value, &boxes->back().bus);
}
