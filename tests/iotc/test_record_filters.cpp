// Record timecode sources and VANC pass-through on frames pulled through
// MLT's "consumer" producer around a capture stand-in, as the engine builds
// the recording.
#include <time.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "tc_fixture.h"
#include "vantrel_io_tc.h"

namespace {
// Wall-clock microseconds of today's local time h:m:s plus us.
int64_t local_today_us(int h, int m, int s, int us) {
  time_t now = time(nullptr);
  struct tm tm_local;
  localtime_r(&now, &tm_local);
  tm_local.tm_hour = h;
  tm_local.tm_min = m;
  tm_local.tm_sec = s;
  // Lets mktime work out whether daylight saving applies at the new time, which may differ from
  // now.
  tm_local.tm_isdst = -1;
  return int64_t(mktime(&tm_local)) * 1000000 + us;
}

// Asking for an index past the last filter gives null, which ends the count.
int filters_on(mlt_service service) {
  int n = 0;
  while (mlt_service_filter(service, n)) n++;
  return n;
}
}  // namespace

TEST(RecordTimecodeTest, VitcIsPassedFromTheCapture) {
  auto profile = tc_test_profile();
  // Fifty frames are two seconds, so the capture begins at 09:59:58:00, frame 899950.
  auto capture = capture_new(profile.get(), "vitc_start=" + std::to_string(10 * 90000 - 50));
  ASSERT_TRUE(capture);
  EngineTimecode tc;
  ASSERT_EQ(filter_vitc_attach_record(tc.links(), MLT_PRODUCER_SERVICE(capture.get()), TC_REC_VITC), 0);
  const char* expected[] = {"09:59:58:00", "09:59:58:01", "09:59:58:02"};
  for (const char* want : expected) {
    auto frame = next_frame(MLT_PRODUCER_SERVICE(capture.get()));
    EXPECT_EQ(markup(frame.get()), want);
  }
  EXPECT_EQ(tc.started.load(), 1);
  // The third frame has position 2, and 899950 + 2 is 900000 - 48: the counter follows the last
  // frame stamped.
  EXPECT_EQ(tc.frames.load(), 10 * 90000 - 48);

  // A capture without VITC leaves the frame alone.
  auto plain = capture_new(profile.get(), "");
  EngineTimecode tc2;
  // A start value other than zero, so that a filter resetting the counter would show up as well as
  // one advancing it.
  tc2.frames = 77;
  filter_vitc_attach_record(tc2.links(), MLT_PRODUCER_SERVICE(plain.get()), TC_REC_VITC);
  auto frame = next_frame(MLT_PRODUCER_SERVICE(plain.get()));
  EXPECT_EQ(markup(frame.get()), "<none>");
  EXPECT_EQ(tc2.frames.load(), 77);
  EXPECT_EQ(tc2.started.load(), 0);
}

TEST(RecordTimecodeTest, LocaltimeCountsPastMidnight) {
  auto profile = tc_test_profile();
  // 960000 microseconds are 24 frames of 40000, the last frame of the day. The next arrives 40 ms
  // later, at midnight.
  const int64_t arrived = local_today_us(23, 59, 59, 960000);
  auto capture = capture_new(profile.get(), "arrived_us=" + std::to_string(arrived));
  EngineTimecode tc;
  ASSERT_EQ(filter_vitc_attach_record(tc.links(), MLT_PRODUCER_SERVICE(capture.get()), TC_REC_LOCALTIME), 0);
  const char* expected[] = {"23:59:59:24", "24:00:00:00", "24:00:00:01"};
  for (const char* want : expected) {
    auto frame = next_frame(MLT_PRODUCER_SERVICE(capture.get()));
    EXPECT_EQ(markup(frame.get()), want);
  }
  // The count goes on from 2160000 instead of dropping to zero, so a recording across midnight
  // keeps rising timecodes.
  EXPECT_EQ(tc.frames.load(), 24 * 90000 + 1);

  // Without "arrived" nothing is stamped and the timecode does not start.
  auto plain = capture_new(profile.get(), "");
  EngineTimecode tc2;
  filter_vitc_attach_record(tc2.links(), MLT_PRODUCER_SERVICE(plain.get()), TC_REC_LOCALTIME);
  auto frame = next_frame(MLT_PRODUCER_SERVICE(plain.get()));
  EXPECT_EQ(markup(frame.get()), "<none>");
  EXPECT_EQ(tc2.started.load(), 0);
}

TEST(RecordTimecodeTest, OnlyTheNamedSourcesAttach) {
  auto profile = tc_test_profile();
  auto capture = capture_new(profile.get(), "");
  EngineTimecode tc;
  mlt_service service = MLT_PRODUCER_SERVICE(capture.get());
  // Each attach function handles its own sources: CUSTOM here, an unknown number, and VITC through
  // the second function all return 0 but add no filter. A result of 0 therefore does not prove
  // that something was attached, which is why the filters are counted.
  EXPECT_EQ(filter_vitc_attach_record(tc.links(), service, TC_REC_CUSTOM), 0);
  EXPECT_EQ(filter_vitc_attach_record(tc.links(), service, -1), 0);
  EXPECT_EQ(filter_vitc_attach_record2(tc.links(), service, TC_REC_VITC, 5), 0);
  EXPECT_EQ(filters_on(service), 0);
  EXPECT_EQ(filter_vitc_attach_record(tc.links(), service, TC_REC_LTC), 0);
  EXPECT_EQ(filter_vitc_attach_record2(tc.links(), service, TC_REC_CUSTOM, 5), 0);
  EXPECT_EQ(filter_vanc_attach_record(service), 0);
  // One filter from each of the three calls above and none from the earlier ones.
  EXPECT_EQ(filters_on(service), 3);
  // A null service is an error, unlike an unknown source.
  EXPECT_EQ(filter_vanc_attach_record(nullptr), -22);
}

TEST(RecordTimecodeTest, CustomCountsFromTheStartWithoutDayFold) {
  auto profile = tc_test_profile();
  // A negative start is raised to 0 once, and counting then goes on normally: -30 shows
  // 00:00:00:00 and then 00:00:00:01. Hours may pass 24, so 2160024 prints as 24:00:00:24. INT_MAX
  // is 23860 hours of 90000 frames plus 83647 frames, or 55:45:22, and it stays there on the
  // second frame.
  struct Case {
    int start;
    std::vector<std::string> texts;
  } cases[] = {
      {90000, {"01:00:00:00", "01:00:00:01"}},         {0, {"00:00:00:00", "00:00:00:01"}},
      {-30, {"00:00:00:00", "00:00:00:01"}},           {24 * 90000 + 24, {"24:00:00:24", "24:00:01:00"}},
      {INT_MAX, {"23860:55:45:22", "23860:55:45:22"}},  // held at the largest count
  };
  for (const auto& c : cases) {
    // A plain colour producer is enough, because this source counts by itself and needs no
    // metadata from a capture.
    ProducerPtr color(mlt_factory_producer(profile.get(), "color", "black"));
    EngineTimecode tc;
    ASSERT_EQ(filter_vitc_attach_record2(tc.links(), MLT_PRODUCER_SERVICE(color.get()), TC_REC_CUSTOM, c.start), 0);
    for (const auto& want : c.texts) {
      auto frame = next_frame(MLT_PRODUCER_SERVICE(color.get()));
      EXPECT_EQ(markup(frame.get()), want) << c.start;
    }
  }
}

// The avformat consumer writes the first frame's VITC as the file's
// timecode: a CUSTOM recording from one hour starts at 01:00:00:00.
TEST(RecordTimecodeTest, CustomTimecodeReachesTheFile) {
  auto profile = tc_test_profile();
  TempDir dir;
  const std::string out = (dir / "custom.mxf");
  ProducerPtr color(mlt_factory_producer(profile.get(), "color", "black"));
  // Fifty frames with the out point included. This limit gives the consumer an end to stop at.
  mlt_producer_set_in_and_out(color.get(), 0, 49);
  EngineTimecode tc;
  ASSERT_EQ(filter_vitc_attach_record2(tc.links(), MLT_PRODUCER_SERVICE(color.get()), TC_REC_CUSTOM, 90000), 0);
  ASSERT_TRUE(write_mxf(profile.get(), MLT_PRODUCER_SERVICE(color.get()), out));
  // The consumer reads one frame past the out point to find the end.
  EXPECT_GE(tc.frames.load(), 90050);
  EXPECT_LE(tc.frames.load(), 90051);
  const std::string tags = file_timecodes(out);
  EXPECT_NE(tags.find("01:00:00:00"), std::string::npos) << tags;
  EXPECT_EQ(file_video_frames(out), "50\n");
}

TEST(VancPassTest, PacketsCopiedAndNeverOverRead) {
  auto profile = tc_test_profile();
  // Packet 1 announces more bytes than the source stored.
  auto capture = capture_new(profile.get(), "vanc_cnt=2,vanc_0_size=5,vanc_1_size=3,vanc_1_announce=255");
  ASSERT_EQ(filter_vanc_attach_record(MLT_PRODUCER_SERVICE(capture.get())), 0);
  auto frame = next_frame(MLT_PRODUCER_SERVICE(capture.get()));
  mlt_properties fp = MLT_FRAME_PROPERTIES(frame.get());
  EXPECT_EQ(mlt_properties_get_int(fp, "meta.attr.vanc.cnt"), 2);
  // Line and sdid rise with the packet number, so swapped packets would be noticed. The size
  // expected for packet 1 is the 3 bytes stored, not the 255 announced.
  struct Want {
    int size, line, did, sdid;
  } want[] = {{5, 9, 0x41, 0x07}, {3, 10, 0x41, 0x08}};
  // The "consumer" producer keeps the frame it pulled from the capture as this property of its own
  // frame. It is fetched here to compare the two data pointers.
  mlt_frame nested = static_cast<mlt_frame>(mlt_properties_get_data(fp, "_producer_consumer.frame", nullptr));
  ASSERT_NE(nested, nullptr);
  for (int i = 0; i < 2; i++) {
    const std::string k = "meta.attr.vanc." + std::to_string(i) + ".";
    EXPECT_EQ(mlt_properties_get_int(fp, (k + "size").c_str()), want[i].size);
    EXPECT_EQ(mlt_properties_get_int(fp, (k + "line").c_str()), want[i].line);
    EXPECT_EQ(mlt_properties_get_int(fp, (k + "did").c_str()), want[i].did);
    EXPECT_EQ(mlt_properties_get_int(fp, (k + "sdid").c_str()), want[i].sdid);
    int len = 0;
    auto* data = static_cast<const uint8_t*>(mlt_properties_get_data(fp, (k + "data").c_str(), &len));
    ASSERT_NE(data, nullptr);
    // Stops the test on a wrong length, so the loop below reads only bytes that should exist.
    ASSERT_EQ(len, want[i].size);
    // A copy of its own, released with the frame, not the capture's buffer.
    EXPECT_NE(data, mlt_properties_get_data(MLT_FRAME_PROPERTIES(nested), (k + "data").c_str(), nullptr));
    for (int b = 0; b < len; b++) EXPECT_EQ(data[b], uint8_t(i + 1));
  }
}

TEST(VancPassTest, NoPacketsGivesOnlyTheCount) {
  auto profile = tc_test_profile();
  auto capture = capture_new(profile.get(), "vanc_cnt=0");
  ASSERT_EQ(filter_vanc_attach_record(MLT_PRODUCER_SERVICE(capture.get())), 0);
  auto frame = next_frame(MLT_PRODUCER_SERVICE(capture.get()));
  mlt_properties fp = MLT_FRAME_PROPERTIES(frame.get());
  // Gathers the names of all properties under the prefix, so a stray size or data entry fails the
  // test even when its value is empty. 15 is the prefix's length.
  std::vector<std::string> vanc;
  for (int i = 0; i < mlt_properties_count(fp); i++) {
    const char* name = mlt_properties_get_name(fp, i);
    if (name && std::strncmp(name, "meta.attr.vanc.", 15) == 0) vanc.push_back(name);
  }
  EXPECT_EQ(vanc, std::vector<std::string>{"meta.attr.vanc.cnt"});
  EXPECT_EQ(mlt_properties_get_int(fp, "meta.attr.vanc.cnt"), 0);

  // A frame that did not come from a capture passes unchanged.
  ProducerPtr color(mlt_factory_producer(profile.get(), "color", "black"));
  filter_vanc_attach_record(MLT_PRODUCER_SERVICE(color.get()));
  auto plain = next_frame(MLT_PRODUCER_SERVICE(color.get()));
  // Null, not "0": the filter must not invent a count when there is no capture frame to read it
  // from.
  EXPECT_EQ(mlt_properties_get(MLT_FRAME_PROPERTIES(plain.get()), "meta.attr.vanc.cnt"), nullptr);
}

// No links to an engine are passed here, so the start comes from the filter's own property: 25
// frames show as 00:00:01:00.
TEST(RegisteredFiltersTest, MadeByNameTheyKeepTheirOwnTimecode) {
  auto profile = tc_test_profile();
  ProducerPtr color(mlt_factory_producer(profile.get(), "color", "black"));
  mlt_filter custom = mlt_factory_filter(profile.get(), "vitc_custom", nullptr);
  ASSERT_NE(custom, nullptr);
  mlt_properties_set_int(MLT_FILTER_PROPERTIES(custom), "start", 25);
  mlt_producer_attach(color.get(), custom);
  // The producer took its own reference when the filter was attached, so this gives up only the
  // test's.
  mlt_filter_close(custom);
  // Both frames are pulled before either is checked, which shows that the second stamp leaves the
  // first frame's text alone.
  auto f1 = next_frame(MLT_PRODUCER_SERVICE(color.get()));
  auto f2 = next_frame(MLT_PRODUCER_SERVICE(color.get()));
  EXPECT_EQ(markup(f1.get()), "00:00:01:00");
  EXPECT_EQ(markup(f2.get()), "00:00:01:01");
  // For these names only creation is checked; no frame passes through them.
  for (const char* name : {"vitc_playback", "vitc_pass", "vitc_localtime", "vitc_ltc", "vanc_pass"}) {
    mlt_filter f = mlt_factory_filter(profile.get(), name, nullptr);
    EXPECT_NE(f, nullptr) << name;
    mlt_filter_close(f);
  }
}
