// Scaled thumbnails: sizes, the per-item cache, refusals, and an item that
// goes while its thumbnail is being encoded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "libitems_fixture.h"
#include "meta_store.h"
#include "meta_tags.h"
#include "test_support.h"
#include "vantrel_lib.h"

namespace {

struct thumb {
  int result = -999;
  std::string bytes;
};

thumb thumb_of(const char* item, const char* mode, int w, int h) {
  unsigned char* buf = nullptr;
  size_t len = 0;
  thumb t;
  t.result = vantrel_lib_thumb_item(libitems().url.c_str(), item, mode, w, h, &buf, &len);
  if (buf) t.bytes.assign(reinterpret_cast<char*>(buf), len);
  free(buf);
  return t;
}

struct size_case {
  const char* item;
  const char* mode;
  int w, h;
  int result;
  int out_w, out_h;  // 0 when no picture is answered
};

TEST(LibThumbItem, SizesAndRefusals) {
  const size_case cases[] = {
      {"news/hd.mov", "c", 160, 160, 0, 160, 92},     // contain: 90 rounded up to a multiple of 4
      {"news/hd.mov", "fill", 0, 0, 0, 1920, 1080},   // 0 means the source size
      {"news/hd.mov", "fill", 160, 160, 0, 160, 160},  // any other mode takes the box
      {"/clip.mxf", "c", 160, 160, 0, 160, 128},
      {"/clip.mxf", "contain", 100, 40, 0, 52, 40},  // the box's height limits: 50 -> 52
      {"news/tone.wav", "c", 160, 160, -95, 0, 0},    // no video stream
      {"/nope.mxf", "c", 160, 160, -2, 0, 0},
      {"/clip.mxf", "a/b", 160, 160, -22, 0, 0},  // a mode is never a path
      {"/clip.mxf", "c", -1, 160, -22, 0, 0},
  };
  for (const size_case& c : cases) {
    SCOPED_TRACE(std::string(c.item) + " " + c.mode);
    thumb t = thumb_of(c.item, c.mode, c.w, c.h);
    EXPECT_EQ(t.result, c.result);
    if (c.out_w) {
      int w = 0, h = 0;
      ASSERT_TRUE(jpeg_size(t.bytes, w, h));
      EXPECT_EQ(w, c.out_w);
      EXPECT_EQ(h, c.out_h);
    } else {
      EXPECT_TRUE(t.bytes.empty());
    }
  }
  // A probe that reports a zero or an impossible size is refused before
  // any encoder runs (the later of two equal tags wins).
  for (const char* width : {"0", "99999999999"}) {
    SCOPED_TRACE(width);
    {
      std::lock_guard<std::recursive_mutex> g(libitems().ctx->lib_lock);
      int i = meta_item_lookup(libitems().ctx, "/sub/deeper/x.mov");
      ASSERT_GE(i, 0);
      meta_tag_list* lists = libitems().ctx->registered[static_cast<size_t>(i)]->tags.get();
      for (int s = 0; s < META_TAG_STREAMS; ++s) {
        const char* type = meta_tag_find(&lists[s], "codec_type", nullptr);
        if (type && std::string(type) == "video") meta_tag_push(&lists[s], "width", width, 0);
      }
    }
    EXPECT_EQ(thumb_of("/sub/deeper/x.mov", "c", 64, 64).result, -22);
  }
  EXPECT_FALSE(std::filesystem::exists(libitems().root + "/meta/sub/deeper/x.mov/thumb_c_64_64.jpg"));
  // An upper-directory item name never reaches the store.
  EXPECT_EQ(thumb_of("../data/clip.mxf", "c", 16, 16).result, -13);
}

TEST(LibThumbItem, FileAndCacheServeTheSameBytes) {
  const std::string file = libitems().root + "/meta/news/hd.mov/thumb_c_160_160.jpg";
  thumb first = thumb_of("news/hd.mov", "c", 160, 160);
  ASSERT_EQ(first.result, 0);
  EXPECT_EQ(file_text(file), first.bytes);
  EXPECT_TRUE(std::filesystem::exists(file + ".log"));
  struct stat before {};
  ASSERT_EQ(stat(file.c_str(), &before), 0);

  thumb again = thumb_of("news/hd.mov", "c", 160, 160);
  EXPECT_EQ(again.result, 0);
  EXPECT_EQ(again.bytes, first.bytes);
  struct stat after {};
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // A cached thumbnail answers while another build holds the thumbnail
  // lock; an uncached one waits for it.
  auto& lock = libitems().ctx->thumb_lock;
  lock.lock();
  auto cached = std::async(std::launch::async, [] { return thumb_of("news/hd.mov", "c", 160, 160); });
  auto building = std::async(std::launch::async, [] { return thumb_of("news/hd.mov", "c", 80, 80); });
  EXPECT_EQ(cached.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(building.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  lock.unlock();
  EXPECT_EQ(cached.get().bytes, first.bytes);
  EXPECT_EQ(building.get().result, 0);
}

TEST(LibThumbItem, ItemGoneDuringTheEncodeGivesNoThumb) {
  const libitems_env& e = libitems();
  TempDir bin;
  // The encoder announces itself, waits for the go, then runs for real.
  std::string wrapper = bin / "ffmpeg";
  write_file(wrapper, "#!/bin/sh\n: > " + (bin / "started") + "\ni=0\nwhile [ ! -e " + (bin / "go") +
                          " ] && [ $i -lt 200 ]; do /bin/sleep 0.05; i=$((i+1)); done\nexec /usr/bin/ffmpeg \"$@\"\n");
  chmod(wrapper.c_str(), 0755);
  const std::string saved = e.ctx->ffmpeg;
  e.ctx->ffmpeg = wrapper;
  auto call = std::async(std::launch::async, [] { return thumb_of("/Clip2.MXF", "c", 64, 64); });
  bool started = false;
  for (int i = 0; i < 400 && !started; ++i) {
    started = std::filesystem::exists(bin / "started");
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(started);
  meta_item* gone = nullptr;
  {
    std::lock_guard<std::recursive_mutex> g(e.ctx->lib_lock);
    int i = meta_item_lookup(e.ctx, "/Clip2.MXF");
    ASSERT_GE(i, 0);
    gone = e.ctx->registered[static_cast<size_t>(i)];
    // Taken out of the registered set (not freed) so it can come back.
    auto keep = [](lib_ctx*, meta_item*) {};
    ASSERT_EQ(meta_array_remove(e.ctx, META_REGISTERED, static_cast<size_t>(i), keep), 0);
  }
  write_file(bin / "go", "");
  thumb t = call.get();
  e.ctx->ffmpeg = saved;
  EXPECT_EQ(t.result, -2);
  EXPECT_TRUE(t.bytes.empty());
  {
    std::lock_guard<std::recursive_mutex> g(e.ctx->lib_lock);
    ASSERT_EQ(meta_array_append(e.ctx, META_REGISTERED, gone), 0);
  }
  // Back in the set with no cache entry: the next request builds again.
  EXPECT_EQ(thumb_of("/Clip2.MXF", "c", 64, 64).result, 0);
}

}  // namespace
