// Range and subclip checks, and what they leave on an event.
#include "bus_test_support.h"

namespace {

// Only the marks and the duration differ between cases. The caller owns the event and gives it
// back with vantrelbox_event_unref.
vantrelbox_event* event(const std::string& in, const std::string& out, const std::string& dur) {
  return vantrelbox_event_parse_line(ev_line("10:00:00:00", ' ', in, out, dur, 'A', "clip"));
}

// Range codes: 1 when marks and duration disagree, 2 when the in mark is after the out mark, 3
// when the duration alone overruns the out mark, 4 when the out mark reaches the length, 5 when in
// plus duration does. Subclip code 1 compares the duration with the length, 2 the span of the
// marks; a given duration is reported first. At 25 frames a second, marks 00:00:05:00 and
// 00:00:09:24 are frames 125 and 249, a span of 125 against 500.
TEST(BusChecks, RangeAndSubclipCodesWithTheirMessages) {
  librefs_entry ref;
  ref.object = "clip";
  ref.duration = "00:00:20:00";  // 500 frames
  struct Case {
    const char *in, *out, *dur;
    int range;
    const char* range_msg;
    int subclip;
    const char* subclip_msg;
  } cases[] = {
      // 250 frames from frame 250 end at frame 499.
      {"00:00:10:00", "00:00:19:24", "00:00:10:00", 0, "", 1, "DUR[00:00:10:00] != LEN[00:00:20:00]"},
      {"00:00:10:00", "00:00:19:00", "00:00:10:00", 1, "IN[00:00:10:00] + DUR[00:00:10:00] - 1 =[00:00:19:24] != OUT[00:00:19:00]",
       1, "DUR[00:00:10:00] != LEN[00:00:20:00]"},
      {"00:00:10:00", "00:00:05:00", "", 2, "IN[00:00:10:00] > OUT[00:00:05:00]", 2,
       "OUT[00:00:05:00] - IN[00:00:10:00] + 1 = [] != LEN[00:00:20:00]"},
      {"", "00:00:05:00", "00:00:10:00", 3, "DUR[00:00:10:00] > OUT[00:00:05:00] + 1", 1,
       "DUR[00:00:10:00] != LEN[00:00:20:00]"},
      {"", "00:00:20:00", "", 4, "OUT[00:00:20:00] >= LEN[00:00:20:00]", 0, ""},
      {"00:00:15:00", "", "00:00:10:00", 5, "IN[00:00:15:00] + DUR[00:00:10:00] - 1 = [00:00:24:24] >= LEN[00:00:20:00]",
       1, "DUR[00:00:10:00] != LEN[00:00:20:00]"},
      {"00:00:00:00", "00:00:19:24", "", 0, "", 0, ""},
      {"00:00:05:00", "00:00:09:24", "", 0, "", 2, "OUT[00:00:09:24] - IN[00:00:05:00] + 1 = [00:00:05:00] != LEN[00:00:20:00]"},
      {"", "", "00:00:20:00", 0, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " / " + c.out + " / " + c.dur);
    vantrelbox_event* ev = event(c.in, c.out, c.dur);
    ASSERT_NE(nullptr, ev);
    // Left unset on purpose of the check: an expected "" shows that the function clears the buffer
    // even when it finds nothing.
    char msg[1024];
    EXPECT_EQ(c.range, bus_ply_check_range(ev, &ref, msg, sizeof msg));
    EXPECT_STREQ(c.range_msg, msg);
    // The code must not depend on the message being wanted.
    EXPECT_EQ(c.range, bus_ply_check_range(ev, &ref, nullptr, 0));
    EXPECT_EQ(c.subclip, bus_ply_check_subclip(ev, &ref, msg, sizeof msg));
    EXPECT_STREQ(c.subclip_msg, msg);
    vantrelbox_event_unref(&ev);
  }
}

TEST(BusChecks, RangeItemFlagsAndFillsTheDuration) {
  librefs_entry ref;
  ref.object = "clip";
  ref.duration = "00:00:20:00";
  struct Case {
    const char *in, *out, *dur;
    uint64_t flags;
    int filled;
    const char* dur_after;
  } cases[] = {
      {"", "", "", 0, 1, "00:00:20:00"},                    // takes the item's length
      {"", "", "00:00:05:00", 0, 1, "00:00:20:00"},         // no mark_in: the length wins
      {"", "", "00:00:20:00", 0, 0, "00:00:20:00"},         // already that long: nothing moves
      {"00:00:01:00", "", "00:00:30:00", EVENT_RANGE_ERROR, 0, "00:00:30:00"},
      {"00:00:01:00", "00:00:10:00", "", EVENT_SUBCLIP, 0, ""},
  };
  for (const Case& c : cases) {
    vantrelbox_event* ev = event(c.in, c.out, c.dur);
    // All three flags start raised, so each case shows that the range and subclip flags are worked
    // out afresh while EVENT_PRESENT is left alone. In the fourth case 25 + 750 - 1 = 774 passes
    // the 500 frames and only the range flag returns; in the fifth, frames 25 to 250 span 226, a
    // subclip.
    event_flags_set(ev, EVENT_RANGE_ERROR | EVENT_SUBCLIP | EVENT_PRESENT);
    EXPECT_EQ(c.filled, bus_ply_range_item(nullptr, ev, &ref));
    EXPECT_EQ(c.flags | EVENT_PRESENT, event_flags(ev));
    EXPECT_EQ(c.dur_after, ev->duration);
    vantrelbox_event_unref(&ev);
  }
  // An item of no known length disables the checks.
  ref.duration = "";
  vantrelbox_event* ev = event("00:00:01:00", "", "00:00:30:00");
  event_flags_set(ev, EVENT_RANGE_ERROR);
  // The same marks gave a range error above; without a length the old flag is cleared and none is
  // set.
  EXPECT_EQ(0, bus_ply_range_item(nullptr, ev, &ref));
  EXPECT_EQ(0u, event_flags(ev));
  vantrelbox_event_unref(&ev);
}

}  // namespace
