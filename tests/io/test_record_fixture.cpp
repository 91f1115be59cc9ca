/*
 * Sets up a library folder for the stub, makes a test clip, polls the count of written frames and
 * reads results back through ffprobe. SetUp needs the base fixture first, because it uses the
 * context, the stub and the temporary folder from there. A test then calls use(), cues and
 * records, polls with wait_frames or settled_frames, stops, and probes the file under lib_root_.
 * The settings from use() must be in place before the cue, which reads them.
 */
#include "test_record_fixture.h"

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "core_record.h"
#include "utils.h"

const std::string& test_clip_band() {
  // Made once, on the first call. A failed mkdtemp or ffmpeg leaves an empty path that is kept for
  // the rest of the process, so callers check for it before use.
  static std::string path = [] {
    char tmpl[] = "/tmp/vantrel-recmedia-XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (!d) return std::string();
    // Static because the atexit handler is a lambda without captures. It is constructed before the
    // handler is registered, so it is still alive when the handler runs.
    static std::string made = d;
    atexit([] { utils_rmdir_r(made.c_str()); });
    std::string p = made + "/band.mxf";
    int r = run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                         "color=c=black:size=720x576:rate=25:duration=4,drawbox=x=0:y=100:w=720:h=50:color=white:t=fill",
                         "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=4", "-filter_complex",
                         "[1:a]pan=stereo|c0=c0|c1=c0[a]", "-map", "0:v", "-map", "[a]", "-c:v", "mpeg2video",
                         "-pix_fmt", "yuv422p", "-q:v", "2", "-c:a", "pcm_s16le", p});
    return r == 0 ? p : std::string();
  }();
  return path;
}

void RecordTest::SetUp() {
  ClipTest::SetUp();
  // A fatal assertion in the base SetUp returns only from that function, so it has to be checked
  // here.
  if (HasFatalFailure()) return;
  core_record_register();
  lib_root_ = dir_ + "/lib";
  ASSERT_EQ(0, utils_mkdir_p(lib_root_.c_str(), 0755));
  lib_->set_root(lib_root_);
}

void RecordTest::TearDown() {
  if (HasFailure()) {
    wait_log("\x01", 500);  // lets the log writer catch up
    std::string log = log_text();
    fprintf(stderr, "--- engine log (last 6000 bytes) ---\n%s\n", log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str());
  }
  ClipTest::TearDown();
}

void RecordTest::use(const std::string& mode, const std::string& enc, const std::string& device) {
  mlt_properties_set(ctx_->settings, "mode", mode.c_str());
  mlt_properties_set(ctx_->settings, "enc", enc.c_str());
  ctx_->video_device = device;
}

bool RecordTest::wait_frames(int frames, int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (core_record_frames_written(ctx_) < frames) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

int RecordTest::settled_frames(int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Two equal readings 300 ms apart count as settled: 40, 47, 47 returns 47. Two readings of 0
  // settle as well, so call this once frames are flowing. At the timeout the last reading is
  // returned.
  int last = -1;
  while (std::chrono::steady_clock::now() < until) {
    int now = core_record_frames_written(ctx_);
    if (now == last) return now;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return last;
}

// Names come in directory order, so a test expecting several must sort them. A folder that can't
// be opened looks like an empty one.
std::vector<std::string> RecordTest::lib_files() const {
  std::vector<std::string> names;
  if (DIR* d = opendir(lib_root_.c_str())) {
    while (struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

int RecordTest::calls(const std::string& method, const std::string& first) {
  int n = 0;
  for (const auto& c : lib_->calls_of(method)) {
    if (first.empty() || LibStub::first_string(c) == first) ++n;
  }
  return n;
}

std::vector<probed_stream> RecordTest::probe(const std::string& path) {
  std::string out;
  // The exit status is not looked at; a file that yields no output gives an empty vector. Each
  // stream is one line, such as codec_type=video|width=720|height=576|nb_read_packets=50.
  run_program({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
               "stream=codec_type,channels,width,height,nb_read_packets", "-of", "compact=p=0:nk=0", path},
              &out);
  std::vector<probed_stream> streams;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    probed_stream s;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '|')) {
      size_t eq = field.find('=');
      if (eq == std::string::npos) continue;
      std::string key = field.substr(0, eq), value = field.substr(eq + 1);
      // Text that is no number, such as the codec type, becomes 0 here and is used only through
      // value.
      int n = atoi(value.c_str());
      if (key == "codec_type") s.type = value;
      if (key == "channels") s.channels = n;
      if (key == "width") s.width = n;
      if (key == "height") s.height = n;
      if (key == "nb_read_packets") s.frames = n;
    }
    if (!s.type.empty()) streams.push_back(s);
  }
  return streams;
}

std::string RecordTest::ffprobe_tag(const std::string& path, const std::string& tag) {
  std::string out;
  // The tag is asked for in the container and in the streams; the first line printed wins, and
  // none gives an empty string.
  run_program({"ffprobe", "-v", "error", "-show_entries", "format_tags=" + tag + ":stream_tags=" + tag, "-of",
               "default=nw=1:nk=1", path},
              &out);
  std::istringstream lines(out);
  std::string first;
  std::getline(lines, first);
  return first;
}
