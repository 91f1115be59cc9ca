// The meta creator with real ffprobe and ffmpeg behind logging wrappers.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "amend.h"
#include "lib_test_support.h"
#include "meta_creator.h"
#include "meta_store.h"
#include "meta_tags.h"

using namespace libtest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A wrapper that appends its arguments to calls.log, then runs the tool.
std::string make_wrapper(const TempDir& t, const std::string& tool) {
  std::string path = t / ("bin/" + tool);
  // exec replaces the shell, so the creator gets the tool's own output and exit status. The log
  // gains one line per call, which count_calls searches.
  write_file(path, "#!/bin/sh\necho \"" + tool + " $*\" >> " + (t / "calls.log") + "\nexec /usr/bin/" + tool +
                       " \"$@\"\n");
  chmod(path.c_str(), 0755);
  return path;
}

// Runs a real creator on the temp tree for the life of the object. stop is declared before ctx
// because the record keeps a pointer to it and must be destroyed first.
struct Creator {
  std::atomic<int> stop{0};
  std::unique_ptr<lib_ctx> ctx;
  Creator(const TempDir& t, const std::string& thumb_offset = "") {
    ctx = make_ctx(t.path(), {"mxf", "mov", "wav"});
    ctx->stop = &stop;
    ctx->ffprobe = make_wrapper(t, "ffprobe");
    ctx->ffmpeg = make_wrapper(t, "ffmpeg");
    ctx->thumb_offset = thumb_offset;
    // Starts the creator, so the tool paths, the stop pointer and the offset must be set by now.
    meta_run(ctx.get());
  }
  ~Creator() {
    // The creator must be stopped before its items are released, or it could still be working on
    // them.
    meta_stop(ctx.get());
    meta_release(ctx.get());
  }
  // Queues the paths and waits until none is pending.
  void process(std::initializer_list<const char*> paths) {
    for (const char* p : paths) meta_register_file(ctx.get(), p);
    ASSERT_TRUE(wait_until(
        [&] {
          std::lock_guard<std::recursive_mutex> g(ctx->lib_lock);
          return ctx->pending.empty();
        },
        60s));
  }
  bool registered(const std::string& p) {
    std::lock_guard<std::recursive_mutex> g(ctx->lib_lock);
    return meta_item_lookup(ctx.get(), p.c_str()) >= 0;
  }
};

// Makes three kinds of input: two seconds of video with sound, sound alone, and a single video
// frame. ffmpeg does not create directories, so the data directory must exist before the call.
void make_clips(const TempDir& t) {
  ASSERT_EQ(run_tool({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2",
                      "-f", "lavfi", "-i", "sine=sample_rate=48000:duration=2", "-c:v", "mpeg2video", "-c:a",
                      "pcm_s16le", "-y", t / "data/clip.mxf"}),
            0);
  ASSERT_EQ(run_tool({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=duration=1.5", "-y",
                      t / "data/tone.wav"}),
            0);
  ASSERT_EQ(run_tool({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-frames:v",
                      "1", "-c:v", "mpeg2video", "-y", t / "data/still.mxf"}),
            0);
}

std::vector<std::string> markers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename();
    if (n.rfind("ino-", 0) == 0) out.push_back(n);
  }
  return out;
}

int count_calls(const TempDir& t, const std::string& needle) {
  std::string log = read_file(t / "calls.log");
  int n = 0;
  // Counts occurrences of the text, not lines. A missing log reads as empty and gives 0, which is
  // what a run without tool calls leaves.
  for (size_t p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace

// The second argument is a percentage: 30 % of 100.5 s is 30.15 s. 90061 s is 25:01:01, shown as
// 01:01:01.
TEST(Creator, ThumbOffsetFormula) {
  EXPECT_EQ(meta_thumb_offset(100.5, 30), "00:00:30.15");
  EXPECT_EQ(meta_thumb_offset(2.0, 30), "00:00:00.60");
  EXPECT_EQ(meta_thumb_offset(90061.0, 100), "01:01:01.00");  // hours wrap at 24
}

TEST(Creator, ProbesRegistersAndReusesMarkers) {
  TempDir t;
  fs::create_directories(t / "data");
  make_clips(t);
  std::string mxf_tail;
  {
    // The inner block ends the first creator, so that its files can be altered before the second
    // one starts.
    Creator c(t);
    c.process({"/clip.mxf", "/tone.wav", "/still.mxf"});
    for (const char* p : {"/clip.mxf", "/tone.wav", "/still.mxf"}) EXPECT_TRUE(c.registered(p)) << p;
    struct stat st;
    ASSERT_EQ(stat((t / "data/clip.mxf").c_str(), &st), 0);
    char marker[128];
    // The marker name carries inode, size and modification time, so a changed file no longer
    // matches its old marker.
    snprintf(marker, sizeof marker, "ino-%ld.size-%ld.mtime-%ld", static_cast<long>(st.st_ino),
             static_cast<long>(st.st_size), static_cast<long>(st.st_mtime));
    EXPECT_EQ(markers(t / "meta/clip.mxf"), std::vector<std::string>{marker});
    for (const char* f : {"desc.txt", "desc.xml", "thumb.png"}) EXPECT_TRUE(exists(t / ("meta/clip.mxf/" + std::string(f))));
    EXPECT_FALSE(exists(t / "meta/tone.wav/thumb.png"));  // audio only
    EXPECT_TRUE(exists(t / "meta/still.mxf/thumb.png"));
    std::lock_guard<std::recursive_mutex> g(c.ctx->lib_lock);
    int i = meta_item_lookup(c.ctx.get(), "/clip.mxf");
    const meta_tag_list* tags = c.ctx->registered[static_cast<size_t>(i)]->tags.peek();
    EXPECT_STREQ(meta_tag_get(tags, 'v', "width", nullptr), "160");
    EXPECT_STREQ(meta_tag_get(tags, 'a', "sample_rate", nullptr), "48000");
    auto j = journal(c.ctx.get());
    EXPECT_NE(std::find(j.begin(), j.end(), "+/clip.mxf"), j.end());
  }
  std::string calls = read_file(t / "calls.log");
  EXPECT_NE(calls.find("ffprobe -show_format -show_streams -of flat " + (t / "data/clip.mxf")), std::string::npos);
  EXPECT_NE(calls.find("ffprobe -show_format -show_streams -of xml " + (t / "data/clip.mxf")), std::string::npos);
  // No offset is configured here, so the 2 s clip gets its thumbnail at 30 %, or 0.60 s.
  EXPECT_NE(calls.find("ffmpeg -ss 00:00:00.60 -i " + (t / "data/clip.mxf") +
                       " -vcodec png -vframes 1 -an -f rawvideo -y " + (t / "meta/clip.mxf/thumb.png")),
            std::string::npos);
  EXPECT_NE(calls.find("ffmpeg -i " + (t / "data/still.mxf") + " -vcodec png"), std::string::npos);  // one frame: no -ss

  // Restart: unchanged files cost no probe. A changed file (its old desc.txt
  // padded with a stale tail) is probed once more. A marker without desc.txt
  // drops the item and its meta.
  fs::remove(t / "calls.log");
  // read_file finishes before write_file truncates the same file, as arguments are evaluated
  // first. The extra line shows later whether desc.txt was rewritten in full.
  write_file(t / "meta/clip.mxf/desc.txt", read_file(t / "meta/clip.mxf/desc.txt") + "format.stale=\"tail\"\n");
  { std::ofstream(t / "data/clip.mxf", std::ios::app) << std::string(100, '\0'); }
  fs::remove(t / "meta/still.mxf/desc.txt");
  {
    Creator c(t);
    c.process({"/clip.mxf", "/tone.wav", "/still.mxf"});
    EXPECT_TRUE(c.registered("/clip.mxf"));
    EXPECT_TRUE(c.registered("/tone.wav"));
    EXPECT_FALSE(c.registered("/still.mxf"));
  }
  EXPECT_EQ(count_calls(t, "tone.wav"), 0);
  EXPECT_EQ(count_calls(t, "-of flat " + (t / "data/clip.mxf")), 1);
  // The 100 added bytes change the size, so a second marker appears; the old one stays beside it.
  EXPECT_EQ(markers(t / "meta/clip.mxf").size(), 2u);
  EXPECT_EQ(read_file(t / "meta/clip.mxf/desc.txt").find("stale"), std::string::npos);
  EXPECT_FALSE(exists(t / "meta/still.mxf"));
}

TEST(Creator, FixedOffsetDirectoriesAndFailures) {
  TempDir t;
  fs::create_directories(t / "data/d.mxf");
  make_clips(t);
  // Stands for the metadata of a clip inside the directory d.mxf. Rejecting the directory as an
  // item must not wipe it.
  write_file(t / "meta/d.mxf/sub.mxf/desc.txt", "kept");
  write_file(t / "data/bad.mov", "not a movie at all");
  Creator c(t, "00:00:01.00");
  c.process({"/clip.mxf", "/d.mxf", "/bad.mov", "/missing.mxf"});
  EXPECT_TRUE(c.registered("/clip.mxf"));
  EXPECT_FALSE(c.registered("/d.mxf"));
  EXPECT_TRUE(exists(t / "meta/d.mxf/sub.mxf/desc.txt"));  // not the creator's to remove
  EXPECT_FALSE(c.registered("/bad.mov"));
  EXPECT_FALSE(exists(t / "meta/bad.mov"));
  EXPECT_FALSE(exists(t / "meta/missing.mxf"));
  // The configured offset replaces the computed 00:00:00.60.
  EXPECT_EQ(count_calls(t, "ffmpeg -ss 00:00:01.00 -i " + (t / "data/clip.mxf")), 1);
}

TEST(Creator, StopsWithCounterAtZero) {
  TempDir t;
  Creator c(t);
  auto t0 = std::chrono::steady_clock::now();
  // The stop counter is still 0, so meta_stop has to end the creator by itself and soon. The
  // destructor then calls it a second time.
  meta_stop(c.ctx.get());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
}

TEST(Creator, CacheLoad) {
  TempDir t;
  // 70000 bytes is 17 pages of 4096 and 368 bytes over, so both a copy cut short and a size
  // rounded to pages would show.
  std::string data(70000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  write_file(t / "cache", data);
  int id = cache_load((t / "cache").c_str());
  ASSERT_GE(id, 0);
  void* mem = shmat(id, nullptr, SHM_RDONLY);
  // shmat reports failure as -1 cast to a pointer, not as null.
  ASSERT_NE(mem, reinterpret_cast<void*>(-1));
  EXPECT_EQ(std::string(static_cast<const char*>(mem), data.size()), data);
  shmdt(mem);
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_segsz, data.size());
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0666u);
  // A System V segment outlives the process, so it has to be removed by hand.
  shmctl(id, IPC_RMID, nullptr);
  write_file(t / "empty", "");
  EXPECT_EQ(cache_load((t / "empty").c_str()), -1);
  EXPECT_EQ(cache_load((t / "missing").c_str()), -1);
}
