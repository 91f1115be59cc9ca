#include "plyconv_output.h"

#include <sys/stat.h>

#include <cerrno>

int PlyOutput::open(const std::string& file_name) {
  if (dst_dir_.empty()) {
    // Without --dst nothing is written: never into the root folder.
    open_err_ = -ENOENT;
    return open_err_;
  }
  path_ = dst_dir_ + "/" + file_name;
  std::string staging = dst_dir_ + "/" + PLYCONV_STAGING_DIR;
  if (mkdir(staging.c_str(), 0700) != 0 && errno != EEXIST) {
    open_err_ = -errno;
    return open_err_;
  }
  auto file = std::make_unique<AtomicFile>(path_, -1, staging);
  int r = file->open();
  if (r != 0) {
    open_err_ = r;
    return r;
  }
  file_ = std::move(file);
  return 0;
}

int PlyOutput::open_dated(const char* pattern, time_t t) {
  struct tm tm;
  char name[256] = "";
  if (!localtime_r(&t, &tm) || strftime(name, sizeof name, pattern, &tm) == 0) {
    open_err_ = -EINVAL;
    return open_err_;
  }
  return open(name);
}

void PlyOutput::write_event(const vantrelbox_event* ev, char first_start_mode) {
  if (!file_ || !ev) return;
  line_.clear();
  if (first_start_mode && events_ == 0) {
    vantrelbox_event first = *ev;
    first.start_mode = first_start_mode;
    vantrelbox_event_line_append(&first, line_);
  } else {
    vantrelbox_event_line_append(ev, line_);
  }
  line_ += '\n';
  file_->write(line_);
  ++events_;
}

int PlyOutput::finish(int reader_result) {
  int r = 0;
  if (reader_result < 0) r = reader_result;
  else if (open_err_ != 0) r = open_err_;
  else if (!file_ || events_ == 0) r = -ENOENT;
  else r = file_->commit();
  // Uncommitted, the temporary file goes with the object.
  file_.reset();
  return r;
}
