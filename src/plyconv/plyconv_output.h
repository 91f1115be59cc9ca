// The ply file a conversion of the import daemon writes: made in a hidden
// staging folder inside the destination folder and renamed onto its name
// only when the reader succeeded, some event came and every write held. A
// playlist already at that name stays whole otherwise, and a watcher of the
// destination folder (a box's append folder) never sees a partial file.
#pragma once
#include <ctime>
#include <memory>
#include <string>

#include "fileio.h"
#include "vantrelbox_event.h"

// The staging folder's name inside the destination folder.
constexpr const char* PLYCONV_STAGING_DIR = ".plyconv-staging";

// A staging file is named by the process that writes it ("<pid>.XXXXXX"),
// not after its playlist: short whatever the playlist's name, and known to
// be left over once that process is gone. Removes, in the staging folder
// of dst, the files of processes that no longer run (a daemon killed while
// it wrote) and of this process (left by an earlier one of the same pid);
// the files of a daemon still running beside this one stay.
void plyconv_staging_cleanup(const std::string& dst_dir);

class PlyOutput {
 public:
  explicit PlyOutput(std::string dst_dir) : dst_dir_(std::move(dst_dir)) {}
  PlyOutput(const PlyOutput&) = delete;
  PlyOutput& operator=(const PlyOutput&) = delete;

  // Starts the output file of that name in the destination folder.
  // 0, or -errno (kept: the conversion then fails).
  int open(const std::string& file_name);
  // The date-named output: the local date of t in the strftime pattern.
  int open_dated(const char* pattern, time_t t);
  bool is_open() const { return file_ != nullptr; }
  bool failed() const { return open_err_ != 0; }

  // The event's ply line and "\n"; first_start_mode, when set, replaces the
  // start mode of the first event written.
  void write_event(const vantrelbox_event* ev, char first_start_mode = 0);

  // The writer's result: the reader's error (the output goes), -2 when no
  // event was written (the output goes), the error of the open or of a
  // write, else 0 once the file stands at its name.
  int finish(int reader_result);
  // The output path, "" while none was opened.
  const std::string& path() const { return path_; }

 private:
  std::string dst_dir_;
  std::string path_;
  std::unique_ptr<AtomicFile> file_;
  int open_err_ = 0;
  int events_ = 0;
  std::string line_;
};
