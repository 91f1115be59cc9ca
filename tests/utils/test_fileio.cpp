#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio.h"
#include "test_support.h"
#include "utf8.h"

namespace {

int entries(const std::string& dir) {
  int n = 0;
  DIR* d = opendir(dir.c_str());
  while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

TEST(LineReader, AnyLengthCrKeptLastLineWithoutNewline) {
  TempDir d;
  std::string long_line(100000, 'z');
  write_file(d / "f", "a\r\n" + long_line + "\n\nlast");
  std::vector<std::string> got;
  ASSERT_EQ(utils_for_each_line(d / "f", [&](const std::string& l) {
              got.push_back(l);
              return true;
            }),
            0);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "a\r");
  EXPECT_EQ(got[1], long_line);
  EXPECT_EQ(got[2], "");
  EXPECT_EQ(got[3], "last");
  EXPECT_EQ(utils_for_each_line(d / "missing", [](const std::string&) { return true; }), -ENOENT);
}

TEST(AtomicFile, ReplacesWholeAndKeepsMode) {
  TempDir d;
  std::string f = d / "t";
  write_file(f, "old");
  chmod(f.c_str(), 0640);
  ASSERT_EQ(utils_atomic_write(f, std::string(200000, 'n')), 0);
  EXPECT_EQ(read_file(f), std::string(200000, 'n'));
  struct stat st;
  stat(f.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(entries(d.path()), 1);
  ASSERT_EQ(utils_atomic_write(d / "new", "x", 0600), 0);
  stat((d / "new").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(AtomicFile, FailureLeavesOldFileAndNoTemp) {
  TempDir d;
  EXPECT_EQ(utils_atomic_write(d / "no/dir/f", "x"), -ENOENT);
  std::string f = d / "keep";
  write_file(f, "old");
  {
    AtomicFile af(f);
    ASSERT_EQ(af.open(), 0);
    af.write("half");
    // Destroyed uncommitted: the target stays, the temp file goes.
  }
  EXPECT_EQ(read_file(f), "old");
  EXPECT_EQ(entries(d.path()), 1);
}

TEST(AtomicFile, StagingDirectoryAndPlantedLink) {
  TempDir d;
  std::string stage = d / ".stage";
  ASSERT_EQ(mkdir(stage.c_str(), 0700), 0);
  std::string outside = d / "outside";
  write_file(outside, "victim");
  chmod(outside.c_str(), 0600);
  std::string f = d / "day.ply";
  ASSERT_EQ(symlink(outside.c_str(), f.c_str()), 0);
  {
    AtomicFile af(f, -1, stage);
    ASSERT_EQ(af.open(), 0);
    af.write("line\n");
    // The temporary file lives in the staging folder, none beside the target.
    EXPECT_EQ(entries(stage), 1);
    EXPECT_EQ(entries(d.path()), 2);  // outside and the link
    ASSERT_EQ(af.commit(), 0);
  }
  EXPECT_EQ(entries(stage), 0);
  struct stat st;
  ASSERT_EQ(lstat(f.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));  // the link is replaced, not followed
  EXPECT_NE(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(f), "line\n");
  EXPECT_EQ(read_file(outside), "victim");
  {
    AtomicFile af(f, -1, stage);
    ASSERT_EQ(af.open(), 0);
    af.write("half");
  }
  EXPECT_EQ(entries(stage), 0);
  EXPECT_EQ(read_file(f), "line\n");
  // A staging folder that is missing fails the open, the target stays.
  AtomicFile missing(f, -1, d / "nowhere");
  EXPECT_EQ(missing.open(), -ENOENT);
}

// The one-shot form as every rewriting program uses it: a link at the name,
// to a file or to a directory, is replaced and its target left as it was.
TEST(AtomicFile, RenameOverALinkReplacesTheLink) {
  TempDir d;
  write_file(d / "victim", "victim");
  ASSERT_EQ(mkdir((d / "dir").c_str(), 0700), 0);
  for (const char* target : {"victim", "dir"}) {
    SCOPED_TRACE(target);
    std::string f = d / "state.txt";
    unlink(f.c_str());
    ASSERT_EQ(symlink((d / target).c_str(), f.c_str()), 0);
    ASSERT_EQ(utils_atomic_write(f, "new\n"), 0);
    struct stat st;
    ASSERT_EQ(lstat(f.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(f), "new\n");
    EXPECT_EQ(read_file(d / "victim"), "victim");
    EXPECT_EQ(entries(d / "dir"), 0);
  }
}

TEST(Utf8, CutsNeverSplitACharacter) {
  std::string s = "ab\xc3\xa9\xe2\x82\xac";  // "abé€"
  struct {
    size_t max;
    size_t len;
  } cases[] = {{1, 1}, {2, 2}, {3, 2}, {4, 4}, {5, 4}, {6, 4}, {7, 7}, {100, 7}};
  for (auto c : cases) EXPECT_EQ(utf8_cut_len(s.data(), s.size(), c.max), c.len) << c.max;
  char buf[6];
  EXPECT_EQ(utf8_strlcpy(buf, s.c_str(), sizeof buf), 4u);
  EXPECT_STREQ(buf, "ab\xc3\xa9");
}

TEST(Utf8, RepairReplacesEachInvalidByte) {
  size_t bad = 0;
  EXPECT_EQ(utf8_repair("a\xff\xfe" "b\xc3", 5, &bad), "a??b?");
  EXPECT_EQ(bad, 3u);
  EXPECT_TRUE(utf8_valid("\xe2\x82\xac", 3));
  EXPECT_FALSE(utf8_valid("\xed\xa0\x80", 3));  // a surrogate
  EXPECT_FALSE(utf8_valid("\xc0\xaf", 2));      // overlong
  // Past the Basic Multilingual Plane: fine in files, refused on the wire.
  EXPECT_TRUE(utf8_valid("\xf0\x9d\x84\x9e", 4));
  EXPECT_FALSE(utf8_valid("\xf0\x9d\x84\x9e", 4, true));
  EXPECT_EQ(utf8_repair("a\xf0\x9d\x84\x9e", 5, &bad, true), "a?");
}

}  // namespace
