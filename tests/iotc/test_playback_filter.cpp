// The playback timecode on frames pulled by an output consumer from a
// playlist, as the engine plays it.
#include <atomic>
#include <climits>

#include "tc_fixture.h"
#include "vantrel_io_tc.h"

namespace {
// The playlist and consumer initialisers use the profile, so it must stay declared before them; it
// is then also destroyed after them.
struct Playout {
  ProfilePtr profile = tc_test_profile();
  PlaylistPtr playlist{mlt_playlist_new(profile.get())};
  ConsumerPtr consumer{mlt_factory_consumer(profile.get(), "null", nullptr)};
  EngineTimecode tc;

  // The consumer is never started. Frames are pulled from it one at a time in the test's thread,
  // so each step can be checked without timing.
  Playout(int src, int cue_start) {
    tc.start = cue_start;
    tc.frames = cue_start;
    filter_vitc_attach_playback(tc.links(), MLT_CONSUMER_SERVICE(consumer.get()), src);
    mlt_consumer_connect(consumer.get(), MLT_PLAYLIST_SERVICE(playlist.get()));
  }
  void append(const char* colour, const char* timecode, int in, int out) {
    ProducerPtr clip(mlt_factory_producer(profile.get(), "color", colour));
    if (timecode) mlt_properties_set(MLT_PRODUCER_PROPERTIES(clip.get()), "__TIMECODE", timecode);
    // in and out are both included, so 10 to 12 plays three frames. The playlist holds its own
    // reference, so the local handle may go.
    mlt_playlist_append_io(playlist.get(), clip.get(), in, out);
  }
  std::string next() {
    FramePtr frame(mlt_consumer_get_frame(consumer.get()));
    return markup(frame.get());
  }
};
}  // namespace

TEST(PlaybackTimecodeTest, EverySourceOverTwoClips) {
  // Clip A: source frames 10-12 with timecode 10:00:00:00; clip B: source
  // frames 5-6 with a timecode text that does not read; the cue started at
  // one hour. Playlist positions 0-4.
  struct Case {
    // As the expected texts show, 0 gives the source frame, 1 the playlist position, 2 the clip's
    // timecode plus the source frame, 3 the cue start plus the source frame, and 4 the cue start
    // plus the playlist position. 5 and -1 behave like 0.
    int src;
    std::vector<std::string> texts;
  } cases[] = {
      {0, {"00:00:00:10", "00:00:00:11", "00:00:00:12", "00:00:00:05", "00:00:00:06"}},
      {1, {"00:00:00:00", "00:00:00:01", "00:00:00:02", "00:00:00:03", "00:00:00:04"}},
      {2, {"10:00:00:10", "10:00:00:11", "10:00:00:12", "00:00:00:05", "00:00:00:06"}},
      {3, {"01:00:00:10", "01:00:00:11", "01:00:00:12", "01:00:00:05", "01:00:00:06"}},
      {4, {"01:00:00:00", "01:00:00:01", "01:00:00:02", "01:00:00:03", "01:00:00:04"}},
      {5, {"00:00:00:10", "00:00:00:11", "00:00:00:12", "00:00:00:05", "00:00:00:06"}},
      {-1, {"00:00:00:10", "00:00:00:11", "00:00:00:12", "00:00:00:05", "00:00:00:06"}},
  };
  for (const auto& c : cases) {
    // A new playout for each case starts again at playlist position 0. 90000 frames are one hour
    // at 25 a second.
    Playout play(c.src, 90000);
    play.append("black", "10:00:00:00", 10, 12);
    // Text that cannot be read counts as zero: source 2 shows 00:00:00:05 here, the bare source
    // frame.
    play.append("red", "soon", 5, 6);
    for (const auto& want : c.texts) EXPECT_EQ(play.next(), want) << "src " << c.src;
  }
}

TEST(PlaybackTimecodeTest, HugeStartIsHeldNotOverflowed) {
  // The first source frame is 5, so the plain sum INT_MAX + 5 would not fit an int.
  Playout play(3, INT_MAX);
  play.append("black", nullptr, 5, 99);
  play.next();
  EXPECT_EQ(play.tc.frames.load(), INT_MAX);
}

TEST(PlaybackTimecodeTest, CueStartShowsOnTheFirstFrame) {
  Playout play(3, 90000);
  play.append("black", nullptr, 0, 99);
  EXPECT_EQ(play.next(), "01:00:00:00");
  // The counter holds the frame just stamped, not the next one: 90000 + 0.
  EXPECT_EQ(play.tc.frames.load(), 90000);
}

TEST(PlaybackTimecodeTest, ClipTimecodeAfterFiftyFramesAndDayFold) {
  Playout play(2, 0);
  play.append("black", "10:00:00:00", 0, 99);
  for (int i = 0; i < 50; i++) play.next();
  // Fifty pulls end on source frame 49, and ten hours are 900000 frames, hence 900049.
  EXPECT_EQ(play.tc.frames.load(), 900049);

  // The counter keeps the hours; the text folds them at the day.
  Playout late(2, 0);
  // This timecode is frame 2159999, the last of the day. The next is 2160000, which prints as zero
  // while the counter keeps it.
  late.append("black", "23:59:59:24", 0, 9);
  EXPECT_EQ(late.next(), "23:59:59:24");
  EXPECT_EQ(late.next(), "00:00:00:00");
  EXPECT_EQ(late.tc.frames.load(), 24 * 90000);
}

// On a running output consumer the stamp reaches what it writes: the file
// timecode is the first played frame's.
TEST(PlaybackTimecodeTest, RunningConsumerWritesTheFirstFrameTimecode) {
  struct Case {
    int src;
    const char* clip_tc;
    int in;
    const char* file_tc;
  } cases[] = {{3, nullptr, 0, "01:00:00:00"}, {2, "10:00:00:00", 5, "10:00:00:05"}};
  for (const auto& c : cases) {
    auto profile = tc_test_profile();
    PlaylistPtr playlist(mlt_playlist_new(profile.get()));
    ProducerPtr clip(mlt_factory_producer(profile.get(), "color", "black"));
    if (c.clip_tc) mlt_properties_set(MLT_PRODUCER_PROPERTIES(clip.get()), "__TIMECODE", c.clip_tc);
    // Ten frames, as the out point is included; the decoded count below relies on it.
    mlt_playlist_append_io(playlist.get(), clip.get(), c.in, c.in + 9);
    EngineTimecode tc;
    tc.start = 90000;
    TempDir dir;
    const std::string out = (dir / "played.mxf");
    // The filter goes on in the prepare callback, before the consumer starts, so the very first
    // frame written already has its stamp.
    ASSERT_TRUE(write_mxf(profile.get(), MLT_PLAYLIST_SERVICE(playlist.get()), out, [&](mlt_consumer consumer) {
      filter_vitc_attach_playback(tc.links(), MLT_CONSUMER_SERVICE(consumer), c.src);
    }));
    const std::string tags = file_timecodes(out);
    // The text is searched for, not compared whole, since the format and several streams may each
    // report a tag.
    EXPECT_NE(tags.find(c.file_tc), std::string::npos) << c.src << ": " << tags;
    EXPECT_EQ(file_video_frames(out), "10\n");
  }
}
