/*
 * Supplies the MLT services that the timecode tests pull frames from, a private key path for each
 * ring, and helpers that write and probe files. A "tcsource" producer keeps its settings as
 * properties and turns them into metadata on each frame, using its own position as the running
 * count. capture_new wraps that producer in MLT's "consumer" producer, so a filter on the outer
 * service meets the metadata on an inner frame. The helpers that make profiles and producers first
 * call tc_test_repository, because MLT has to be initialised and "tcsource" registered before the
 * factory can make one.
 */
#include "tc_fixture.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "ltc_ring.h"
#include "tc25.h"
#include "utils.h"
#include "vantrel_io_tc.h"

namespace {
int tcsource_get_frame(mlt_producer producer, mlt_frame_ptr frame, int) {
  *frame = mlt_frame_init(MLT_PRODUCER_SERVICE(producer));
  // Read before the producer advances, so the arrival time and the VITC below count from the same
  // position.
  const mlt_position pos = mlt_producer_position(producer);
  mlt_frame_set_position(*frame, pos);
  mlt_properties src = MLT_PRODUCER_PROPERTIES(producer);
  mlt_properties fp = MLT_FRAME_PROPERTIES(*frame);
  // A null string means the key was not given, which keeps an explicit 0 apart from an absent
  // setting. With arrived_us=1000000, position 2 gives 1080000.
  if (mlt_properties_get(src, "arrived_us"))
    mlt_properties_set_int64(fp, "arrived", mlt_properties_get_int64(src, "arrived_us") + pos * TC25_FRAME_US);
  if (mlt_properties_get(src, "vitc_start"))
    mlt_properties_set(fp, "meta.attr.vitc.markup",
                       tc25_text(mlt_properties_get_int(src, "vitc_start") + int(pos), false).c_str());
  // vanc_cnt=0 still enters here and stamps a count of 0 without packets; without the key the
  // frame has no count at all.
  if (mlt_properties_get(src, "vanc_cnt")) {
    const int cnt = mlt_properties_get_int(src, "vanc_cnt");
    mlt_properties_set_int(fp, "meta.attr.vanc.cnt", cnt);
    char key[64], from[64];
    for (int i = 0; i < cnt; i++) {
      std::snprintf(from, sizeof from, "vanc_%d_size", i);
      const int size = mlt_properties_get_int(src, from);
      std::snprintf(from, sizeof from, "vanc_%d_announce", i);
      // The announced size can differ from the stored one: with size 3 and announce 255 the frame
      // says 255 while its data block holds 3 bytes.
      const int announce = mlt_properties_get(src, from) ? mlt_properties_get_int(src, from) : size;
      std::snprintf(key, sizeof key, "meta.attr.vanc.%d.size", i);
      mlt_properties_set_int(fp, key, announce);
      std::snprintf(key, sizeof key, "meta.attr.vanc.%d.line", i);
      mlt_properties_set_int(fp, key, 9 + i);
      std::snprintf(key, sizeof key, "meta.attr.vanc.%d.did", i);
      mlt_properties_set_int(fp, key, 0x41);
      std::snprintf(key, sizeof key, "meta.attr.vanc.%d.sdid", i);
      mlt_properties_set_int(fp, key, 0x07 + i);
      // Exactly size bytes on the heap, so reading past them is caught.
      auto* data = static_cast<uint8_t*>(malloc(size_t(size > 0 ? size : 1)));
      for (int b = 0; b < size; b++) data[b] = uint8_t(i + 1);
      std::snprintf(key, sizeof key, "meta.attr.vanc.%d.data", i);
      // The frame takes over the block and calls free on it when the property goes; size is
      // registered as its true length.
      mlt_properties_set_data(fp, key, data, size, free, nullptr);
    }
  }
  // Moves the position on by the producer's speed; without it each pull would repeat the same
  // frame.
  mlt_producer_prepare_next(producer);
  return 0;
}

// The argument is "key=value" pairs joined by commas.
void* tcsource_init(mlt_profile profile, mlt_service_type, const char*, const void* arg) {
  mlt_producer producer = mlt_producer_new(profile);
  if (!producer) return nullptr;
  producer->get_frame = tcsource_get_frame;
  std::stringstream pairs(arg ? static_cast<const char*>(arg) : "");
  std::string pair;
  // Empty pieces are skipped, so "a=1,,b=2" sets two properties. A value cannot hold a comma
  // itself.
  while (std::getline(pairs, pair, ','))
    if (!pair.empty()) mlt_properties_parse(MLT_PRODUCER_PROPERTIES(producer), pair.c_str());
  return producer;
}
}  // namespace

// The static's initialiser runs on the first call only, so later calls return the same repository
// and nothing is registered twice.
mlt_repository tc_test_repository() {
  static mlt_repository repo = [] {
    mlt_repository r = mlt_factory_init(nullptr);
    vantrel_io_tc_register(r);
    mlt_repository_register(r, mlt_service_producer_type, "tcsource", tcsource_init);
    return r;
  }();
  return repo;
}

// MLT finds named profiles through its data directory, which the factory initialisation sets up,
// so the repository call comes first.
ProfilePtr tc_test_profile() {
  tc_test_repository();
  return ProfilePtr(mlt_profile_init("dv_pal"));
}

ProducerPtr tcsource_new(mlt_profile profile, const std::string& config) {
  tc_test_repository();
  return ProducerPtr(mlt_factory_producer(profile, "tcsource", config.c_str()));
}

// "vanc_cnt=0" becomes "tcsource:vanc_cnt=0"; the part after the colon reaches tcsource_init as
// its argument.
ProducerPtr capture_new(mlt_profile profile, const std::string& config) {
  tc_test_repository();
  const std::string arg = "tcsource:" + config;
  return ProducerPtr(mlt_factory_producer(profile, "consumer", arg.c_str()));
}

// Returns a copy, because the property's text belongs to the frame and goes with it.
std::string markup(mlt_frame frame) {
  const char* t = mlt_properties_get(MLT_FRAME_PROPERTIES(frame), "meta.attr.vitc.markup");
  return t ? t : "<none>";
}

FramePtr next_frame(mlt_service service) {
  mlt_frame frame = nullptr;
  mlt_service_get_frame(service, &frame, 0);
  return FramePtr(frame);
}

RingPath::RingPath() {
  // ftok keeps only part of the inode number: two key files can share a
  // key, and a test running beside this one may own that segment. Take a
  // file whose key names no segment yet.
  for (int i = 0; i < 64; i++) {
    path_ = dir_ / ("ltc" + std::to_string(i));
    std::ofstream(path_).put('\n');
    if (!segment_exists()) return;
  }
}

// Runs before dir_ and path_ are destroyed, so the key file that ftok needs is still there.
RingPath::~RingPath() { remove_segment(); }

// Size 0 without IPC_CREAT only looks the segment up, so asking never creates one.
bool RingPath::segment_exists() const {
  const key_t key = ftok(path_.c_str(), LTC_RING_PROJ_ID);
  return key != -1 && shmget(key, 0, 0) != -1;
}

void RingPath::remove_segment() const {
  const key_t key = ftok(path_.c_str(), LTC_RING_PROJ_ID);
  if (key == -1) return;
  const int id = shmget(key, 0, 0);
  // The segment is only marked for removal: a process that still has it attached keeps its memory
  // until it detaches.
  if (id != -1) shmctl(id, IPC_RMID, nullptr);
}

bool write_mxf(mlt_profile profile, mlt_service source, const std::string& path,
               const std::function<void(mlt_consumer)>& prepare) {
  ConsumerPtr consumer(mlt_factory_consumer(profile, "avformat", path.c_str()));
  if (!consumer) return false;
  mlt_properties cp = MLT_CONSUMER_PROPERTIES(consumer.get());
  mlt_properties_set(cp, "f", "mxf");
  mlt_properties_set(cp, "vcodec", "mpeg2video");
  mlt_properties_set(cp, "acodec", "pcm_s16le");
  // Without real-time mode no frame is dropped to keep pace, so frame counts of the file are
  // exact.
  mlt_properties_set_int(cp, "real_time", 0);
  // Lets the consumer stop by itself at the end of the source, which the wait below depends on.
  mlt_properties_set_int(cp, "terminate_on_pause", 1);
  if (prepare) prepare(consumer.get());
  mlt_consumer_connect(consumer.get(), source);
  if (mlt_consumer_start(consumer.get()) != 0) return false;
  const auto t0 = std::chrono::steady_clock::now();
  while (!mlt_consumer_is_stopped(consumer.get()) && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Taken before the stop call, which would make a consumer that ran out of time look finished
  // too.
  const bool ended = mlt_consumer_is_stopped(consumer.get());
  mlt_consumer_stop(consumer.get());
  return ended;
}

std::string file_timecodes(const std::string& path) {
  return program_output({"ffprobe", "-v", "error", "-show_entries", "format_tags=timecode:stream_tags=timecode", "-of",
                         "default=nw=1:nk=1", path});
}

std::string file_video_frames(const std::string& path) {
  // Decoding gives the real number of frames, not one claimed by the file's header. The output
  // keeps its line end, as in "10\n".
  return program_output({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                         "stream=nb_read_frames", "-of", "default=nw=1:nk=1", path});
}

// The framework unloads its plug-ins at exit, before the leak checker runs;
// leaks inside them would then be reported without a module name and could
// not be told apart from ours. Keeping every library loaded lets the
// suppression list name them.
extern "C" int dlclose(void*) { return 0; }
