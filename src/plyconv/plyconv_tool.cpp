/*
 * Gives a command-line converter its argument check, output stream and exit status. Event lines
 * and plain text both pass through write(), which stops at the first failure; that error stays in
 * write_err_ until finish() turns it into the exit status.
 */
#include "plyconv_tool.h"

#include <cerrno>
#include <cstring>

PlyconvTool::PlyconvTool(int argc, char** argv, int min_args, int max_args, const char* usage)
    : argc_(argc), argv_(argv), min_args_(min_args), max_args_(max_args), usage_(usage) {}

PlyconvTool::~PlyconvTool() {
  // Covers a run that ends without finish(); stdout is left open here.
  if (out_ && out_ != stdout) fclose(out_);
}

bool PlyconvTool::args_ok() const {
  // The program name is not counted: argc 3 means two arguments.
  int n = argc_ - 1;
  if (n >= min_args_ && n <= max_args_) return true;
  fprintf(stderr, "Error! Not enough arguments.\n");
  fprintf(stderr, "Usage:\n");
  fprintf(stderr, usage_, argc_ > 0 ? argv_[0] : "");
  return false;
}

int PlyconvTool::open_output(const char* path, bool quiet) {
  if (!path) {
    out_ = stdout;
    out_name_ = "stdout";
    return 0;
  }
  out_ = fopen(path, "we");
  if (!out_) {
    // Saved first, since fprintf may change errno.
    int err = errno;
    if (!quiet) fprintf(stderr, "Error! Failed to open file [%s]\n", path);
    return -err;
  }
  out_name_ = path;
  return 0;
}

void PlyconvTool::write_failed(int err) {
  if (write_err_) return;
  // EIO stands in when errno is 0, so a failure always leaves write_err_ nonzero.
  write_err_ = err ? err : EIO;
  fprintf(stderr, "Error! Failed to write file [%s]: %s\n", out_name_.c_str(), strerror(write_err_));
}

void PlyconvTool::write(const std::string& text) {
  if (!out_ || write_err_ || text.empty()) return;
  if (fwrite(text.data(), 1, text.size(), out_) != text.size()) write_failed(errno);
}

void PlyconvTool::write_event(const vantrelbox_event* ev) {
  line_.clear();
  vantrelbox_event_line_append(ev, line_);
  line_ += '\n';
  write(line_);
}

void PlyconvTool::print_startdate(time_t date) {
  struct tm tm;
  char text[64] = "";
  // If the time cannot be converted, text stays empty and the line still appears.
  if (localtime_r(&date, &tm)) strftime(text, sizeof text, "%Y%m%d_%H%M%S", &tm);
  fprintf(stderr, "%s: date=%s\n", "cb_startdate", text);
}

void PlyconvTool::print_startdate(const char* date) { fprintf(stderr, "%s: date=%s\n", "cb_startdate", date); }

int PlyconvTool::finish(int parse_result) {
  if (out_) {
    // stdout is closed here too, so that a full disk or a closed pipe shows
    // in the exit status instead of being lost at exit.
    if (fflush(out_) != 0) write_failed(errno);
    if (fclose(out_) != 0) write_failed(errno);
    // Cleared so that the destructor does not close the stream a second time.
    out_ = nullptr;
  }
  return parse_result < 0 || write_err_ ? 1 : 0;
}
