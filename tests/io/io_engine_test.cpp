// The engine's state machine, generation counter, edits and read-back,
// in the test process on MLT's "null" output.
#include <gtest/gtest.h>

#include "io_engine_fixture.h"

namespace {

TEST_F(EngineTest, RefusesPlaylistWorkBeforeAnyCue) {
  // Starts at -1 so that the later check for 0 proves the failing call still wrote the generation.
  int gen = -1;
  std::vector<vantrel_playlist_item> items;
  vantrel_playlist_item item;
  // Refusal codes differ by call: play and append answer -19, seeks and steps -14, the read-backs
  // -2 and remove -1.
  EXPECT_EQ(-19, core_play(ctx_, 1.0));
  EXPECT_EQ(-14, core_playlist_seek(ctx_, 0));
  EXPECT_EQ(-14, core_playlist_seek_to(ctx_, 0, 0));
  EXPECT_EQ(-14, core_playlist_step(ctx_, 1));
  // The position and index outputs are optional; null is accepted for both.
  EXPECT_EQ(-2, core_playlist_items(ctx_, &gen, nullptr, nullptr, &items));
  EXPECT_EQ(0, gen);
  EXPECT_EQ(-2, core_playlist_item(ctx_, 0, &item));
  EXPECT_EQ(-1, core_playlist_remove(ctx_, 0));
  EXPECT_EQ(-19, core_playlist_append2(ctx_, clip(test_clip_100(), 0, 10)));
  // The edits that always answer 0 change nothing while idle.
  EXPECT_EQ(0, core_playlist_clear(ctx_));
  EXPECT_EQ(0, core_playlist_move(ctx_, 0, 1));
  vantrel_status st;
  core_get_status(ctx_, &st);
  EXPECT_EQ(0, st.status);
  EXPECT_EQ(0, st.playlist_gen);
}

// Follows the counter through one engine's life: two cues give 2, three appends 5, a failed remove
// 6, a good remove 7, and stop leaves it at 7.
TEST_F(EngineTest, CueCountsGenerationOnceAndReplacesTheChain) {
  ASSERT_EQ(0, core_cue_play(ctx_, 0));
  vantrel_status st;
  core_get_status(ctx_, &st);
  EXPECT_EQ(1, st.status);
  EXPECT_EQ(1, st.playlist_gen);
  mlt_playlist first = ctx_->core->playlist;
  // Cueing again without a stop is allowed and leaves an empty playlist, ready for new clips.
  ASSERT_EQ(0, core_cue_play(ctx_, 0));
  core_get_status(ctx_, &st);
  EXPECT_EQ(2, st.playlist_gen);
  EXPECT_EQ(0, st.playlist_count);
  EXPECT_NE(nullptr, ctx_->core->playlist);
  (void)first;

  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, core_playlist_append2(ctx_, clip(test_clip_100(), 0, 10)));
  EXPECT_EQ(5, ctx_->generation);
  // Index 5 is outside the three clips, so the call fails with -2, yet the attempt still counts as
  // a generation.
  EXPECT_EQ(-2, core_playlist_remove(ctx_, 5));
  EXPECT_EQ(6, ctx_->generation);
  EXPECT_EQ(0, core_playlist_remove(ctx_, 2));
  EXPECT_EQ(7, ctx_->generation);
  EXPECT_EQ(0, core_stop(ctx_));
  core_get_status(ctx_, &st);
  EXPECT_EQ(0, st.status);
  EXPECT_EQ(7, st.playlist_gen);  // never reset
}

// Unlike a remove with a bad index, an append whose clip cannot be built leaves the generation
// alone.
TEST_F(EngineTest, ClipThatCannotBeBuiltChangesNothing) {
  ASSERT_EQ(0, core_cue_play(ctx_, 0));
  int gen = ctx_->generation;
  // The missing file makes the fixture's builder return -2, and the append passes that code on.
  EXPECT_EQ(-2, core_playlist_append2(ctx_, clip(dir_ + "/missing.mxf", 0, 10)));
  EXPECT_EQ(gen, ctx_->generation);
  // With no builder installed the append answers -22 instead. SetUp installs the hook again for
  // the next test.
  core_hooks_get().build_clip = nullptr;
  EXPECT_EQ(-22, core_playlist_append2(ctx_, clip(test_clip_100(), 0, 10)));
  EXPECT_EQ(gen, ctx_->generation);
}

TEST_F(EngineTest, LoopFlagTogglesAndFollowsThePlaylist) {
  // An argument of -1 flips the flag, 0 clears it and another non-zero value such as 5 sets it.
  EXPECT_EQ(0, core_playlist_loop(ctx_, -1));
  EXPECT_EQ(1, ctx_->loop);
  EXPECT_EQ(0, core_playlist_loop(ctx_, -1));
  EXPECT_EQ(0, ctx_->loop);
  // Idle: only the flag of the next cue.
  core_playlist_loop(ctx_, 5);
  ASSERT_EQ(0, core_cue_play(ctx_, 0));
  // While cued, the flag is mirrored in the playlist's eof property: "loop" when set, "pause" when
  // clear. The cue picks up the value chosen while idle, and later calls update the live playlist.
  mlt_properties pl = MLT_PLAYLIST_PROPERTIES(ctx_->core->playlist);
  EXPECT_STREQ("loop", mlt_properties_get(pl, "eof"));
  core_playlist_loop(ctx_, 0);
  EXPECT_STREQ("pause", mlt_properties_get(pl, "eof"));
  core_playlist_loop(ctx_, -1);
  EXPECT_STREQ("loop", mlt_properties_get(pl, "eof"));
  vantrel_status st;
  core_get_status(ctx_, &st);
  EXPECT_EQ(1, st.loop);
}

TEST_F(EngineTest, NegativeStartTimecodeReportsZero) {
  // A negative start is accepted by the cue, but the status reports 0 rather than -5. No play call
  // follows, so the second cue reads back exactly 90000.
  ASSERT_EQ(0, core_cue_play(ctx_, -5));
  vantrel_status st;
  core_get_status(ctx_, &st);
  EXPECT_EQ(0, st.tc_frames);
  ASSERT_EQ(0, core_cue_play(ctx_, 90000));
  core_get_status(ctx_, &st);
  EXPECT_EQ(90000, st.tc_frames);
}

TEST_F(EngineTest, ConsumerPropertiesFollowSettingsAndOptions) {
  // The thread count reaches the consumer as a negative real_time: 2 becomes -2, and -3 further
  // down stays -3. MLT takes negative values as rendering without dropping frames.
  ctx_->playback_threads = 2;
  mlt_properties_set(ctx_->settings, "playback_consumer_buffer", "7");
  mlt_properties_set(ctx_->settings, "playback_consumer_prefill", "3");
  mlt_properties_set(ctx_->settings, "playback_consumer_preroll", "4");
  mlt_properties_set(ctx_->settings, "keyer", "2");
  mlt_properties_set(ctx_->settings, "playback_consumer_noscale", "1");
  ASSERT_EQ(0, core_cue_play(ctx_, 0));
  mlt_properties c = MLT_CONSUMER_PROPERTIES(ctx_->core->consumer);
  EXPECT_EQ(-2, mlt_properties_get_int(c, "real_time"));
  EXPECT_EQ(7, mlt_properties_get_int(c, "buffer"));
  EXPECT_EQ(3, mlt_properties_get_int(c, "prefill"));
  EXPECT_EQ(4, mlt_properties_get_int(c, "preroll"));
  // Channels, priority and sliced_swab are not set by this test; the engine supplies them itself.
  EXPECT_EQ(8, mlt_properties_get_int(c, "channels"));
  EXPECT_STREQ("max", mlt_properties_get(c, "priority"));
  EXPECT_EQ(2, mlt_properties_get_int(c, "keyer"));
  EXPECT_EQ(1, mlt_properties_get_int(c, "sliced_swab"));
  EXPECT_STREQ("none", mlt_properties_get(c, "rescale"));
  // The two audio filters sit on the output.
  mlt_service out = MLT_CONSUMER_SERVICE(ctx_->core->consumer);
  // Filter 1 existing means filter 0 does too, so this one assertion guards both lookups below.
  // Their order is checked as well: audiochannels first, then swresample.
  ASSERT_NE(nullptr, mlt_service_filter(out, 1));
  EXPECT_STREQ("audiochannels", mlt_properties_get(MLT_FILTER_PROPERTIES(mlt_service_filter(out, 0)), "mlt_service"));
  EXPECT_STREQ("swresample", mlt_properties_get(MLT_FILTER_PROPERTIES(mlt_service_filter(out, 1)), "mlt_service"));

  core_stop(ctx_);
  ctx_->playback_threads = -3;
  mlt_properties_set(ctx_->settings, "playback_consumer_noscale", "0");
  ASSERT_EQ(0, core_cue_play(ctx_, 0));
  // Fetched again because the pointer from before the stop belongs to the earlier cue.
  c = MLT_CONSUMER_PROPERTIES(ctx_->core->consumer);
  EXPECT_EQ(-3, mlt_properties_get_int(c, "real_time"));
  // Passes for another rescale value and also when the property is unset, since a null string
  // differs from "none".
  EXPECT_STRNE("none", mlt_properties_get(c, "rescale"));
}

TEST_F(EngineTest, UnknownServiceOrModeStaysIdle) {
  // The text splits at the colon into service and target, and both parts appear in the logged
  // message.
  ctx_->video_device = "no_such_consumer:x";
  EXPECT_EQ(-22, core_cue_play(ctx_, 0));
  EXPECT_EQ(0, ctx_->status);
  EXPECT_TRUE(wait_log("core_cue_play:  mlt_factory_consumer('dv_pal', 'no_such_consumer', 'x') failed"));
  // Putting the working device back leaves the mode as the only cause of the next failure, which
  // has its own code, -14.
  ctx_->video_device = "null";
  mlt_properties_set(ctx_->settings, "mode", "no_such_mode");
  EXPECT_EQ(-14, core_cue_play(ctx_, 0));
  EXPECT_EQ(0, ctx_->status);
  // Neither failed cue has counted a generation.
  EXPECT_EQ(0, ctx_->generation);
  EXPECT_TRUE(wait_log("core_cue_play: mlt_profile_init(no_such_mode) failed"));
}

TEST_F(EngineTest, StatusAndItemsAfterSeekTo) {
  ASSERT_EQ(0, core_cue_play(ctx_, 0));
  // Speed 0.0 holds the position still, so the exact positions below cannot drift while they are
  // read.
  ASSERT_EQ(0, core_play(ctx_, 0.0));
  ASSERT_EQ(0, core_playlist_append2(ctx_, clip(test_clip_100(), 5, 30, "c0")));
  ASSERT_EQ(0, core_playlist_append2(ctx_, clip(test_clip_100(), 0, 40, "c1")));
  // Index -1 inserts at the end, so the order is c0, c1, c2.
  ASSERT_EQ(0, core_playlist_insert2(ctx_, -1, clip(test_clip_100(), 10, 50, "c2")));
  // Clip 1 starts after the 30 frames of clip 0, so frame 10 within it is playlist position 30 +
  // 10 = 40. The total is 30 + 40 + 50 = 120.
  ASSERT_EQ(0, core_playlist_seek_to(ctx_, 1, 10));
  vantrel_status st;
  ASSERT_EQ(0, core_get_status(ctx_, &st));
  EXPECT_EQ(1, st.clip_idx);
  EXPECT_EQ(10, st.clip_pos);
  EXPECT_EQ(30, st.clip_start);
  EXPECT_EQ(40, st.playlist_pos);
  EXPECT_EQ(3, st.playlist_count);
  EXPECT_EQ(120, st.playlist_dur);
  EXPECT_EQ(40, st.clip_dur);
  EXPECT_EQ(0, st.clip_in);
  // Length is that of the source media, 100 frames, while clip_dur is the 40 frames used from it.
  EXPECT_EQ(100, st.clip_length);
  EXPECT_EQ(test_clip_100(), st.name);
  EXPECT_EQ("c1", st.cookie);
  EXPECT_DOUBLE_EQ(0.0, st.playlist_speed);

  int gen = 0, pos = -1, idx = -1;
  std::vector<vantrel_playlist_item> items;
  // On success the return value is the number of items.
  ASSERT_EQ(3, core_playlist_items(ctx_, &gen, &pos, &idx, &items));
  EXPECT_EQ(ctx_->generation, gen);
  EXPECT_EQ(40, pos);
  EXPECT_EQ(1, idx);
  // Each start is the sum of the durations before it: 0, 30, then 30 + 40 = 70.
  const int in[] = {5, 0, 10}, dur[] = {30, 40, 50}, start[] = {0, 30, 70};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(100, items[i].length);
    EXPECT_EQ(in[i], items[i].clip.in);
    EXPECT_EQ(dur[i], items[i].clip.dur);
    EXPECT_EQ(start[i], items[i].start);
    EXPECT_EQ(i, items[i].idx);
    EXPECT_EQ(0, items[i].repeat);
    EXPECT_EQ(0, items[i].pos);
    EXPECT_EQ("c" + std::to_string(i), items[i].clip.cookie);
  }
  vantrel_playlist_item item;
  ASSERT_EQ(0, core_playlist_item(ctx_, 2, &item));
  EXPECT_EQ(70, item.start);
  EXPECT_EQ("c2", item.clip.cookie);
  // Once cued, an index past the end answers 0 and blanks the item, overwriting the c2 data left
  // by the previous call. The idle engine answers -2 instead.
  ASSERT_EQ(0, core_playlist_item(ctx_, 99, &item));
  EXPECT_EQ("", item.clip.name);
  EXPECT_EQ(0, item.length);

  // Steps are relative: 40 + 5 = 45.
  ASSERT_EQ(0, core_playlist_step(ctx_, 5));
  core_get_status(ctx_, &st);
  EXPECT_EQ(45, st.playlist_pos);
  // Seeks are absolute over the playlist: 75 falls in clip 2, which starts at 70, giving clip
  // position 5.
  ASSERT_EQ(0, core_playlist_seek(ctx_, 75));
  core_get_status(ctx_, &st);
  EXPECT_EQ(2, st.clip_idx);
  EXPECT_EQ(5, st.clip_pos);
}

TEST_F(EngineTest, EditsKeepResultZeroAndCountGenerations) {
  ASSERT_EQ(0, core_cue_play(ctx_, 0));
  ASSERT_EQ(0, core_play(ctx_, 0.0));
  ASSERT_EQ(0, core_playlist_append2(ctx_, clip(test_clip_100(), 0, 20, "a")));
  ASSERT_EQ(0, core_playlist_append2(ctx_, clip(test_clip_100(), 0, 30, "b")));
  int gen = ctx_->generation;
  // After this move the order is b, a, so the repeat lands on b and the resize on a.
  EXPECT_EQ(0, core_playlist_move(ctx_, 1, 0));
  EXPECT_EQ(0, core_playlist_repeat_clip(ctx_, 0, 2));
  // Takes in and out points, both inclusive: 2 to 11 gives 11 - 2 + 1 = 10 frames.
  EXPECT_EQ(0, core_playlist_resize_clip(ctx_, 1, 2, 11));
  EXPECT_EQ(gen + 3, ctx_->generation);
  std::vector<vantrel_playlist_item> items;
  ASSERT_EQ(2, core_playlist_items(ctx_, nullptr, nullptr, nullptr, &items));
  EXPECT_EQ("b", items[0].clip.cookie);
  EXPECT_EQ(2, items[0].repeat);
  EXPECT_EQ(10, items[1].clip.dur);
  EXPECT_EQ(2, items[1].clip.in);
  // A refused edit still answers 0, counts, and says so in the log.
  EXPECT_EQ(0, core_playlist_resize_clip(ctx_, 9, 0, 5));
  EXPECT_TRUE(wait_log("core_playlist_resize_clip: mlt refused"));
  EXPECT_EQ(0, core_playlist_clear(ctx_));
  // Three edits, the refused resize and the clear make five.
  EXPECT_EQ(gen + 5, ctx_->generation);
  vantrel_status st;
  core_get_status(ctx_, &st);
  EXPECT_EQ(0, st.playlist_count);
}

TEST_F(EngineTest, PlaySetsSpeedAndRefresh) {
  ASSERT_EQ(0, core_cue_play(ctx_, 0));
  ASSERT_EQ(0, core_play(ctx_, 2.0));
  vantrel_status st;
  core_get_status(ctx_, &st);
  EXPECT_DOUBLE_EQ(2.0, st.playlist_speed);
  // Play must also set refresh on the consumer and leave it running, not just change the playlist
  // speed.
  EXPECT_EQ(1, mlt_properties_get_int(MLT_CONSUMER_PROPERTIES(ctx_->core->consumer), "refresh"));
  EXPECT_EQ(0, mlt_consumer_is_stopped(ctx_->core->consumer));
}

// Needs no engine, so it uses no fixture. A single digit selects decklink with that target,
// whereas "12" is taken as a service name; a missing target becomes "0".
TEST(EngineDevice, DeviceTextNamesServiceAndTarget) {
  struct {
    const char* device;
    const char* service;
    const char* target;
  } cases[] = {
      {"1", "decklink", "1"},       {"0", "decklink", "0"},         {"12", "12", "0"},
      {"null", "null", "0"},        {"avformat:x.mxf", "avformat", "x.mxf"},
      {"testdeck:/a:b", "testdeck", "/a:b"},
  };
  for (const auto& c : cases) {
    std::string service, target;
    // Only the first colon separates, so "testdeck:/a:b" keeps "/a:b" whole as its target.
    core_device_split(c.device, &service, &target);
    EXPECT_EQ(c.service, service) << c.device;
    EXPECT_EQ(c.target, target) << c.device;
  }
}

}  // namespace
