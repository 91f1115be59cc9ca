/*
 * Checks the tab-separated line of a vantrelbox_event, written by vantrelbox_event_line and read
 * by vantrelbox_event_parse_line, and then the reference counts, clones and durations of the
 * record itself. A written line has 15 fields and so exactly 14 tabs. The key and value pairs
 * share one of these fields in escaped form, so a tab or newline inside a value cannot be taken
 * for a separator. EventPtr releases the events when a test ends, except where the counts
 * themselves are tested.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tc_timecode.h"
#include "vantrelbox_event.h"

namespace {

// Holds one reference and drops it at the end of the scope. It must not be copied, since both
// copies would drop the same reference. The pointer may be null, as a refused line gives no event.
struct EventPtr {
  vantrelbox_event* ev;
  explicit EventPtr(vantrelbox_event* e) : ev(e) {}
  ~EventPtr() {
    if (ev) vantrelbox_event_unref(&ev);
  }
  vantrelbox_event* operator->() const { return ev; }
};

// Makes a line of n fields, for example "f0", "F" and "f2" for n = 3. Field 1 is the start mode,
// so it gets a letter the parser knows.
std::string join_fields(int n, const std::string& fill = "f") {
  std::string line;
  for (int i = 0; i < n; ++i) {
    if (i) line += '\t';
    line += i == 1 ? "F" : fill + std::to_string(i);
  }
  return line;
}

TEST(EventLine, ZeroedEventWritesBlanksAndParsesBack) {
  EventPtr ev(vantrelbox_event_new());
  std::string line = vantrelbox_event_line(ev.ev);
  // Fields 1 and 5, the start mode and the event type, are written as a blank when they are zero.
  // Read back, the blank type turns into 0 again, while the start mode stays a blank.
  EXPECT_EQ(line, "\t \t\t\t\t \t\t\t\t\t\t\t\t\t");
  EventPtr back(vantrelbox_event_parse_line(line));
  ASSERT_TRUE(back.ev);
  EXPECT_EQ(back->event_type, 0);
  EXPECT_EQ(back->start_mode, ' ');
  EXPECT_EQ(back->pair_count(), 0);
  EXPECT_EQ(back->refs, 1);
}

TEST(EventLine, OnlyTheKnownFieldCountsParse) {
  for (int n = 1; n <= 17; ++n) {
    EventPtr ev(vantrelbox_event_parse_line(join_fields(n)));
    // The loop runs one past the largest accepted count, so a line that is too long is refused as
    // well and not cut.
    bool accepted = n == 9 || n == 12 || n == 14 || n == 15 || n == 16;
    EXPECT_EQ(ev.ev != nullptr, accepted) << n << " fields";
    if (ev.ev && n == 16) {
      EXPECT_EQ(ev->extra, "f15");
      EXPECT_EQ(ev->ar, "f14");
      // The sixteenth field is never written back.
      std::string out = vantrelbox_event_line(ev.ev);
      EXPECT_EQ(std::count(out.begin(), out.end(), '\t'), 14);
      EXPECT_EQ(out.find("f15"), std::string::npos);
    }
    if (ev.ev && n == 9) {
      EXPECT_EQ(ev->assets, "f8");
      EXPECT_EQ(ev->date_text, "");
    }
  }
}

// Only the first character counts, and its case matters: "Fixed" gives F, but "f" is unknown and
// becomes a blank, as does an empty field. The test line has nine fields, the smallest count that
// parses.
TEST(EventLine, StartModeAndTypeFromFirstCharacter) {
  struct Case {
    const char* field1;
    char mode;
  } cases[] = {{"X", ' '}, {"Fixed", 'F'}, {"[", '['}, {"", ' '}, {"M", 'M'}, {"O", 'O'}, {"f", ' '}};
  for (const Case& c : cases) {
    std::string line = std::string("10:00:00:00\t") + c.field1 + "\t\t\t\tLive\tclip\tt\ta";
    EventPtr ev(vantrelbox_event_parse_line(line));
    ASSERT_TRUE(ev.ev) << line;
    EXPECT_EQ(ev->start_mode, c.mode) << c.field1;
    EXPECT_EQ(ev->event_type, 'L');
  }
}

TEST(EventLine, FieldsAreCutOnCharacterBoundaries) {
  std::string date(40, '1');
  std::string line = "a\t \t\t\t\t \tm\tt\tas\t" + date + "\tsecond\t\tam\taa\tar";
  EventPtr ev(vantrelbox_event_parse_line(line));
  ASSERT_TRUE(ev.ev);
  EXPECT_EQ(ev->date_text, std::string(31, '1'));
  // The field after the long date keeps its place, so cutting one text does not shift the rest.
  EXPECT_EQ(ev->second_id, "second");
  // 30 ASCII bytes then a two-byte character: byte 31 would split it.
  std::string mark = std::string(30, '0') + "\xc3\xa9";
  EventPtr ev2(vantrelbox_event_parse_line("a\t \t" + mark + "\t\t\t \tm\tt\ta"));
  ASSERT_TRUE(ev2.ev);
  EXPECT_EQ(ev2->mark_in, std::string(30, '0'));
  std::string media(5000, 'm');
  EventPtr ev3(vantrelbox_event_parse_line("a\t \t\t\t\t \t" + media + "\tt\ta"));
  ASSERT_TRUE(ev3.ev);
  EXPECT_EQ(ev3->media_id.size(), 4095u);
}

TEST(EventLine, PairsAreEscapedExactly) {
  EventPtr ev(vantrelbox_event_new());
  vantrelbox_event_add_pair(&ev.ev, "k1", "a\tb");
  vantrelbox_event_add_pair(&ev.ev, "k2", "x\\y");
  // A tab inside a value is escaped twice, first to \t and then to \\t, while the separators are
  // written as a single \t and \n. In the same way one backslash in a value becomes four.
  EXPECT_EQ(vantrelbox_event_pairs_text(ev.ev), "k1\\ta\\\\tb\\nk2\\tx\\\\\\\\y");
  EventPtr back(vantrelbox_event_parse_line(vantrelbox_event_line(ev.ev)));
  ASSERT_TRUE(back.ev);
  ASSERT_EQ(back->pair_count(), 2);
  EXPECT_EQ(back->pairs[0].value, "a\tb");
  EXPECT_EQ(back->pairs[1].value, "x\\y");
}

TEST(EventLine, RandomPairsSurviveWriteAndParse) {
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(4711);
  const std::string alphabet = "ab\t\n\r\\ z\xc3\xa9";
  // Makes a text of 1 to max bytes, or one more if it ends in the two-byte character. That
  // character is added whole and its second byte is never used alone, so the text stays valid
  // UTF-8. The text is never empty, because empty pairs are dropped and would upset the count.
  auto text = [&](size_t max) {
    std::string s;
    size_t n = 1 + rng() % max;
    while (s.size() < n) {
      char c = alphabet[rng() % alphabet.size()];
      if (c == '\xc3') {
        s += "\xc3\xa9";
      } else if (c != '\xa9') {
        s += c;
      }
    }
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    EventPtr ev(vantrelbox_event_new());
    int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i)
      vantrelbox_event_add_pair(&ev.ev, text(40).c_str(), text(200).c_str());
    std::string line = vantrelbox_event_line(ev.ev);
    ASSERT_EQ(std::count(line.begin(), line.end(), '\t'), 14);
    ASSERT_EQ(line.find('\n'), std::string::npos);
    EventPtr back(vantrelbox_event_parse_line(line));
    ASSERT_TRUE(back.ev);
    ASSERT_EQ(back->pair_count(), n) << line;
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(back->pairs[i].key, ev->pairs[i].key);
      EXPECT_EQ(back->pairs[i].value, ev->pairs[i].value);
    }
  }
}

TEST(EventLine, RealSeparatorsReadLikeEscapedOnes) {
  EventPtr a(vantrelbox_event_new()), b(vantrelbox_event_new());
  // The first text has a backslash and a letter, the second has real tabs and newlines; both must
  // give the same pairs.
  vantrelbox_event_parse_pairs(&a.ev, "k1\\tv1\\nk2\\tv2");
  vantrelbox_event_parse_pairs(&b.ev, "k1\tv1\nk2\tv2");
  ASSERT_EQ(a->pair_count(), 2);
  ASSERT_EQ(b->pair_count(), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(a->pairs[i].key, b->pairs[i].key);
    EXPECT_EQ(a->pairs[i].value, b->pairs[i].value);
  }
  // Empty keys or values from a pairs text are skipped without a word.
  EventPtr c(vantrelbox_event_new());
  testing::internal::CaptureStderr();
  vantrelbox_event_parse_pairs(&c.ev, "\\tv\\nk\\t\\nk3\\tv3\\q");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(c->pair_count(), 1);
  EXPECT_EQ(c->pairs[0].key, "k3");
  EXPECT_EQ(c->pairs[0].value, "v3");  // unknown escape dropped with its character
}

TEST(EventLine, EmptyPairIsReportedOnStderr) {
  EventPtr ev(vantrelbox_event_new());
  testing::internal::CaptureStderr();
  vantrelbox_event_add_pair(&ev.ev, "", "value");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ev->pair_count(), 0);
  // Only the beginning and the end of the message are compared. What stands between the file name
  // and the bracket is left open, so the test does not depend on it.
  EXPECT_EQ(err.rfind("ASSERT(vantrelbox_event.cpp:", 0), 0u) << err;
  EXPECT_NE(err.find("): key=[], val=[value]\n"), std::string::npos) << err;
  EXPECT_EQ(vantrelbox_event_add_pair(nullptr, "k", "v"), nullptr);
  // Long pairs are cut to 255 and 4095 bytes.
  vantrelbox_event_add_pair(&ev.ev, std::string(300, 'k').c_str(), std::string(5000, 'v').c_str());
  ASSERT_EQ(ev->pair_count(), 1);
  EXPECT_EQ(ev->pairs[0].key.size(), 255u);
  EXPECT_EQ(ev->pairs[0].value.size(), 4095u);
}

TEST(EventLine, TabsAndNewlinesInFieldsBecomeBlanks) {
  EventPtr ev(vantrelbox_event_new());
  ev->title = "a\tb\nc\r";
  ev->media_id = "m\tid";
  std::string line = vantrelbox_event_line(ev.ev);
  EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 14);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EventPtr back(vantrelbox_event_parse_line(line));
  ASSERT_TRUE(back.ev);
  // Tab and newline become one blank each, but a carriage return is kept, as it does not separate
  // anything in the line.
  EXPECT_EQ(back->title, "a b c\r");
  EXPECT_EQ(back->media_id, "m id");
}

TEST(EventLine, AllFieldsRoundTrip) {
  EventPtr ev(vantrelbox_event_new());
  ev->start_time = "10:00:00:00";
  ev->start_mode = 'F';
  ev->mark_in = "00:00:01:00";
  ev->mark_out = "00:00:10:00";
  ev->duration = "00:00:09:01";
  ev->event_type = 'L';
  ev->media_id = "news/clip";
  ev->title = "Title \xc3\xa9";
  ev->assets = "logo+crawl";
  ev->date_text = "2024-03-10";
  ev->second_id = "ID-77";
  ev->audio_map = "01";
  ev->audio_amp = "-3";
  ev->ar = "16:9";
  vantrelbox_event_add_pair(&ev.ev, "name", "value");
  std::string line = vantrelbox_event_line(ev.ev);
  EventPtr back(vantrelbox_event_parse_line(line));
  ASSERT_TRUE(back.ev);
  // Writing the parsed event again and comparing the lines covers every written field at once.
  EXPECT_EQ(vantrelbox_event_line(back.ev), line);
  EXPECT_EQ(back->ar, "16:9");
  EXPECT_EQ(back->start_mode, 'F');
}

TEST(EventRecord, ReferencesAndClones) {
  vantrelbox_event* ev = vantrelbox_event_new();
  ev->sys_id = 9;
  ev->start = 123;
  vantrelbox_event_add_pair(&ev, "k", "v");
  EXPECT_EQ(vantrelbox_event_ref(ev), 2);
  vantrelbox_event* other = ev;
  // Two references exist, so this drops one and sets only other to null; ev stays valid for the
  // clone below.
  EXPECT_EQ(vantrelbox_event_unref(&other), 0);
  EXPECT_EQ(other, nullptr);
  vantrelbox_event* c = vantrelbox_event_clone(ev);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->refs, 1);
  EXPECT_EQ(c->sys_id, 9);
  EXPECT_EQ(c->start, 123);
  // Replacing the pairs of the clone must leave those of the original as they were.
  c->pairs = vantrelbox_pair_list::list{{"k", "changed"}};
  EXPECT_EQ(ev->pairs[0].value, "v");
  EXPECT_EQ(vantrelbox_event_unref(&c), 0);
  EXPECT_EQ(vantrelbox_event_unref(&ev), 0);
  // The last unref set ev to null, so one call too many is answered with -22.
  EXPECT_EQ(vantrelbox_event_unref(&ev), -22);
  EXPECT_EQ(vantrelbox_event_unref(nullptr), -22);
  EXPECT_EQ(vantrelbox_event_ref(nullptr), -22);
  EXPECT_EQ(vantrelbox_event_clone(nullptr), nullptr);
}

// The duration text comes first; without it the marks are used, and if they do not help, the
// second argument is returned. PAL has 25 frames per second, so ten seconds are 250.
TEST(EventRecord, DurationFromTextOrMarks) {
  tc_setmode(TC_MODE_PAL);
  EventPtr ev(vantrelbox_event_new());
  ev->duration = "00:00:10:00";
  EXPECT_EQ(vantrelbox_event_duration(ev.ev, -5), 250);
  ev->duration.clear();
  ev->mark_in = "00:00:01:00";
  ev->mark_out = "00:00:01:24";
  // The mark-out frame is included: the marks are frames 25 and 49, and 49 - 25 + 1 = 25.
  EXPECT_EQ(vantrelbox_event_duration(ev.ev, -5), 25);
  ev->mark_out = "00:00:00:10";
  // Here the mark-out, frame 10, lies before the mark-in, frame 25, so the fallback is returned
  // and not a negative length.
  EXPECT_EQ(vantrelbox_event_duration(ev.ev, -5), -5);
  ev->mark_out.clear();
  EXPECT_EQ(vantrelbox_event_duration(ev.ev, -5), -5);
  EXPECT_EQ(vantrelbox_event_duration(nullptr, 7), 7);
}

}  // namespace
