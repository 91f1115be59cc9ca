// The playback timecode on the paced testdeck output, by
// "playback_timecode_src", with the clip's library timecode.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "core_record_timecode.h"
#include "test_clip_fixture.h"

namespace {

struct DeckFrame {
  int pos = 0;
  std::string vitc;
};

std::vector<DeckFrame> clip_frames(const std::vector<std::string>& lines, const std::string& object) {
  // The fields must come in this order, with object right after vitc. Lines that don't match, or
  // that belong to another object, are dropped.
  static const std::regex re("\"pos\":(-?[0-9]+).*\"vitc\":\"([^\"]*)\",\"object\":\"([^\"]*)\"");
  std::vector<DeckFrame> out;
  for (const auto& l : lines) {
    std::smatch m;
    if (std::regex_search(l, m, re) && m[3] == object) out.push_back({std::stoi(m[1]), m[2]});
  }
  return out;
}

// Counts at 25 fps: 90000 frames an hour, 1500 a minute, with hours wrapping at 24. For example
// 900059 gives 10:00:02:09.
std::string tc_text(int frames) {
  char buf[32];
  snprintf(buf, sizeof buf, "%02d:%02d:%02d:%02d", frames / 90000 % 24, frames / 1500 % 60, frames / 25 % 60,
           frames % 25);
  return buf;
}

bool wait_tc_frames(io_ctx* ctx, int want, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (ctx->timecode_frames == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look after the deadline, for a value that arrived during the last sleep.
  return ctx->timecode_frames == want;
}

TEST_F(ClipTest, PlaybackTimecodeFollowsItsSource) {
  core_timecode_register();
  lib_->add_item("clip", test_clip_100(), "10:00:00:00");
  constexpr int kIn = 10;
  struct Row {
    int src;
    int base;       // added to the position
    bool in_clip;   // source position (in + playlist position) or playlist position
  };
  // Base 900000 is the clip's library timecode 10:00:00:00, and 90000 is the cue point.
  const Row rows[] = {
      {0, 0, true},      {1, 0, false},     {2, 900000, true},
      {3, 90000, true},  {4, 90000, false}, {7, 0, true},  // outside 0-4 acts as 0
  };
  for (const Row& row : rows) {
    // A file per source keeps one row's records out of the next row's check.
    std::string deck = dir_ + "/deck" + std::to_string(row.src) + ".jsonl";
    mlt_properties_set_int(ctx_->settings, "playback_timecode_src", row.src);
    ctx_->video_device = "testdeck:" + deck;
    ASSERT_EQ(0, core_cue_play(ctx_, 90000));  // 01:00:00:00
    ASSERT_EQ(0, core_play(ctx_, 0));
    ASSERT_EQ(0, core_playlist_append2(ctx_, clip("clip", kIn, 50, "ck")));
    ASSERT_EQ(0, core_playlist_seek(ctx_, 0));
    ASSERT_EQ(0, core_play(ctx_, 1));
    ASSERT_TRUE(wait_position(49, 30000)) << row.src;
    // Position 49 is the last of 50 frames. Source 2 ends at 900000 + 49 + 10 = 900059, source 4
    // at 90000 + 49 = 90049.
    int last = row.base + 49 + (row.in_clip ? kIn : 0);
    EXPECT_TRUE(wait_tc_frames(ctx_, last, 3000)) << row.src << " " << ctx_->timecode_frames;
    vantrel_status st;
    core_get_status(ctx_, &st);
    // The status reports the setting as given, so 7 stays 7 although it plays as 0.
    EXPECT_EQ(row.src, st.tc_src);
    ASSERT_EQ(0, core_stop(ctx_));
    std::vector<DeckFrame> frames = clip_frames(deck_lines(deck), "clip");
    // Without a minimum, an empty record would pass the loop below unchecked.
    ASSERT_GT(frames.size(), 25u) << row.src;
    for (const auto& f : frames) {
      EXPECT_EQ(tc_text(row.base + f.pos + (row.in_clip ? kIn : 0)), f.vitc) << "src " << row.src << " pos " << f.pos;
    }
  }
}

}  // namespace
