// The one option parser of the suite: long options (plus "-h") from a table,
// options files named by the remaining arguments, the common options of
// every service, and the required-option check.
#pragma once
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

enum opts_arg { OPT_NONE = 0, OPT_VALUE = 1 };

struct opt_row {
  std::string name;  // without the leading "--"
  int has_arg;       // opts_arg
  int code;          // program's own codes stay below OPT_COMMON_BASE
  std::string usage;  // one line of the usage text ("" leaves it out)
};

// Codes of the common options.
enum {
  OPT_COMMON_BASE = 0x10000,
  OPT_LOG_FILE_NAME,
  OPT_LOG_ROTATE_INTERVAL,
  OPT_DEMONIZE,
  OPT_NODEMONIZE,
  OPT_REALTIME_IO,
  OPT_CPU_AFFINITY,
  OPT_REALTIME_CPU,
  OPT_DEBUG,
  OPT_HELP,
};

// Values of the common options, filled by the parser itself.
struct common_opts {
  std::string log_file_name;
  long long log_rotate_interval = 86400;
  bool demonize = false;
  bool nodemonize = false;
  bool realtime_io = false;
  long long cpu_affinity = 0;
  long long realtime_cpu = 0;
  int debug = 0;
  bool detach() const { return demonize && !nodemonize; }
};

class OptionParser {
 public:
  // common: which common options the program accepts (all by default).
  OptionParser(std::string program, std::string version, common_opts* common);

  void add(const opt_row& row) { rows_.push_back(row); }
  void add_common_rows();  // every common option of the services
  void add_common_row(int code);

  // Called for each program option: (code, value or nullptr) -> 0, or
  // any other value to fail the parse of this vector with it (a positive
  // one becomes the program's exit status as it is, such as 1).
  std::function<int(int, const char*)> on_option;
  // Returns the option name (with "--") of the first missing required
  // option, or "" when all are there. Checked at the top level only.
  std::function<std::string()> first_missing;
  // Called at the start of every pass: the command line, then each options
  // file as it is read. Programs whose defaults must hold per pass (a file
  // that names no port serves on the default port) reset them here.
  std::function<void()> on_pass_start;
  // Writes the usage text (default: built from the table) to the stream.
  std::function<void(FILE*)> usage;

  // Parses a command line (argv[0] is the program). Returns 0, -1 after
  // help or an unknown option, -22 when a required option is missing, or
  // the program callback's non-zero result.
  int parse(int argc, char** argv);

  // Used by opts_from_file: one vector, options files inside it included.
  int parse_vector(const std::vector<std::string>& args);

  const std::string& last_options_file() const { return last_file_; }
  void write_usage(FILE* f) const;

 private:
  int handle_common(int code, const char* value);
  std::string program_;
  std::string version_;
  common_opts* common_;
  std::vector<opt_row> rows_;
  std::set<std::string> files_read_;
  std::string last_file_;
};

// Reads one options file (one argument per line) and hands it to the parser.
// Returns 1 when the file cannot be opened, 0 when it holds no argument,
// else the parser's result.
int opts_from_file(const char* path, OptionParser* parser);

// A text option as programs keep it: at most 4095 bytes ("" for none).
std::string opts_text(const char* value);

// Parses a decimal integer option value; false when it is not one.
bool opts_to_ll(const char* s, long long* out);
// The same for options whose numbers are read as decimal only ("010" is ten).
bool opts_to_decimal(const char* s, long long* out);
