/*
 * Turns a command line and the options files it names into callback calls and common option
 * values. parse() runs one getopt_long pass through parse_vector(), which then hands each leftover
 * argument to opts_from_file(); that builds a new vector from the file's lines and enters
 * parse_vector() again, so files can nest. Passes share the row table, the common values and the
 * set of files already read. Rows must be added before parsing starts. Files are read after the
 * options of the pass naming them, so a common value set in a file replaces an earlier one.
 */
#include "opts.h"

#include <getopt.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>

#include "fileio.h"

namespace {

struct common_row {
  int code;
  const char* name;
  int has_arg;
  const char* usage;
};

const common_row kCommon[] = {
    {OPT_LOG_FILE_NAME, "log-file-name", OPT_VALUE, "  --log-file-name=<path>       Log file operation: log file name"},
    {OPT_LOG_ROTATE_INTERVAL, "log-rotate-interval", OPT_VALUE,
     "  --log-rotate-interval=<s>    Log file operation: rotation interval in seconds"},
    {OPT_DEMONIZE, "demonize", OPT_NONE, "  --demonize                   Become daemon on executing"},
    {OPT_NODEMONIZE, "nodemonize", OPT_NONE, "  --nodemonize                 Cancel --demonize"},
    {OPT_REALTIME_IO, "realtime-io", OPT_NONE, "  --realtime-io                Real-time I/O priority"},
    {OPT_CPU_AFFINITY, "cpu-affinity", OPT_VALUE, "  --cpu-affinity=<mask>        Run on the CPUs of this bit mask"},
    {OPT_REALTIME_CPU, "realtime-cpu", OPT_VALUE, "  --realtime-cpu=<nice>        Process nice value"},
    {OPT_DEBUG, "debug", OPT_NONE, "  --debug                      More debugging output (repeatable)"},
    {OPT_HELP, "help", OPT_NONE, "  -h, --help                   Show this help and usage"},
};

// Trims LF, TAB, CR and blanks from both ends.
std::string trim(const std::string& s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  // A blank line has no first character to keep, and substr() would throw on npos.
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  // For "  --debug\r", b is 2 and e is 8, so 7 characters remain.
  return s.substr(b, e - b + 1);
}

bool to_ll(const char* s, int base, long long* out) {
  if (!s || !*s) return false;
  // strtoll sets errno only on failure, so an old value would look like an overflow.
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(s, &end, base);
  // Refuses overflow and trailing text such as "12x"; *out then keeps its value.
  if (errno || *end) return false;
  *out = v;
  return true;
}

}  // namespace

std::string opts_text(const char* value) { return std::string(value ? value : "").substr(0, 4095); }

// Base 0 lets the prefix choose: "0x1F" gives 31 and "010" gives 8.
bool opts_to_ll(const char* s, long long* out) { return to_ll(s, 0, out); }
bool opts_to_decimal(const char* s, long long* out) { return to_ll(s, 10, out); }

OptionParser::OptionParser(std::string program, std::string version, common_opts* common)
    : program_(std::move(program)), version_(std::move(version)), common_(common) {}

void OptionParser::add_common_row(int code) {
  for (const auto& c : kCommon) {
    if (c.code == code) rows_.push_back({c.name, c.has_arg, c.code, c.usage});
  }
}

void OptionParser::add_common_rows() {
  for (const auto& c : kCommon) add_common_row(c.code);
}

void OptionParser::write_usage(FILE* f) const {
  if (usage) {
    usage(f);
    return;
  }
  fprintf(f, "%s-%s\nUsage:\n    %s [options] [options file ...]\n", program_.c_str(), version_.c_str(),
          program_.c_str());
  for (const auto& r : rows_) {
    if (!r.usage.empty()) fprintf(f, "%s\n", r.usage.c_str());
  }
}

int OptionParser::handle_common(int code, const char* v) {
  // Without a common_opts, common options are accepted and ignored, their values unchecked.
  if (!common_) return 0;
  long long n = 0;
  switch (code) {
    case OPT_LOG_FILE_NAME: common_->log_file_name = opts_text(v); return 0;
    case OPT_LOG_ROTATE_INTERVAL:
      if (!opts_to_ll(v, &n)) return -22;
      common_->log_rotate_interval = n;
      return 0;
    case OPT_DEMONIZE: common_->demonize = true; return 0;
    // Kept apart from demonize, so detach() gives the same answer whichever came first.
    case OPT_NODEMONIZE: common_->nodemonize = true; return 0;
    case OPT_REALTIME_IO: common_->realtime_io = true; return 0;
    case OPT_CPU_AFFINITY:
      if (!opts_to_ll(v, &n)) return -22;
      common_->cpu_affinity = n;
      return 0;
    case OPT_REALTIME_CPU:
      if (!opts_to_ll(v, &n)) return -22;
      common_->realtime_cpu = n;
      return 0;
    case OPT_DEBUG: common_->debug++; return 0;
    default: return 0;
  }
}

int OptionParser::parse_vector(const std::vector<std::string>& args) {
  if (on_pass_start) on_pass_start();
  // getopt_long wants writable strings. optarg points into this copy, so a callback must copy any
  // value it keeps beyond the pass.
  std::vector<std::string> store(args);
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(store.size());

  std::vector<struct option> longopts;
  for (const auto& r : rows_) {
    // Borrows the names from rows_, so a callback must not add rows during a pass.
    longopts.push_back({r.name.c_str(), r.has_arg == OPT_VALUE ? required_argument : no_argument, nullptr, r.code});
  }
  longopts.push_back({nullptr, 0, nullptr, 0});

  // The scanner is entered again for every options file: start afresh and
  // let it print nothing of its own.
  optind = 0;
  opterr = 0;
  int c;
  // The leading ':' makes a missing value return ':' instead of '?'. Program codes must differ
  // from both and from 'h', which are tested first.
  while ((c = getopt_long(argc, argv.data(), ":h", longopts.data(), nullptr)) != -1) {
    if (c == 'h' || c == OPT_HELP) {
      write_usage(stderr);
      return -1;
    }
    if (c == '?' || c == ':') {
      fprintf(stderr, "ERROR: Incorrect argument! [%s]\n", argv[optind - 1] ? argv[optind - 1] : "");
      write_usage(stderr);
      return -1;
    }
    if (c > OPT_COMMON_BASE) {
      if (handle_common(c, optarg) < 0) {
        fprintf(stderr, "ERROR: Incorrect argument! [%s]\n", argv[optind - 1] ? argv[optind - 1] : "");
        return -22;
      }
      continue;
    }
    int r = on_option ? on_option(c, optarg) : 0;
    if (r != 0) return r;
  }
  // Every remaining argument names an options file, each read once.
  // getopt has moved the non-option arguments behind the options in argv.
  std::vector<std::string> files;
  for (int i = optind; i < argc; ++i) files.emplace_back(argv[i]);
  for (const auto& f : files) {
    char real[PATH_MAX];
    std::string key = realpath(f.c_str(), real) ? std::string(real) : f;
    if (files_read_.count(key)) continue;
    // Marked before reading, so a file that names itself, directly or through another, ends the
    // recursion.
    files_read_.insert(key);
    // A nested file finishes first, so the outer one's name is the one left in last_file_.
    if (opts_from_file(f.c_str(), this) == 0) last_file_ = f;
  }
  return 0;
}

int OptionParser::parse(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  // getopt starts scanning at index 1, so slot 0 must exist.
  if (args.empty()) args.emplace_back(program_);
  int r = parse_vector(args);
  if (r) return r;
  // Checked after all files are read, so a file may supply the required option.
  if (first_missing) {
    std::string missing = first_missing();
    if (!missing.empty()) {
      fprintf(stderr, "ERROR: argument '%s' required\n", missing.c_str());
      return -22;
    }
  }
  return 0;
}

int opts_from_file(const char* path, OptionParser* parser) {
  FILE* f = fopen(path, "re");
  if (!f) {
    fprintf(stderr, "%s: failed to open [%s]\n", "opts_from_file", path);
    return 1;
  }
  // The path takes the program name's slot, which getopt skips.
  std::vector<std::string> args{path};
  std::string line;
  while (utils_read_line(f, line)) {
    std::string t = trim(line);
    // '#' counts only at the start of a line; later it belongs to the argument.
    if (t.empty() || t[0] == '#') continue;
    args.push_back(std::move(t));
  }
  fclose(f);
  // Only the path is there, so no pass starts and on_pass_start is not called.
  if (args.size() < 2) return 0;
  return parser->parse_vector(args);
}
