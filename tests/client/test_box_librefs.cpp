/*
 * Checks two helpers that need no server. The first is a librefs list, which owns the entries
 * pushed into it and finds them by origin or by object, with # standing for an extension. The
 * second is a filter on playlist file names, tested against a fixed clock so its day mask gives
 * the same answers on any date.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <string>

#include "librefs.h"
#include "vantrelbox_name_filter.h"

namespace {

librefs_entry* entry(const char* object, const char* origin = nullptr) {
  auto* e = new librefs_entry();
  e->object = object;
  if (origin) e->origin = origin;
  return e;
}

TEST(Librefs, FindObjectByNameOrWildcard) {
  librefs v;
  librefs_init(&v);
  librefs_push(&v, entry("/news/clip#"));
  // Trap for the /dir.v2/clip lookup: taking the directory's dot for an extension would shorten
  // that name to /dir# and match.
  librefs_push(&v, entry("/dir#"));
  EXPECT_EQ(librefs_find_object(&v, "/news/clip.mxf"), 0);
  EXPECT_EQ(librefs_find_object(&v, "/news/clip#"), 0);
  // Only the last component has an extension.
  EXPECT_EQ(librefs_find_object(&v, "/dir.v2/clip"), -2);
  EXPECT_EQ(librefs_find_object(&v, nullptr), -2);
  EXPECT_EQ(media_id_wildcard("/a.b/c.d.e"), "/a.b/c.d#");
  EXPECT_EQ(media_id_wildcard("noext"), "noext");
  librefs_destroy(&v);

  // The list can be filled again after destroy without another init.
  librefs_push(&v, entry("/a/clip#"));
  librefs_push(&v, entry("/a/clip.mxf"));
  EXPECT_EQ(librefs_find_object(&v, "/a/clip.mxf"), 0);  // the first match wins
  librefs_destroy(&v);
  EXPECT_EQ(v.count(), 0);
}

TEST(Librefs, RemoveDeleteAndOrigins) {
  librefs v;
  librefs_init(&v);
  librefs_push(&v, entry("o1"));
  librefs_push(&v, entry("o2", "/lib/o2.mxf"));
  librefs_push(&v, entry("o3", "/lib/o3.mxf"));
  EXPECT_EQ(librefs_find_origin(&v, "/lib/o3.mxf"), 2);  // the unset origin is passed over
  EXPECT_EQ(librefs_find_origin(&v, ""), -2);
  EXPECT_EQ(librefs_find_origin(&v, nullptr), -2);
  EXPECT_EQ(librefs_remove(&v, 3), -2);
  EXPECT_EQ(librefs_delete(&v, -1), -2);
  // Fetched first, since after the removal slot 0 holds o2. Both remove and delete return the
  // number of entries left: 3 to 2 here, then 1.
  librefs_entry* taken = v.entries[0];
  EXPECT_EQ(librefs_remove(&v, 0), 2);
  delete taken;  // remove hands the entry to the caller
  EXPECT_EQ(librefs_delete(&v, 1), 1);
  EXPECT_EQ(v.entries[0]->object, "o2");
  EXPECT_EQ(librefs_delete(&v, 0), 0);
  EXPECT_EQ(librefs_delete(&v, 0), -2);
  EXPECT_EQ(librefs_remove(nullptr, 0), -2);
  librefs_destroy(&v);
}

class NameFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    if (tz) saved_tz_ = tz, had_tz_ = true;
    // The day in a file name is compared with now_, so the zone is pinned and the noon clock below
    // means 2024-03-10 wherever the test runs.
    setenv("TZ", "UTC", 1);
    tzset();
    struct tm tm = {};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 10;
    tm.tm_hour = 12;
    now_ = timegm(&tm);
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", saved_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  int match(const char* name, int mask, int require_ply = 1, const char* keyword = "") {
    return vantrelbox_ply_name_match_at(name, require_ply, keyword, mask, now_);
  }
  time_t now_ = 0;
  std::string saved_tz_;
  bool had_tz_ = false;
};

// Bit 0 is the day of now_, bit 1 the day before, bits 2 to 4 the three days after: mask 16 takes
// 2024-03-13, also written 130324. Mask 0 skips the day test, and 2024-03-08 is outside even mask
// 31.
TEST_F(NameFilter, DaysOfTheMask) {
  struct Case {
    const char* name;
    int mask;
    int result;
  } cases[] = {
      {"x_2024-03-10.ply", 3, 0},     {"x_090324.ply", 3, 0},         {"x_2024-03-11.ply", 3, -125},
      {"x_2024-03-11.ply", 4, 0},     {"x_2024-03-12.ply", 8, 0},     {"x_2024-03-13.ply", 16, 0},
      {"x_130324.ply", 16, 0},        {"x_2024-03-13.ply", 8, -125},  {"x_2024-03-09.ply", 1, -125},
      {"anything.ply", 0, 0},         {"x_2024-03-08.ply", 31, -125}, {"x_100324_news.ply", 1, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(match(c.name, c.mask), c.result) << c.name << " mask " << c.mask;
}

TEST_F(NameFilter, PlyEndingAndKeyword) {
  EXPECT_EQ(match("a.ply", 0), 0);
  EXPECT_EQ(match("a.ply.bak", 0), -125);
  // One .ply at the end is wanted; a second one before it is refused.
  EXPECT_EQ(match("a.ply.ply", 0), -125);
  EXPECT_EQ(match("a.txt", 0), -125);
  EXPECT_EQ(match("a.txt", 0, 0), 0);
  EXPECT_EQ(match("news_a.ply", 0, 1, "news"), 0);
  EXPECT_EQ(match("sport_a.ply", 0, 1, "news"), -125);
  EXPECT_EQ(match(nullptr, 0, 0), -125);
  // The real clock form answers too.
  EXPECT_EQ(vantrelbox_ply_name_match("b.ply", 1, nullptr, 0), 0);
}

}  // namespace
