// subclips.txt and vars.txt of an item.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "item_files.h"
#include "lib_test_support.h"

using namespace libtest;

namespace {

// t comes first because ctx is built from its path, and on the way out it removes the tree last.
// The constructor makes the item's directory but no files, so a first load finds none.
struct ItemFixture {
  TempDir t;
  std::unique_ptr<lib_ctx> ctx = make_ctx(t.path());
  meta_item item;
  std::string dir;
  ItemFixture() {
    item.path = "/clip.mxf";
    dir = ctx->lib_meta + "/clip.mxf";
    std::filesystem::create_directories(dir);
  }
  std::string file(const char* name) const { return dir + "/" + name; }
};

}  // namespace

TEST(ItemFiles, EdgeLines) {
  // The two files differ on a last line without a newline: subclips.txt drops it, vars.txt keeps
  // it. In both, the last field takes the rest of the line, tabs included, and lines with too few
  // fields are skipped. A var may have an empty value as long as its tab is there.
  struct Case {
    const char* what;
    const char* file;
    std::string content;
    std::vector<std::string> expect;  // "mark_in|duration|title" or "key|val"
  } cases[] = {
      {"plain subclip", "subclips.txt", "100\t250\tIntro\n", {"100|250|Intro"}},
      {"unterminated last", "subclips.txt", "1\t2\tA\n100\t250\tIntro", {"1|2|A"}},
      {"tab in title", "subclips.txt", "5\t6\ta\tb\n", {"5|6|a\tb"}},
      {"missing fields", "subclips.txt", "5\t6\n\n7\n8\t9\tok\n", {"8|9|ok"}},
      {"var extra tabs", "vars.txt", "x\ty\tz\n", {"x|y\tz"}},
      {"var crlf", "vars.txt", "k\tv\r\nk2\tv2", {"k|v", "k2|v2"}},
      {"var no tab", "vars.txt", "novalue\n\nk\t\n", {"k|"}},
  };
  for (const auto& c : cases) {
    ItemFixture f;
    write_file(f.file(c.file), c.content);
    std::vector<std::string> got;
    if (std::string(c.file) == "subclips.txt") {
      ASSERT_EQ(subclips_load(f.ctx.get(), &f.item), 0);
      for (const auto& s : f.item.subclips)
        got.push_back(std::to_string(s.mark_in) + "|" + std::to_string(s.duration) + "|" + s.title);
    } else {
      ASSERT_EQ(vars_load(f.ctx.get(), &f.item), 0);
      for (const auto& v : f.item.vars) got.push_back(v.key + "|" + v.val);
    }
    EXPECT_EQ(got, c.expect) << c.what;
  }
}

TEST(ItemFiles, SaveReloadAndEdits) {
  ItemFixture f;
  lib_ctx* c = f.ctx.get();
  EXPECT_EQ(subclips_load(c, &f.item), -2);  // missing file: empty list
  EXPECT_TRUE(f.item.subclips.empty());
  std::string long_title(3000, 't');
  ASSERT_EQ(subclip_add(c, &f.item, {1, 2, "first"}), 0);
  // Line breaks would split the record, so they become spaces. The tab may stay, as the title is
  // the last field.
  ASSERT_EQ(subclip_add(c, &f.item, {3, 4, "a\nb\rc\td"}), 0);
  ASSERT_EQ(subclip_add(c, &f.item, {5, 6, long_title}), 0);
  EXPECT_EQ(f.item.subclips[1].title, "a b c\td");  // what memory holds, the file holds
  // Three subclips have indexes 0 to 2, so 3 is the first one out of range.
  EXPECT_EQ(subclip_update(c, &f.item, 3, {0, 0, ""}), -22);
  EXPECT_EQ(subclip_delete(c, &f.item, -1), -22);
  ASSERT_EQ(subclip_delete(c, &f.item, 0), 0);
  // A second item on the same path starts empty, so what it holds after loading came from the
  // file.
  meta_item again;
  again.path = f.item.path;
  ASSERT_EQ(subclips_load(c, &again), 0);
  ASSERT_EQ(again.subclips.size(), 2u);
  EXPECT_EQ(again.subclips[0].title, "a b c\td");
  EXPECT_EQ(again.subclips[1].title, long_title);
  EXPECT_EQ(again.subclips[1].mark_in, 5);

  ASSERT_EQ(var_set(c, &f.item, "a", "1"), 0);
  // A tab in a key becomes a space as well, since the first tab ends the key; the value keeps its
  // tab.
  ASSERT_EQ(var_set(c, &f.item, "b\tc\n", "x\ty\nz"), 0);
  ASSERT_EQ(var_set(c, &f.item, "a", "2"), 0);  // keeps its place
  EXPECT_EQ(var_find(c, &f.item, "b c "), 1);
  EXPECT_EQ(var_find(c, &f.item, "nope"), -2);
  EXPECT_EQ(var_delete(c, &f.item, 2), -22);
  ASSERT_EQ(vars_load(c, &again), 0);
  ASSERT_EQ(again.vars.size(), 2u);
  EXPECT_EQ(again.vars[0].key, "a");
  EXPECT_EQ(again.vars[0].val, "2");
  EXPECT_EQ(again.vars[1].key, "b c ");
  EXPECT_EQ(again.vars[1].val, "x\ty z");
  ASSERT_EQ(var_delete(c, &f.item, 0), 0);
  // Loading replaces the list: again held two vars from the load before and ends with one.
  ASSERT_EQ(vars_load(c, &again), 0);
  ASSERT_EQ(again.vars.size(), 1u);
  EXPECT_EQ(again.vars[0].key, "b c ");
}

TEST(ItemFiles, DeleteFirstOfThree) {
  ItemFixture f;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(subclip_add(f.ctx.get(), &f.item, {i, i, "s" + std::to_string(i)}), 0);
  ASSERT_EQ(subclip_delete(f.ctx.get(), &f.item, 0), 0);
  ASSERT_EQ(f.item.subclips.size(), 2u);
  EXPECT_EQ(f.item.subclips[0].title, "s1");
  EXPECT_EQ(f.item.subclips[1].title, "s2");
  EXPECT_EQ(read_file(f.file("subclips.txt")), "1\t1\ts1\n2\t2\ts2\n");
}

TEST(ItemFiles, FailedSaveKeepsOldFile) {
  ItemFixture f;
  ASSERT_EQ(subclip_add(f.ctx.get(), &f.item, {1, 1, "kept"}), 0);
  ASSERT_EQ(var_set(f.ctx.get(), &f.item, "k", "kept"), 0);
  const std::string old_sub = read_file(f.file("subclips.txt"));
  const std::string old_vars = read_file(f.file("vars.txt"));
  const std::string big(200, 'n');
  // Without write permission on the directory no file can be created or renamed in it, though an
  // existing one could still be rewritten in place.
  ASSERT_EQ(chmod(f.dir.c_str(), 0555), 0);
  // Modes do not stop root: there a file size limit makes the writes fail.
  const bool root = geteuid() == 0;
  struct rlimit old_limit;
  getrlimit(RLIMIT_FSIZE, &old_limit);
  // By default SIGXFSZ kills the process when a write passes the limit. Ignored, it lets the write
  // fail with an error instead.
  auto old_sig = signal(SIGXFSZ, SIG_IGN);
  if (root) {
    struct rlimit small = old_limit;
    // The 200-letter texts pass 64 bytes, while the rows already saved are far shorter.
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  }
  int r_sub = subclip_add(f.ctx.get(), &f.item, {2, 2, big});
  int r_var = var_set(f.ctx.get(), &f.item, "k", big.c_str());
  // Limit, signal and mode are put back before the results are checked, because a failed ASSERT
  // returns at once and would leave them changed for later tests.
  if (root) setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_sig);
  chmod(f.dir.c_str(), 0755);
  EXPECT_EQ(r_sub, -2);
  EXPECT_EQ(r_var, -2);
  // Memory stays equal to the file: the call that failed changed nothing.
  ASSERT_EQ(f.item.subclips.size(), 1u);
  EXPECT_EQ(f.item.subclips.back().title, "kept");
  ASSERT_EQ(f.item.vars.size(), 1u);
  EXPECT_EQ(f.item.vars.back().val, "kept");
  EXPECT_EQ(read_file(f.file("subclips.txt")), old_sub);
  EXPECT_EQ(read_file(f.file("vars.txt")), old_vars);
  // Any other name here would be a partial file from a failed save.
  for (const auto& e : std::filesystem::directory_iterator(f.dir)) {
    std::string n = e.path().filename();
    EXPECT_TRUE(n == "subclips.txt" || n == "vars.txt") << "left behind: " << n;
  }
}
