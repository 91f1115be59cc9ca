// Engine benchmarks, run by hand in a Release build:
//   io_bench soak <clip> <seconds> <work dir> [--osd=NAME] [--ndi=DIR] [--tee=TARGET]
//     the engine at atsc_1080i_50 on the paced testdeck, cycling the clip
//     (insert, play to its end, remove); reports the frame interval, late
//     frames, CPU, RSS at start and end, and log lines per minute. With
//     the options, the output also carries: the OSD of that name (meter
//     and bars with "FULL"; its label picture osd_audio_text.png must lie
//     beside this program), the network preview through the NDI runtime in
//     DIR (the stand-in of src/io/filters/fake_ndi; its calls go to
//     <work dir>/ndi.log), and a tee to TARGET (a 720x576 MPEG-2 MXF copy).
//     The dropped tee copies and the preview frames sent are reported.
//   io_bench decode <clip>
//     the engine on the testdeck card run unpaced, with one playback thread
//     (every frame rendered), timed from play to the last position, against
//     melt on the same clip ("null" is an output without a clock of its own,
//     which the engine paces to the frame rate).
//   io_bench idle <seconds> <work dir> [mode]
//     the engine on a file output (MLT's avformat consumer, an MXF file in
//     the work dir) with nothing cued, in the mode (default dv_pal): the
//     processor time of the paced output standing still, and the frames
//     the file holds against the seconds run.
//   io_bench clip <path> <frames>
//     makes a 1080i50 MPEG-2 4:2:2 clip with 8-channel audio (ffmpeg).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core.h"
#include "core_hooks.h"
#include "fileio.h"
#include "io_settings.h"
#include "log.h"
#include "utils.h"

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

long rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

double cpu_s() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  return utils_spawn_wait(argv[0], &child, argv.data(), environ, nullptr, nullptr);
}

// What the soak puts on the output besides the clip.
struct soak_options {
  std::string osd;         // "playback_osd"; empty for none
  std::string ndi_dir;     // NDI runtime directory; empty for no preview
  std::string tee_target;  // tee file or URL; empty for no tee
};

struct engine {
  io_ctx* ctx = nullptr;
  std::string dir;

  bool start(const std::string& work, const std::string& device, long long threads,
             const soak_options& opt = soak_options(), const char* mode = "atsc_1080i_50") {
    dir = work;
    utils_mkdir_p(dir, 0755);
    log_set_echo(0);
    log_open((dir + "/io.log").c_str(), 86400);
    if (io_ctx_new(&ctx)) return false;
    ctx->settings_path = dir + "/settings.txt";
    ctx->video_device = device;
    ctx->playback_threads = threads;
    ctx->disable_ndi_prv = 1;
#ifdef TESTDECK_PATH
    ctx->plugins.push_back({TESTDECK_PATH, nullptr});
#endif
    settings_init(ctx);
    mlt_properties_set(ctx->settings, "mode", mode);
    if (!opt.osd.empty()) mlt_properties_set(ctx->settings, "playback_osd", opt.osd.c_str());
    if (!opt.ndi_dir.empty()) {
      setenv("NDI_RUNTIME_DIR_V3", opt.ndi_dir.c_str(), 1);
      setenv("FAKE_NDI_LOG", (dir + "/ndi.log").c_str(), 1);
      ctx->disable_ndi_prv = 0;
    }
    if (!opt.tee_target.empty()) {
      ctx->tee_profile = dir + "/tee_profile";
      ctx->tee_preset = dir + "/tee_preset";
      ctx->tee_target = opt.tee_target;
      utils_atomic_write(ctx->tee_profile,
                         "description=tee\nframe_rate_num=25\nframe_rate_den=1\nwidth=720\nheight=576\n"
                         "progressive=0\nsample_aspect_num=16\nsample_aspect_den=15\ndisplay_aspect_num=4\n"
                         "display_aspect_den=3\ncolorspace=601\n");
      utils_atomic_write(ctx->tee_preset, "f=mxf\nvcodec=mpeg2video\nqscale=4\nacodec=pcm_s16le\nar=48000\n");
    }
    core_hooks_get().build_clip = [](io_ctx* c, const vantrel_io_clip_t& clip, mlt_producer* out) {
      mlt_producer p = mlt_factory_producer(c->core->producer_profile, nullptr, clip.name.c_str());
      if (!p) return -2;
      core_set_object_cookie(MLT_PRODUCER_SERVICE(p), clip.name.c_str(), clip.cookie.c_str());
      *out = p;
      return 0;
    };
    return core_init(ctx) == 0;
  }
  void stop() {
    core_release(ctx);
    settings_close(ctx);
    utils_ctx_free(&ctx);
    log_close();
  }
  int position() {
    vantrel_status st;
    core_get_status(ctx, &st);
    return st.playlist_pos;
  }
};

int clip_frames(const std::string& clip) {
  mlt_profile profile = mlt_profile_init("atsc_1080i_50");
  mlt_producer p = mlt_factory_producer(profile, nullptr, clip.c_str());
  int n = p ? mlt_producer_get_length(p) : 0;
  if (p) mlt_producer_close(p);
  mlt_profile_close(profile);
  return n;
}

int cmd_clip(const std::string& path, int frames) {
  std::string secs = std::to_string(frames / 25.0);
  return spawn({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=" + secs,
                "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=" + secs, "-filter_complex",
                "[1:a]pan=8c|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0|c6=c0|c7=c0[a]", "-map", "0:v", "-map", "[a]",
                "-c:v", "mpeg2video", "-pix_fmt", "yuv422p", "-flags", "+ilme+ildct", "-top", "1", "-b:v", "50M",
                "-maxrate", "50M", "-bufsize", "17825792", "-g", "12", "-c:a", "pcm_s16le", path});
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

// Lines of path that contain needle.
long long count_lines(const std::string& path, const char* needle) {
  std::ifstream f(path);
  std::string line;
  long long n = 0;
  while (std::getline(f, line)) n += line.find(needle) != std::string::npos;
  return n;
}

int cmd_soak(const std::string& clip, int seconds, const std::string& work, const soak_options& opt) {
  engine e;
  std::string rec = work + "/deck.jsonl";
  if (!e.start(work, "testdeck:" + rec, 0, opt)) return 1;
  int frames = clip_frames(clip);
  long rss_start = rss_kb();
  double cpu_start = cpu_s();
  auto t0 = clock_type::now();
  core_cue_play(e.ctx, 0);
  int cycles = 0;
  while (clock_type::now() - t0 < std::chrono::seconds(seconds)) {
    vantrel_io_clip_t c;
    c.name = clip;
    c.dur = frames;
    c.cookie = "soak" + std::to_string(cycles);
    core_playlist_append2(e.ctx, c);
    core_play(e.ctx, 1.0);
    // Play to the clip's end, then take it out again.
    while (clock_type::now() - t0 < std::chrono::seconds(seconds)) {
      vantrel_status st;
      core_get_status(e.ctx, &st);
      if (st.playlist_count > 0 && st.clip_pos >= st.clip_dur - 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    core_playlist_remove(e.ctx, 0);
    ++cycles;
  }
  double elapsed = std::chrono::duration<double>(clock_type::now() - t0).count();
  double cpu = cpu_s() - cpu_start;
  long rss_end = rss_kb();
  core_stop(e.ctx);
  e.stop();

  std::ifstream f(rec);
  std::string line;
  std::vector<double> intervals;
  long long prev = 0, late = 0, total = 0;
  std::regex wall("\"wall_us\":([0-9]+)"), late_re("\"late\":1");
  while (std::getline(f, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, wall)) continue;
    long long w = std::stoll(m[1]);
    if (prev) intervals.push_back((w - prev) / 1000.0);
    prev = w;
    ++total;
    if (std::regex_search(line, late_re)) ++late;
  }
  int log_lines = 0;
  std::ifstream lf(work + "/io.log");
  while (std::getline(lf, line)) ++log_lines;
  printf("soak: %.0f s, %d cycles of %d frames, %lld frames out, %lld late or unrendered\n", elapsed, cycles, frames,
         total, late);
  printf("frame interval ms: p50 %.2f  p99 %.2f  max %.2f\n", percentile(intervals, 0.5), percentile(intervals, 0.99),
         intervals.empty() ? 0.0 : *std::max_element(intervals.begin(), intervals.end()));
  printf("cpu %.1f%% of one core, rss %ld kB -> %ld kB, log %.1f lines/min\n", 100.0 * cpu / elapsed, rss_start,
         rss_end, log_lines / (elapsed / 60.0));
  if (!opt.osd.empty())
    printf("osd %s: %lld attaches\n", opt.osd.c_str(), count_lines(work + "/io.log", "osd_attach: mode_name="));
  if (!opt.tee_target.empty())
    printf("tee %s: %lld copies dropped (queue full)\n", opt.tee_target.c_str(),
           count_lines(work + "/io.log", "tee queue full"));
  if (!opt.ndi_dir.empty())
    printf("preview: %lld video frames sent, %lld audio blocks\n", count_lines(work + "/ndi.log", "video "),
           count_lines(work + "/ndi.log", "audio "));
  return 0;
}

int cmd_decode(const std::string& clip, const std::string& work) {
  engine e;
  if (!e.start(work, "testdeck:unpaced", 1)) return 1;
  int frames = clip_frames(clip);
  core_cue_play(e.ctx, 0);
  core_play(e.ctx, 0.0);
  vantrel_io_clip_t c;
  c.name = clip;
  c.dur = frames;
  core_playlist_append2(e.ctx, c);
  auto t0 = clock_type::now();
  core_play(e.ctx, 1.0);
  while (e.position() < frames - 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  double engine_s = std::chrono::duration<double>(clock_type::now() - t0).count();
  core_stop(e.ctx);
  e.stop();

  auto m0 = clock_type::now();
  int r = spawn({"melt", clip, "-profile", "atsc_1080i_50", "-consumer", "null", "real_time=-1", "channels=8",
                 "terminate_on_pause=1"});
  double melt_s = std::chrono::duration<double>(clock_type::now() - m0).count();
  printf("decode: %d frames; engine %.2f s (%.1f fps); melt %.2f s (%.1f fps, r=%d); ratio %.2f\n", frames, engine_s,
         frames / engine_s, melt_s, frames / melt_s, r, melt_s / engine_s);
  return 0;
}

int cmd_idle(int seconds, const std::string& work, const char* mode) {
  engine e;
  const std::string out = work + "/idle.mxf";
  unlink(out.c_str());
  if (!e.start(work, "avformat:" + out, 0, soak_options(), mode)) return 1;
  core_cue_play(e.ctx, 0);
  // The first second (the consumer's start, the encoder's set-up) is left out.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double cpu_start = cpu_s();
  auto t0 = clock_type::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double elapsed = std::chrono::duration<double>(clock_type::now() - t0).count();
  double cpu = cpu_s() - cpu_start;
  core_stop(e.ctx);
  e.stop();
  std::vector<std::string> args{"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                                "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", out};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const std::string count = work + "/frames.txt";
  utils_spawn_wait(argv[0], &child, argv.data(), environ, count.c_str(), nullptr);
  std::string frames;
  std::getline(std::ifstream(count), frames);
  printf("idle %s on a file output: %.0f s, cpu %.3f of one core; the file holds %ld frames for %.1f s run\n", mode,
         elapsed, cpu / elapsed, atol(frames.c_str()), elapsed + 1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "clip" && argc == 4) return cmd_clip(argv[2], atoi(argv[3]));
  if (cmd == "soak" && argc >= 5) {
    soak_options opt;
    bool ok = true;
    for (int i = 5; i < argc; i++) {
      const std::string a = argv[i];
      if (a.rfind("--osd=", 0) == 0)
        opt.osd = a.substr(6);
      else if (a.rfind("--ndi=", 0) == 0)
        opt.ndi_dir = a.substr(6);
      else if (a.rfind("--tee=", 0) == 0)
        opt.tee_target = a.substr(6);
      else
        ok = false;
    }
    if (ok) return cmd_soak(argv[2], atoi(argv[3]), argv[4], opt);
  }
  if (cmd == "decode" && argc == 4) return cmd_decode(argv[2], argv[3]);
  if (cmd == "idle" && (argc == 4 || argc == 5)) return cmd_idle(atoi(argv[2]), argv[3], argc == 5 ? argv[4] : "dv_pal");
  fprintf(stderr,
          "usage: io_bench clip <path> <frames> | soak <clip> <seconds> <dir> [--osd=NAME] [--ndi=DIR] "
          "[--tee=TARGET] | decode <clip> <dir> | idle <seconds> <dir> [mode]\n");
  return 2;
}
