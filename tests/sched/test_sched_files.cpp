// Items, the log ring and the files of the state directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "sched_test_support.h"

namespace {

// Adds whole two-byte characters while they fit, so an odd limit gives one byte less: 4,095 yields
// 4,094.
std::string utf8_title(size_t bytes) {
  std::string s;
  while (s.size() + 2 <= bytes) s += "\xc3\xa9";  // é
  return s;
}

TEST(SchedItems, AddRemoveEnableAndIds) {
  ZoneGuard zone("UTC");
  SchedCtx s;
  // The clock stands at 09:00 and the items start at 36,000 seconds plus i, so the fifth is
  // planned for 10:00:04 on the same day.
  s.clock = local_time(2026, 6, 10, 9, 0, 0);
  for (int i = 0; i < 5; ++i) {
    vantrel_sched_item it = make_item(36000 + i);
    snprintf(it.title, sizeof it.title, "item %d", i + 1);
    EXPECT_EQ(0, sched_add_state(s.ctx, &it, true));
  }
  ASSERT_EQ(5u, s->items.size());
  EXPECT_EQ(5, s->items.back().id);
  EXPECT_EQ(local_time(2026, 6, 10, 10, 0, 4), s->items.back().calc);
  EXPECT_EQ(-1, s->items.back().not_found_since);
  // Item 3 stood at index 2, which is the value returned. The other ids do not move up, so
  // removing 3 again finds nothing.
  EXPECT_EQ(2, sched_remove(s.ctx, 3));
  EXPECT_EQ(-2, sched_remove(s.ctx, 999));
  EXPECT_EQ(-2, sched_remove(s.ctx, 3));
  EXPECT_EQ(4u, s->items.size());
  EXPECT_EQ(0, sched_enable(s.ctx, 4, 0));
  EXPECT_EQ(-2, sched_enable(s.ctx, 77, 1));
  EXPECT_EQ(0, s->items[2].enabled);

  // A day set that finds nothing leaves calc -1 and notes when.
  vantrel_sched_item never = make_item(0);
  // The sets are bit masks counted from zero: bit 30 is the 31st and bit 1 is February.
  never.day = int64_t{1} << 30;
  never.month = 1 << 1;  // February has no 31st
  // Passing false keeps this item out of the saved file, which is why four items and not five come
  // back after the restart.
  sched_add_state(s.ctx, &never, false);
  EXPECT_EQ(-1, s->items.back().calc);
  EXPECT_EQ(s.clock, s->items.back().not_found_since);

  // After a restart the ids are 1..n again, in file order.
  s.reopen();
  s.clock = local_time(2026, 6, 10, 9, 0, 0);
  ASSERT_EQ(0, sched_load_state(s.ctx));
  ASSERT_EQ(4u, s->items.size());
  const char* titles[] = {"item 1", "item 2", "item 4", "item 5"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(i + 1, s->items[static_cast<size_t>(i)].id);
    EXPECT_STREQ(titles[i], s->items[static_cast<size_t>(i)].title);
  }
  EXPECT_EQ(0, s->items[2].enabled);
  EXPECT_EQ(local_time(2026, 6, 10, 10, 0, 4), s->items[3].calc);
}

TEST(SchedItems, EmptyListAndLogRing) {
  SchedCtx s;
  EXPECT_EQ(-2, sched_remove(s.ctx, 1));
  // The ring holds 128 entries, newest first. Of the starts 0 to 129 the two oldest, 0 and 1, fall
  // out.
  for (int i = 0; i < 130; ++i) {
    vantrel_sched_log e{};
    e.start = i;
    sched_add_log(s.ctx, &e, false);
  }
  ASSERT_EQ(128u, s->logs.size());
  EXPECT_EQ(129, s->logs.front().start);
  EXPECT_EQ(2, s->logs.back().start);
}

TEST(SchedFiles, TextFieldsSurviveWithoutShiftingRecords) {
  ZoneGuard zone("UTC");
  SchedCtx s;
  s.clock = local_time(2026, 6, 10, 9, 0, 0);
  // A line break in a title could end its record early or start a false one, so each CR and LF
  // must come back as one space: CR LF gives two. TABs are kept, even at the start of a path, and
  // an empty path stays empty.
  struct {
    std::string title, path, expect_title;
  } rows[] = {
      {"Morning News 1", "/rec dir/a b", "Morning News 1"},
      {"forged\n#evil\n\t1 1 1 1 1 1", "/x", "forged #evil \t1 1 1 1 1 1"},
      {"cr\r\nend", "", "cr  end"},
      {utf8_title(5000), "/long", utf8_title(4094)},  // cut at 4095 bytes on a character boundary
      {"tab\tinside", "\t/lead tab", "tab\tinside"},
  };
  for (const auto& r : rows) {
    vantrel_sched_item it = make_item(3600);
    vantrel_copy(it.title, r.title.c_str());  // as the method cuts it
    vantrel_copy(it.path, r.path.c_str());
    strcpy(it.mode, "dv_pal");
    strcpy(it.enc, "IMX50.mxf");
    strcpy(it.transfer, "t1");
    strcpy(it.prefix, "news");
    it.day = 0x55;
    // Bit 40 does not fit in 32 bits, so this shows that the mask is written and read at full
    // width.
    it.year = int64_t{1} << 40;
    it.duration = 300;
    it.tc = 90000;
    sched_add_state(s.ctx, &it, true);
    vantrel_sched_log e{};
    // The same text goes into the log entry, so the log file is put through the same cases as the
    // item file.
    vantrel_copy(e.origin, r.title.c_str());
    e.start = 1;
    e.calc = 2;
    e.status = -13;
    e.duration = 300;
    sched_add_log(s.ctx, &e, true);
  }
  s.reopen();
  s.clock = local_time(2026, 6, 10, 9, 0, 0);
  ASSERT_EQ(0, sched_load_state(s.ctx));
  ASSERT_EQ(0, sched_load_log(s.ctx));
  ASSERT_EQ(5u, s->items.size());
  ASSERT_EQ(5u, s->logs.size());
  for (size_t i = 0; i < 5; ++i) {
    const auto& it = s->items[i];
    // Compares inside EXPECT_TRUE so that a failure prints the length and not kilobytes of text.
    EXPECT_TRUE(rows[i].expect_title == it.title) << i << ": " << strlen(it.title) << " bytes";
    EXPECT_EQ(rows[i].path, it.path) << i;
    EXPECT_STREQ("dv_pal", it.mode);
    EXPECT_STREQ("IMX50.mxf", it.enc);
    EXPECT_STREQ("t1", it.transfer);
    EXPECT_STREQ("news", it.prefix);
    EXPECT_EQ(0x55, it.day);
    EXPECT_EQ(int64_t{1} << 40, it.year);
    EXPECT_EQ(300, it.duration);
    EXPECT_EQ(90000, it.tc);
    EXPECT_EQ(3600, it.start_time);
    EXPECT_EQ(static_cast<int>(i) + 1, it.id);
    // Row 0 was logged first and therefore sits last, at index 4.
    const auto& e = s->logs[4 - i];  // newest first again
    EXPECT_TRUE(rows[i].expect_title == e.origin) << i << ": " << strlen(e.origin) << " bytes";
    EXPECT_EQ(-13, e.status);
    EXPECT_EQ(2, e.calc);
  }
}

TEST(SchedFiles, FailedSavesKeepTheOldFileAndTheMemory) {
  SchedCtx s;
  vantrel_sched_item it = make_item(3600);
  sched_add_state(s.ctx, &it, true);
  std::string before = read_file(s.dir / "state");
  // Guards the comparison at the end, which would prove little if both reads were empty.
  ASSERT_FALSE(before.empty());
  // Takes away write permission on the directory, so no file can be created in it. Root is not
  // bound by the mode bits and needs the other route below.
  ASSERT_EQ(0, chmod(s.dir.path().c_str(), 0555));
  if (geteuid() == 0) {
    // root writes anyway; the directory path itself fails instead.
    sched_set_state_dir(s.ctx, s.dir / "missing/dir");
  }
  sched_add_state(s.ctx, &it, true);  // the save fails, the item is kept
  EXPECT_LT(sched_save_state(s.ctx), 0);
  EXPECT_EQ(2u, s->items.size());
  // Gives write access back so that the temporary directory can be emptied afterwards.
  chmod(s.dir.path().c_str(), 0755);
  EXPECT_EQ(before, read_file(s.dir / "state"));
  EXPECT_LT(sched_load_log(s.ctx), 0);  // absent: logged, nothing loaded
}

TEST(SchedFiles, CurrentRecordingFile) {
  SchedCtx s;
  vantrel_sched_item it{}, back{};
  // A start value other than -13, so the later check shows that the load really set it.
  int status = 7;
  EXPECT_LT(sched_load_current(s.ctx, &back, &status), 0);
  // This is 10:00:00 UTC on 10 June 2026, the time in the file name of last_record.
  it.calc = 1781085600;
  it.duration = 5;
  it.tc = 25;
  strcpy(it.title, "Morning\nNews");
  strcpy(it.last_record, "/rec dir/news-20260610_100000.mxf");
  strcpy(it.mode, "dv_pal");
  strcpy(it.enc, "IMX50.mxf");
  strcpy(it.transfer, "t1");
  // The save takes its record from curr, which owns its own copy; only the status is passed in.
  s->curr = std::make_unique<vantrel_sched_item>(it);
  ASSERT_EQ(0, sched_save_current(s.ctx, -13));
  ASSERT_EQ(0, sched_load_current(s.ctx, &back, &status));
  EXPECT_EQ(-13, status);
  EXPECT_EQ(it.calc, back.calc);
  EXPECT_EQ(5, back.duration);
  EXPECT_EQ(25, back.tc);
  EXPECT_STREQ("Morning News", back.title);
  EXPECT_STREQ(it.last_record, back.last_record);
  EXPECT_STREQ("dv_pal", back.mode);
  EXPECT_STREQ("IMX50.mxf", back.enc);
  EXPECT_STREQ("t1", back.transfer);
  // A record that breaks off is reported as -22. After the removal the load fails again, as it did
  // before the first save.
  write_file(s.dir / "current", "#cut\n\t1 2\n");
  EXPECT_EQ(-22, sched_load_current(s.ctx, &back, &status));
  sched_remove_current(s.ctx);
  EXPECT_LT(sched_load_current(s.ctx, &back, &status), 0);
}

TEST(SchedFiles, ItemTextIsOneBoundedLine) {
  vantrel_sched_item it = make_item(0);
  it.id = 3;
  strcpy(it.title, "News");
  it.calc = -1;
  it.min = 1;
  // The plan masks are printed in hexadecimal, so 0x400 shows as 400.
  it.hour = 0x400;
  std::string t = sched_item_text(&it);
  EXPECT_EQ(0u, t.find("id=[3], title=[News], calc=[-1]plan={min=[1], hour=[400], day=[0]"));
  EXPECT_NE(std::string::npos, t.find("planned=[<not found>],mode=[],enc=[]"));
  std::string long_title = utf8_title(600);
  utils_strlcpy(it.title, long_title.c_str(), sizeof it.title);
  t = sched_item_text(&it);
  EXPECT_LE(t.size(), 255u);
  EXPECT_GE(t.size(), 254u);
  // The prefix takes 15 bytes, so a cut on a character boundary leaves an even rest. Together with
  // the two limits only 255 fits: 15 bytes and 120 characters of two bytes.
  EXPECT_EQ(0u, (t.size() - strlen("id=[3], title=[")) % 2);  // never half a character
}

}  // namespace
