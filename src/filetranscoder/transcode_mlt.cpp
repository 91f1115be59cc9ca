// The MLT job: a library file or a list of producers rendered through MLT's
// avformat consumer with a preset, then optionally handed to the transfer
// service through the library's relay.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "mlt_handles.h"
#include "transcode_jobs.h"
#include "utils.h"
#include "vantrel_io_filters.h"
#include "vantrel_lib.h"
#include "vantrel_sched.h"
#include "vantrel_transport.h"

namespace {

const char* kFn = "transcode_mlt";

// MLT's process-wide state, set up once by the first job.
std::mutex g_mlt_lock;
bool g_mlt_ready = false;
std::vector<std::string> g_profile_names;

bool mlt_setup(int debug) {
  std::lock_guard<std::mutex> g(g_mlt_lock);
  if (g_mlt_ready) return true;
  if (debug > 0) core_set_mlt_log_level(core_mlt_log_level(debug));
  mlt_log_set_callback(mlt_log_bridge);
  if (!mlt_factory_init(nullptr)) return false;
  // MLT falls back to its default profile for a name it does not know, so
  // names are checked against the installed ones first.
  if (mlt_properties list = mlt_profile_list()) {
    for (int i = 0; i < mlt_properties_count(list); ++i) {
      if (const char* name = mlt_properties_get_name(list, i)) g_profile_names.emplace_back(name);
    }
    mlt_properties_close(list);
  }
  g_mlt_ready = true;
  return true;
}

}  // namespace

void transcode_mlt_close() {
  std::lock_guard<std::mutex> g(g_mlt_lock);
  if (!g_mlt_ready) return;
  mlt_factory_close();
  g_mlt_ready = false;
  g_profile_names.clear();
}

namespace {

bool profile_known(const std::string& name) {
  std::lock_guard<std::mutex> g(g_mlt_lock);
  for (const auto& n : g_profile_names) {
    if (n == name) return true;
  }
  return false;
}

// A preset is one file name of the presets folders beside the program:
// never a path that could reach elsewhere.
bool preset_name_ok(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// The preset file's path, or empty when no presets folder holds it.
std::string find_preset(const std::string& name) {
  if (!preset_name_ok(name)) return {};
  char path[PATH_MAX];
  utils_find_near_exe(path, sizeof path, name.c_str(), "presets", "../presets", nullptr);
  if (name == path) return {};
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return path;
}

// A frame count as decimal text: digits only.
bool decimal(const char* s, long* out) {
  if (!*s) return false;
  for (const char* p = s; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  errno = 0;
  long v = strtol(s, nullptr, 10);
  if (errno != 0 || v > 0x3fffffff) return false;
  *out = v;
  return true;
}

bool cut_ok(const transcode_request& r, long* in, long* dur) {
  *in = 0;
  *dur = 0;
  if (*r.in && !decimal(r.in, in)) return false;
  if (*r.dur && (!decimal(r.dur, dur) || *dur <= 0)) return false;
  return true;
}

void attach_filter(mlt_consumer consumer, mlt_profile profile, const char* name) {
  mlt_filter f = mlt_factory_filter(profile, name, nullptr);
  if (!f) {
    log_msg(LOG_ERROR, "%s: mlt_factory_filter(%s) failed", kFn, name);
    return;
  }
  mlt_service_attach(MLT_CONSUMER_SERVICE(consumer), f);
  mlt_filter_close(f);
}

void set_prop(mlt_properties p, const char* key, const std::string& value) { mlt_properties_set(p, key, value.c_str()); }

// audio_conf -1: one consumer audio stream per source audio stream, each
// with the source's own channel count.
void audio_from_source(mlt_producer producer, mlt_properties cons) {
  mlt_properties props = MLT_PRODUCER_PROPERTIES(producer);
  int streams = mlt_properties_get_int(props, "meta.media.nb_streams");
  int total = 0;
  int audio = 0;
  char key[64], ckey[64];
  for (int i = 0; i < streams; ++i) {
    snprintf(key, sizeof key, "meta.media.%d.stream.type", i);
    const char* type = mlt_properties_get(props, key);
    log_msg(LOG_INFO, "%s: [%s]=[%s]", kFn, key, type ? type : "");
    if (!type || strcmp(type, "audio") != 0) continue;
    snprintf(key, sizeof key, "meta.media.%d.codec.channels", i);
    const char* ch = mlt_properties_get(props, key);
    snprintf(ckey, sizeof ckey, "channels.%d", audio++);
    mlt_properties_set(cons, ckey, ch ? ch : "0");
    log_msg(LOG_INFO, "[%s]=[%s]", ckey, ch ? ch : "");
    total += ch ? atoi(ch) : 0;
  }
  if (total) mlt_properties_set_int(cons, "channels", total);
  log_msg(LOG_INFO, "%s: channels=[%d]", kFn, total);
}

// MLT's audiomap reads every channel it maps from the buffer below it, and
// a source without audio for a frame hands up none: it sits right above
// the audio pad, as in the engine's clips, where a buffer of the asked
// size always comes.
void attach_audio_map(mlt_producer producer, mlt_profile profile, const char* amap) {
  mlt_filter map = mlt_factory_filter(profile, "audiomap", nullptr);
  if (!map) {
    log_msg(LOG_ERROR, "%s: mlt_factory_filter(%s) failed", kFn, "audiomap");
    return;
  }
  char key[8];
  for (int p = 0; p <= 7 && amap[p]; ++p) {
    snprintf(key, sizeof key, "%d", p);
    mlt_properties_set_int(MLT_FILTER_PROPERTIES(map), key, vantrel_audio_map_digit(p, amap));
  }
  mlt_service service = MLT_PRODUCER_SERVICE(producer);
  int pad = -1;
  for (int i = 0; i < mlt_service_filter_count(service); ++i) {
    const char* name = mlt_properties_get(MLT_FILTER_PROPERTIES(mlt_service_filter(service, i)), "mlt_service");
    if (name && strcmp(name, "vantrel_audio_pad") == 0) pad = i;
  }
  core_clip_attach_below(producer, map, pad + 1 > 0 ? pad + 1 : mlt_service_filter_count(service));
  mlt_filter_close(map);
}

void audio_layout(const transcode_request& r, mlt_consumer consumer) {
  mlt_properties cons = MLT_CONSUMER_PROPERTIES(consumer);
  for (const auto& [key, value] : audio_conf_table(r.audio_conf)->pairs) {
    log_msg(LOG_INFO, "%s: setting [%s][%s]", kFn, key, value);
    mlt_properties_set(cons, key, value);
  }
}

// The producer of the request: a library file, or a playlist of the
// "|"-separated producer arguments. Each source gets the audio pad first,
// so MLT asks it for its own channel count.
ProducerPtr make_producer(const transcode_request& r, mlt_profile profile) {
  if (*r.src_local) {
    mlt_producer p = mlt_factory_producer(profile, nullptr, r.src_local);
    if (p) core_clip_attach_pad(p, core_clip_native_channels(p));
    return ProducerPtr(p);
  }
  mlt_playlist playlist = mlt_playlist_new(profile);
  if (!playlist) return nullptr;
  std::string list = r.src_object;
  size_t start = 0;
  while (start <= list.size()) {
    size_t bar = list.find('|', start);
    std::string arg = list.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    mlt_producer p = mlt_factory_producer(profile, nullptr, arg.c_str());
    log_msg(LOG_ERROR, "%s: mlt_factory_producer(%s)=%p", kFn, arg.c_str(), static_cast<void*>(p));
    if (p) {
      core_clip_attach_pad(p, core_clip_native_channels(p));
      mlt_playlist_append(playlist, p);
      mlt_producer_close(p);
    }
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  mlt_producer list_producer = mlt_playlist_producer(playlist);
  // The list's own pad keeps a buffer under an audio map of the list.
  core_clip_attach_pad(list_producer, 0);
  return ProducerPtr(list_producer);
}

// The identity of the file at path before the encoding, to tell a file
// the encoding wrote from one that was there before.
struct file_mark {
  bool exists = false;
  ino_t ino = 0;
  timespec mtime{};
};

file_mark mark_of(const char* path) {
  file_mark m;
  struct stat st;
  if (stat(path, &st) == 0) {
    m.exists = true;
    m.ino = st.st_ino;
    m.mtime = st.st_mtim;
  }
  return m;
}

bool wrote_output(const char* path, const file_mark& before) {
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  return !before.exists || before.ino != st.st_ino || before.mtime.tv_sec != st.st_mtim.tv_sec ||
         before.mtime.tv_nsec != st.st_mtim.tv_nsec;
}

// Where the encoding writes: the library's path itself while nothing is
// there, else a hidden sibling with the same extension (the consumer picks
// its format from it) that replaces the name once it holds output. A file
// already there is kept until then, and a link planted there is replaced,
// never written through.
struct render_output {
  std::string target;
  std::string temp;  // empty while writing the target itself
  render_output() = default;
  render_output(const render_output&) = delete;
  render_output& operator=(const render_output&) = delete;
  ~render_output() {
    if (!temp.empty()) unlink(temp.c_str());
  }
  const char* path() const { return temp.empty() ? target.c_str() : temp.c_str(); }
};

// "" or the error.
std::string render_output_open(const transcode_request& r, render_output* out) {
  out->target = r.dst_local;
  struct stat st;
  if (lstat(r.dst_local, &st) != 0) return {};
  size_t slash = out->target.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : out->target.substr(0, slash + 1);
  std::string temp = dir + "." + std::to_string(r.id) + "." + out->target.substr(dir.size());
  unlink(temp.c_str());  // a leftover of a killed run, or anything else at that name
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    int e = errno;
    return "failed to open [" + temp + "], r=" + std::to_string(e) + " (" + strerror(e) + ")";
  }
  out->temp = temp;
  // A file rendered again keeps its mode, as when it was written in place.
  if (S_ISREG(st.st_mode)) fchmod(fd, st.st_mode & 07777);
  close(fd);
  return {};
}

// Renders; "" after the encoding wrote its file, else the error.
std::string render(transcode_job* job) {
  transcode_request& r = job->req;
  if (!mlt_setup(job->ctx->common.debug)) return "mlt_factory_init failed";
  std::string profile_text = r.profile;
  size_t slash = profile_text.find('/');
  if (slash == std::string::npos) return "failed to parse profile";
  std::string profile_name = profile_text.substr(0, slash);
  std::string preset_name = profile_text.substr(slash + 1);
  std::string preset = find_preset(preset_name);
  if (preset.empty()) return "failed to find preset [" + preset_name + "]";
  long in = 0, dur = 0;
  if (!cut_ok(r, &in, &dur)) return std::string("invalid cut [") + r.in + "][" + r.dur + "]";
  if (r.audio_conf < -1 || r.audio_conf >= AUDIO_CONF_ROWS)
    return "audio_conf [" + std::to_string(r.audio_conf) + "] out of range";

  ProfilePtr cons_profile, prod_profile;
  if (profile_known(profile_name)) {
    cons_profile.reset(mlt_profile_init(profile_name.c_str()));
    prod_profile.reset(mlt_profile_init(profile_name.c_str()));
  }
  if (!cons_profile || !prod_profile) return "failed to init profile [" + profile_name + "]";

  ProducerPtr producer = make_producer(r, prod_profile.get());
  if (!producer) return std::string("failed to create producer [") + r.src_local + "]";
  render_output output;
  std::string error = render_output_open(r, &output);
  if (!error.empty()) return error;
  ConsumerPtr consumer(mlt_factory_consumer(cons_profile.get(), "avformat", output.path()));
  if (!consumer) return std::string("failed to create consumer [") + r.dst_local + "]";

  mlt_properties cons = MLT_CONSUMER_PROPERTIES(consumer.get());
  mlt_properties prod = MLT_PRODUCER_PROPERTIES(producer.get());
  // Every frame is encoded, however long it takes: a file render never
  // drops frames to keep pace.
  mlt_properties_set_int(cons, "real_time", -1);
  mlt_properties_set_int(cons, "terminate_on_pause", 1);
  mlt_properties_set_double(cons, "aspect", mlt_profile_dar(cons_profile.get()));
  set_prop(cons, "properties", preset);
  // A preset's own "target" line would move the output elsewhere.
  mlt_properties_set(cons, "target", output.path());
  mlt_properties_set(prod, "audio_index", "all");

  if (r.audio_conf == -1)
    audio_from_source(producer.get(), cons);
  else
    mlt_properties_set_int(prod, "channels", 8);

  char now[64];
  time_t t = time(nullptr);
  struct tm tm_now;
  localtime_r(&t, &tm_now);
  strftime(now, sizeof now, "%Y-%m-%d %H:%M:%S", &tm_now);
  mlt_properties_set(cons, "meta.attr.creation_time.markup", now);
  if (*r.timecode) {
    mlt_properties_set(cons, "timecode", r.timecode);
    mlt_properties_set(cons, "meta.attr.timecode.markup", r.timecode);
  }

  imx_attach_crop(producer.get());
  if (r.audio_conf != -1 && *r.audio_map) attach_audio_map(producer.get(), prod_profile.get(), r.audio_map);
  if (*r.in && *r.dur) {
    producer.reset(mlt_producer_cut(producer.get(), static_cast<int>(in), static_cast<int>(in + dur - 1)));
    if (!producer) return std::string("failed to create producer [") + r.src_local + "]";
  }
  attach_filter(consumer.get(), cons_profile.get(), "audioconvert");
  if (r.audio_conf != -1) audio_layout(r, consumer.get());
  attach_filter(consumer.get(), cons_profile.get(), "audiochannels");
  attach_filter(consumer.get(), cons_profile.get(), "swresample");
  imx_attach_padding(consumer.get(), cons_profile.get());
  if (*r.osd && osd_attach(MLT_CONSUMER_SERVICE(consumer.get()), profile_name.c_str(), r.osd) != 0)
    log_msg(LOG_ERROR, "%s: [%d] no OSD [%s] for [%s]", kFn, r.id, r.osd, profile_name.c_str());

  // The sibling was made empty here: any byte in it is output.
  file_mark before = output.temp.empty() ? mark_of(r.dst_local) : file_mark{};
  mlt_consumer_connect(consumer.get(), MLT_PRODUCER_SERVICE(producer.get()));
  mlt_consumer_start(consumer.get());
  log_msg(LOG_INFO, "%s: [%d] encoding", kFn, r.id);
  auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  while (!mlt_consumer_is_stopped(consumer.get())) {
    auto now_tp = std::chrono::steady_clock::now();
    if (now_tp - last >= std::chrono::seconds(1)) {
      last = now_tp;
      int d = mlt_producer_get_playtime(producer.get());
      int p = mlt_producer_position(producer.get());
      log_msg(LOG_INFO, "%s: [%d] d=%d, p=%d", kFn, r.id, d, p);
      if (d == 0) break;
      r.progress = static_cast<int>(static_cast<int64_t>(p) * 100 / d);
      db_update_request_progress(&r);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  log_msg(LOG_INFO, "%s: [%d] encoded", kFn, r.id);
  mlt_consumer_stop(consumer.get());
  mlt_consumer_connect(consumer.get(), nullptr);
  consumer.reset();
  producer.reset();
  prod_profile.reset();
  cons_profile.reset();
  log_msg(LOG_INFO, "%s: [%d] finished", kFn, r.id);
  if (!wrote_output(output.path(), before)) return std::string("encoding of [") + r.dst_local + "] produced no output";
  if (!output.temp.empty()) {
    if (rename(output.temp.c_str(), r.dst_local) != 0) {
      int e = errno;
      return "failed to rename [" + output.temp + "] to [" + r.dst_local + "], r=" + std::to_string(e) + " (" +
             strerror(e) + ")";
    }
    output.temp.clear();
  }
  return {};
}

// The result goes to the transfer service through the library's relay,
// once the library knows the file.
void hand_to_transfer(transcode_job* job) {
  const transcode_request& r = job->req;
  vantrel_transfer_request t{};
  vantrel_copy(t.target, r.transfer_target);
  t.f_import = 0;
  t.f_delete = r.transfer_f_delete;
  vantrel_copy(t.object_local, r.dst_object);
  const char* base = strrchr(r.dst_object, '/');
  vantrel_copy(t.object_remote, base ? base + 1 : r.dst_object);
  const char* url = job->ctx->lib_url.c_str();
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    char path[VANTREL_TEXT] = "";
    int got = vantrel_lib_basename_item(url, r.dst_object, nullptr, path, nullptr, nullptr);
    log_msg(LOG_INFO, "%s: [%d] vantrel_lib_basename_item(%s)=%d", kFn, r.id, r.dst_object, got);
    if (got >= 0) break;
  }
  int sent = vantrel_filetransfer_request_add(url, &t);
  log_msg(LOG_INFO, "%s: [%d] send to transfer [%s], r=%d", kFn, r.id, r.transfer_target, sent);
}

}  // namespace

int transcode_mlt(transcode_job* job) {
  transcode_request& r = job->req;
  log_msg(LOG_INFO, "%s: [%d] starting", kFn, r.id);
  std::string error = render(job);
  if (!error.empty()) {
    log_msg(LOG_ERROR, "%s: [%d] %s", kFn, r.id, error.c_str());
    job_fail(job, error);
    return -14;
  }
  r.state = TR_DONE;
  r.progress = 100;
  db_update_request_progress(&r);
  // Done as soon as the file is: the hand-off below may wait for the
  // library to see it.
  db_update_request_state(&r);
  if (*r.transfer_target) hand_to_transfer(job);
  return 0;
}
