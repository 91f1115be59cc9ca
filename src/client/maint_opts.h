// The option handling the library maintenance daemons share: the usage
// text in their common layout and the decimal option values.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "opts.h"

// "<program>-<version>", "Usage:", "<program> [args]", "Where args:", the
// program's rows, the "Log file operation" group and "-h, --help".
void maint_write_usage(FILE* f, const char* program, const char* version, const std::vector<opt_row>& rows);

// The defaults of the common options, set once before parsing (an options
// file never undoes a value given before it: log file "<program>.log",
// rotation 86400 s), then the program's rows, the common rows and the usage.
void maint_parser_init(OptionParser* p, common_opts* common, const char* program, const char* version,
                       const std::vector<opt_row>& rows);

// A decimal value of the option with this code into *out; a value that is
// not one is reported ("ERROR: Incorrect argument! [--name=value]") and
// gives -1, which ends the parse as an unknown option does.
int maint_opt_int(const std::vector<opt_row>& rows, int code, const char* value, int* out);


// "http://<host:port>/RPC2", the URL form of every endpoint option.
std::string maint_url(const char* endpoint);

// Runs the parse; *options_file is the options file read last.
int maint_parse(OptionParser* p, int argc, char** argv, std::string* options_file);

// A box the cleaner and the feeder ask for its buses' lists.
struct maint_box {
  int bus = 0;
  std::string url;
};

// The rows of "--box=<host:port>" and "--bus=<index>".
opt_row maint_box_row(int code);
opt_row maint_bus_row(int code);
// --box opens one more box (past max the option is passed over); --bus
// sets the bus of the box opened last (before the first it is passed over).
int maint_opt_box(std::vector<maint_box>* boxes, int max, const char* value);
int maint_opt_bus(const std::vector<opt_row>& rows, int code, const char* value, std::vector<maint_box>* boxes);
