// The scaffold every converter tool stands on: the argument count with the
// usage lines, the output (a file created "wt", or stdout), one ply line
// per event, and the start-date line. Tools take positional arguments only,
// keep no log file, and write their diagnostics to stderr.
#pragma once
#include <cstdio>
#include <ctime>
#include <string>

#include "vantrelbox_event.h"

class PlyconvTool {
 public:
  // usage is the usage line with one "%s" for the program name, e.g.
  // "\t%s <src.xml> [dst.ply]\n"; min_args and max_args count the
  // positional arguments.
  PlyconvTool(int argc, char** argv, int min_args, int max_args, const char* usage);
  ~PlyconvTool();
  PlyconvTool(const PlyconvTool&) = delete;
  PlyconvTool& operator=(const PlyconvTool&) = delete;

  // False after "Error! Not enough arguments.", "Usage:" and the usage line.
  bool args_ok() const;
  // The usual start: the argument count, then the output named by
  // positional argument out_arg (stdout when it is not given). False after
  // the message of whichever failed.
  bool begin(int out_arg) { return args_ok() && open_output(arg(out_arg)) == 0; }
  // Positional argument i (1 for the first), or nullptr when not given.
  const char* arg(int i) const { return i < argc_ ? argv_[i] : nullptr; }

  // Creates the output file, or takes stdout for nullptr. On failure
  // -errno, after "Error! Failed to open file [%s]" unless quiet.
  int open_output(const char* path, bool quiet = false);
  // The event's ply line and "\n".
  void write_event(const vantrelbox_event* ev);
  // Text as it stands. Every write is checked; the first failure is
  // reported once and makes finish() fail.
  void write(const std::string& text);

  // "cb_startdate: date=%Y%m%d_%H%M%S" of the local time, or the text.
  static void print_startdate(time_t date);
  static void print_startdate(const char* date);

  // Callbacks of the readers, with the tool as user data.
  static void event_cb(vantrelbox_event* ev, void* tool) { static_cast<PlyconvTool*>(tool)->write_event(ev); }
  template <class Reader>
  static void reader_event_cb(Reader*, vantrelbox_event* ev, void* tool) {
    event_cb(ev, tool);
  }
  static void startdate_cb(time_t date, void*) { print_startdate(date); }
  static void startdate_text_cb(const char* date, void*) { print_startdate(date); }

  // Flushes and closes the output; the exit status: 1 when the parse
  // result is negative or the output could not be written whole, else 0.
  int finish(int parse_result);

 private:
  void write_failed(int err);
  int argc_;
  char** argv_;
  int min_args_;
  int max_args_;
  const char* usage_;
  FILE* out_ = nullptr;
  std::string out_name_;
  std::string line_;
  int write_err_ = 0;
};
