// "testdeck": an MLT consumer that behaves like an output card for the
// tests. Its slots fall on whole frames of the wall clock at the profile's
// frame rate (a card locked to house reference, which the station's
// timecodes also follow), it renders each frame as a card would (packed
// 4:2:2 picture, s16 48 kHz audio on 8 channels) and, given a file, writes
// one JSON line per frame with what the tests look at. Its pacing thread
// asks for real-time scheduling (see pace_like_hardware) and only keeps the
// slots: what the tests look at is worked out and written by a second
// thread (see shown_queue). Target "0" writes
// nothing; "unpaced:<file>" runs without slots (benchmarks). A
// "?key=value..." tail belongs to the capture half (producer_testdeck.cpp)
// and is ignored here.
#include <framework/mlt.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "testdeck_clock.h"

namespace {

constexpr int kChannels = 8;
constexpr int kFrequency = 48000;
constexpr int kLumaBands = 4;
// What the card needs between taking a frame from the engine and its slot:
// fetching its picture and sound (the engine has rendered them ahead), and
// room for the host to wake the pacing thread late. A card's own clock
// never wakes late; a thread does, even on real-time scheduling: on a
// virtual machine whose processors the host sometimes holds, wake-ups came
// up to 6.4 ms late (one in a few thousand), and with 5 ms here such a
// frame, ready long before, missed its slot.
constexpr int64_t kTakeLeadNs = 10000000;

struct testdeck {
  mlt_consumer parent = nullptr;
  std::thread thread;
  std::atomic<bool> running{false};
  std::string path;
  bool paced = true;
};

std::string json_text(const char* s) {
  if (!s) return "null";
  std::string out = "\"";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    if (*p == '"' || *p == '\\') {
      out += '\\';
      out += static_cast<char>(*p);
    } else if (*p < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", *p);
      out += buf;
    } else {
      out += static_cast<char>(*p);
    }
  }
  return out + "\"";
}

// A frame as the card holds it for its slot: picture and sound fetched
// from the engine, not yet looked at.
struct held_frame {
  uint8_t* image = nullptr;
  int width = 0, height = 0;
  int16_t* pcm = nullptr;
  int channels = 0, samples = 0;
};

struct rendered_frame {
  bool image_ok = false;
  double luma[kLumaBands] = {};
  int peak[kChannels] = {};
};

held_frame fetch(mlt_frame frame, mlt_profile profile) {
  held_frame out;
  mlt_image_format ifmt = mlt_image_yuv422;
  int w = profile->width, h = profile->height;
  uint8_t* image = nullptr;
  if (mlt_frame_get_image(frame, &image, &ifmt, &w, &h, 0) == 0 && image && ifmt == mlt_image_yuv422 && w > 0 && h > 0) {
    out.image = image;
    out.width = w;
    out.height = h;
  }
  mlt_audio_format afmt = mlt_audio_s16;
  int freq = kFrequency, channels = kChannels;
  double fps = mlt_profile_fps(profile);
  int samples = mlt_audio_calculate_frame_samples(static_cast<float>(fps), kFrequency, mlt_frame_get_position(frame));
  int16_t* pcm = nullptr;
  if (mlt_frame_get_audio(frame, reinterpret_cast<void**>(&pcm), &afmt, &freq, &channels, &samples) == 0 && pcm &&
      afmt == mlt_audio_s16) {
    out.pcm = pcm;
    out.channels = channels;
    out.samples = samples;
  }
  return out;
}

rendered_frame analyse(const held_frame& held) {
  rendered_frame out;
  if (held.image) {
    out.image_ok = true;
    const int w = held.width, h = held.height;
    // Whole numbers all the way: the card is not the engine, and a sum of
    // a 1080-line picture in floating point cost it a tenth of the
    // engine's processor time. The mean is the same to the last bit.
    for (int b = 0; b < kLumaBands; ++b) {
      int y0 = h * b / kLumaBands, y1 = h * (b + 1) / kLumaBands;
      uint64_t sum = 0;
      long n = 0;
      for (int y = y0; y < y1; ++y) {
        const uint8_t* row = held.image + static_cast<size_t>(y) * w * 2;
        uint32_t row_sum = 0;
        for (int x = 0; x < w; ++x) row_sum += row[x * 2];
        sum += row_sum;
        n += w;
      }
      out.luma[b] = n ? static_cast<double>(sum) / static_cast<double>(n) : 0;
    }
  }
  if (held.pcm) {
    int ch = held.channels < kChannels ? held.channels : kChannels;
    for (int s = 0; s < held.samples; ++s) {
      for (int c = 0; c < ch; ++c) {
        int v = std::abs(static_cast<int>(held.pcm[s * held.channels + c]));
        if (v > out.peak[c]) out.peak[c] = v;
      }
    }
  }
  return out;
}

// wait_us: how long the card waited at its take for the engine's frame
// (0 when the frame was ready), which tells a late engine from a late card.
void write_record(FILE* f, mlt_frame frame, const rendered_frame& r, int64_t shown_us, bool late, int64_t wait_us) {
  mlt_properties fp = MLT_FRAME_PROPERTIES(frame);
  std::string line = "{\"wall_us\":" + std::to_string(shown_us);
  line += ",\"wait_us\":" + std::to_string(wait_us);
  line += ",\"pos\":" + std::to_string(mlt_frame_get_position(frame));
  char speed[32];
  snprintf(speed, sizeof speed, "%g", mlt_properties_get_double(fp, "_speed"));
  line += ",\"speed\":" + std::string(speed);
  line += ",\"late\":" + std::string(late ? "1" : "0");
  line += ",\"vitc\":" + json_text(mlt_properties_get(fp, "meta.attr.vitc.markup"));
  line += ",\"object\":" + json_text(mlt_properties_get(fp, "meta.attr.vantrel.object"));
  line += ",\"cookie\":" + json_text(mlt_properties_get(fp, "meta.attr.vantrel.cookie"));
  line += ",\"oxtel\":" + json_text(mlt_properties_get(fp, "meta.attr.oxtel.markup"));
  line += ",\"peak\":[";
  for (int c = 0; c < kChannels; ++c) {
    if (c) line += ',';
    line += std::to_string(r.peak[c]);
  }
  line += "],\"luma\":[";
  for (int b = 0; b < kLumaBands; ++b) {
    char v[32];
    snprintf(v, sizeof v, "%s%.2f", b ? "," : "", r.luma[b]);
    line += v;
  }
  line += "]}\n";
  fwrite(line.data(), 1, line.size(), f);
  fflush(f);
}

// The first slot at or after t (wall-clock ns).
int64_t slot_at_or_after(int64_t t, int64_t frame_ns) { return (t + frame_ns - 1) / frame_ns * frame_ns; }

// A frame that went out in its slot, on its way to the record.
struct shown_frame {
  mlt_frame frame = nullptr;  // held until its record is written
  held_frame held;
  int64_t shown_us = 0;
  bool late = false;
  int64_t wait_us = 0;
};

// The frames the card has shown, between its pacing thread and the thread
// that looks at them and writes their lines. Measuring a 1080-line picture,
// building the line and flushing the file took the pacing thread's time
// between slots; now the pacing thread only hands a frame on. The queue is
// bounded (a writer that falls far behind holds the card back rather than
// the engine's frames piling up), and a stopped card's lines are all
// written before the card says it has stopped.
class shown_queue {
 public:
  static constexpr size_t kMaxFrames = 25;

  void push(const shown_frame& s) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] { return frames_.size() < kMaxFrames; });
    frames_.push_back(s);
    lock.unlock();
    ready_.notify_one();
  }
  // The next frame, or false once the card has stopped and all are taken.
  bool pop(shown_frame* out) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return !frames_.empty() || done_; });
    if (frames_.empty()) return false;
    *out = frames_.front();
    frames_.pop_front();
    lock.unlock();
    room_.notify_one();
    return true;
  }
  void finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<shown_frame> frames_;
  bool done_ = false;
};

// The record's side: each shown frame measured, its line written (when the
// card has a file), then let go.
void write_shown(shown_queue* queue, FILE* f) {
  pthread_setname_np(pthread_self(), "testdeck-lines");
  shown_frame s;
  while (queue->pop(&s)) {
    if (f) write_record(f, s.frame, analyse(s.held), s.shown_us, s.late, s.wait_us);
    mlt_frame_close(s.frame);
  }
}

// A card's output is timed by its hardware, never by the host's scheduler.
// The stand-in's pacing thread is an ordinary thread of the engine's
// process, and each take wakes the engine's read-ahead thread (the queue
// has room again), which the scheduler may then run on this thread's
// processor for a whole tick: frames rendered half a second ahead went out
// marked late. Real-time scheduling keeps the slots the card's own; where
// the system refuses it (no privilege) the thread runs as an ordinary one.
// Unpaced runs never ask: they never sleep.
void pace_like_hardware() {
  pthread_setname_np(pthread_self(), "testdeck");
  struct sched_param param {};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO);
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

void run(testdeck* td) {
  mlt_consumer consumer = td->parent;
  mlt_properties props = MLT_CONSUMER_PROPERTIES(consumer);
  mlt_profile profile = mlt_service_profile(MLT_CONSUMER_SERVICE(consumer));
  FILE* f = nullptr;
  if (!td->path.empty()) f = fopen(td->path.c_str(), "we");
  shown_queue shown;
  // Started before the pacing thread asks for real time: the writer is an
  // ordinary thread and must not inherit the card's scheduling.
  std::thread writer(write_shown, &shown, f);
  if (td->paced) pace_like_hardware();
  int64_t frame_ns = static_cast<int64_t>(1e9 * profile->frame_rate_den / profile->frame_rate_num);
  // The first slot whose frame can still be taken in time.
  int64_t slot = slot_at_or_after(wall_ns() + kTakeLeadNs, frame_ns);
  bool first = true;
  while (td->running) {
    // The frame for a slot is taken kTakeLeadNs before it, not a whole
    // period ahead: a play whose first frame the engine has rendered by
    // then goes out in that slot.
    if (td->paced) sleep_until_on(CLOCK_REALTIME, slot - kTakeLeadNs);
    int64_t asked = wall_ns();
    mlt_frame frame = mlt_consumer_rt_frame(consumer);
    int64_t waited_us = (wall_ns() - asked) / 1000;
    if (!frame) continue;
    mlt_properties fp = MLT_FRAME_PROPERTIES(frame);
    int real_time = mlt_properties_get_int(props, "real_time");
    bool unrendered = real_time != 0 && !mlt_properties_get_int(fp, "rendered");
    held_frame held = fetch(frame, profile);
    bool late = unrendered || !held.image;
    int64_t shown_us;
    if (td->paced) {
      int64_t now = wall_ns();
      if (first) {
        // The output starts with the engine's first frame, in the first
        // slot after it came: before it the card had nothing to show.
        slot = slot_at_or_after(now, frame_ns);
      } else if (now > slot) {
        // The frame missed its slot (the card showed its last frame once
        // more): it goes out in the next slot, and the slots go on from there.
        late = true;
        slot = slot_at_or_after(now, frame_ns);
      }
      sleep_until_on(CLOCK_REALTIME, slot);
      shown_us = wall_us();
      slot += frame_ns;
      first = false;
    } else {
      shown_us = wall_us();
    }
    mlt_events_fire(props, "consumer-frame-show", mlt_event_data_from_frame(frame));
    shown.push({frame, held, shown_us, late, waited_us});
  }
  shown.finish();
  writer.join();
  if (f) fclose(f);
}

int td_start(mlt_consumer consumer) {
  auto* td = static_cast<testdeck*>(consumer->child);
  if (td->running) return 0;
  td->running = true;
  td->thread = std::thread(run, td);
  return 0;
}

int td_stop(mlt_consumer consumer) {
  auto* td = static_cast<testdeck*>(consumer->child);
  if (td->running.exchange(false) && td->thread.joinable()) td->thread.join();
  if (td->thread.joinable()) td->thread.join();
  return 0;
}

int td_is_stopped(mlt_consumer consumer) { return !static_cast<testdeck*>(consumer->child)->running; }

void td_close(mlt_consumer consumer) {
  auto* td = static_cast<testdeck*>(consumer->child);
  mlt_consumer_stop(consumer);
  consumer->close = nullptr;
  mlt_consumer_close(consumer);
  delete td;
  free(consumer);
}

void* consumer_testdeck_init(mlt_profile profile, mlt_service_type, const char*, const void* arg) {
  mlt_consumer consumer = mlt_consumer_new(profile);
  if (!consumer) return nullptr;
  auto* td = new testdeck();
  td->parent = consumer;
  std::string target = arg ? static_cast<const char*>(arg) : "";
  // One device text serves playout and capture: the "?key=value" options
  // are the capture half's.
  target = target.substr(0, target.find('?'));
  const std::string unpaced = "unpaced";
  if (target.compare(0, unpaced.size(), unpaced) == 0) {
    td->paced = false;
    target = target.size() > unpaced.size() + 1 ? target.substr(unpaced.size() + 1) : "";
  }
  if (target != "0") td->path = target;
  // A card keeps its own time (unpaced too: a benchmark's card runs as
  // fast as the engine renders): the engine leaves its output unpaced.
  mlt_properties_set_int(MLT_CONSUMER_PROPERTIES(consumer), "vantrel.own_clock", 1);
  consumer->child = td;
  consumer->start = td_start;
  consumer->stop = td_stop;
  consumer->is_stopped = td_is_stopped;
  consumer->close = td_close;
  return consumer;
}

}  // namespace

// The capture half, in producer_testdeck.cpp.
void* producer_testdeck_init(mlt_profile profile, mlt_service_type type, const char* id, const void* arg);

extern "C" void mlt_register(mlt_repository repository) {
  mlt_repository_register(repository, mlt_service_consumer_type, "testdeck", consumer_testdeck_init);
  mlt_repository_register(repository, mlt_service_producer_type, "testdeck", producer_testdeck_init);
}
