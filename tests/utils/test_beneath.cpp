// Paths resolved beneath a root: links out are refused, links that stay
// inside are followed (refused too by the walk of kernels without openat2).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "beneath.h"
#include "test_support.h"

namespace {

// Runs each test with both resolvers: the parameter true forces the component walk, false leaves
// that switch off. SetUp builds a root next to a directory "out" in the same temp directory, with
// links leading from one to the other and links that stay inside, so an escape would reach real
// files.
class Beneath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    beneath_force_walk(GetParam());
    root = tmp / "root";
    utils_mkdir_p(root + "/a/b", 0777);
    utils_mkdir_p(tmp / "out/d", 0777);
    write_file(root + "/a/b/f.txt", "inside");
    write_file(tmp / "out/secret", "outside");
    // The links cover the ways a target can be written: absolute, relative with "..", and relative
    // without leaving. A relative target counts from the link's own directory, so a/in_file leads
    // to a/b/f.txt.
    symlink((tmp / "out").c_str(), (root + "/out_abs").c_str());
    symlink("../out", (root + "/out_rel").c_str());
    symlink("a/b", (root + "/in_dir").c_str());
    symlink("b/f.txt", (root + "/a/in_file").c_str());
    symlink("/etc/passwd", (root + "/a/abs_file").c_str());
  }
  // The switch outlives the fixture, so it is put back for the tests that run afterwards.
  void TearDown() override { beneath_force_walk(false); }
  bool walk() const { return GetParam(); }

  TempDir tmp;
  std::string root;
};

TEST_P(Beneath, OpenRefusesEveryWayOut) {
  struct Case {
    const char* rel;
    int flags;
    int want;  // 0: opens
    // Differs from want only for links that stay inside the root, such as in_dir/f.txt, because
    // the walk refuses them as well.
    int want_walk;
  };
  // A leading slash counts from the root, not from the file system's, and an empty name opens the
  // root itself. A missing file gives -ENOENT, so callers can tell it from an escape.
  const Case cases[] = {
      {"a/b/f.txt", O_RDONLY, 0, 0},
      {"/a/b/f.txt", O_RDONLY, 0, 0},
      {"", O_RDONLY | O_DIRECTORY, 0, 0},
      {"in_dir/f.txt", O_RDONLY, 0, BENEATH_OUTSIDE},
      {"a/in_file", O_RDONLY, 0, BENEATH_OUTSIDE},
      {"out_abs/secret", O_RDONLY, BENEATH_OUTSIDE, BENEATH_OUTSIDE},
      {"out_rel/secret", O_RDONLY, BENEATH_OUTSIDE, BENEATH_OUTSIDE},
      {"out_abs", O_RDONLY | O_DIRECTORY, BENEATH_OUTSIDE, BENEATH_OUTSIDE},
      {"out_rel/new", O_WRONLY | O_CREAT, BENEATH_OUTSIDE, BENEATH_OUTSIDE},
      {"a/abs_file", O_RDONLY, BENEATH_OUTSIDE, BENEATH_OUTSIDE},
      {"../out/secret", O_RDONLY, BENEATH_OUTSIDE, BENEATH_OUTSIDE},
      {"a/missing", O_RDONLY, -ENOENT, -ENOENT},
  };
  for (const Case& c : cases) {
    int fd = beneath_open(root, c.rel, c.flags, 0644);
    int want = walk() ? c.want_walk : c.want;
    if (want == 0) {
      EXPECT_GE(fd, 0) << c.rel;
      // None of the flags above contain O_CLOEXEC, so this holds only if beneath_open adds it.
      EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << c.rel;
    } else {
      EXPECT_EQ(fd, want) << c.rel;
    }
    if (fd >= 0) close(fd);
  }
  // An error code alone would not show that nothing happened, so the outside directory is checked
  // too: the O_CREAT case made no file and the secret is unchanged.
  EXPECT_FALSE(std::ifstream(tmp / "out/new").good());
  EXPECT_EQ(read_file(tmp / "out/secret"), "outside");
}

TEST_P(Beneath, EntryAndMkdirsStayInside) {
  BeneathEntry e;
  // The trailing slash is dropped, and the entry is split into an open parent directory and a last
  // name, which fstatat then uses together.
  ASSERT_EQ(beneath_entry(root, "a/b/f.txt/", &e), 0);
  EXPECT_EQ(e.name, "f.txt");
  struct stat st;
  EXPECT_EQ(fstatat(e.dir.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
  BeneathEntry link;
  ASSERT_EQ(beneath_entry(root, "out_abs", &link), 0);  // the link itself, never its target
  EXPECT_EQ(link.name, "out_abs");
  EXPECT_EQ(beneath_entry(root, "out_abs/d", &e), BENEATH_OUTSIDE);
  // The root has no last component to name, hence -EINVAL and not BENEATH_OUTSIDE.
  EXPECT_EQ(beneath_entry(root, "/", &e), -EINVAL);

  EXPECT_EQ(beneath_mkdirs(root, "n1/n2/n3", 0777), 0);
  EXPECT_TRUE(std::filesystem::is_directory(root + "/n1/n2/n3"));
  // Directories that already exist count as success, so the call can be repeated.
  EXPECT_EQ(beneath_mkdirs(root, "n1/n2", 0777), 0);
  EXPECT_EQ(beneath_mkdirs(root, "out_rel/made", 0777), BENEATH_OUTSIDE);
  // Here the link is the last component: it leads to an existing directory, yet that must not pass
  // as already made.
  EXPECT_EQ(beneath_mkdirs(root, "out_abs", 0777), BENEATH_OUTSIDE);
  EXPECT_FALSE(std::filesystem::exists(tmp / "out/made"));
  EXPECT_EQ(beneath_mkdirs(root, "in_dir/made", 0777), walk() ? BENEATH_OUTSIDE : 0);

  std::string bytes;
  EXPECT_EQ(beneath_read_file(root, "a/b/f.txt", &bytes), 0);
  EXPECT_EQ(bytes, "inside");
  EXPECT_EQ(beneath_read_file(root, "out_abs/secret", &bytes), BENEATH_OUTSIDE);
  EXPECT_EQ(beneath_read_file(root, "a", &bytes), -EISDIR);
}

// For a name about to be created, the part that exists decides. In a/new/deeper/new.mxf only "a"
// exists and lies inside, so the result is 0; out_rel/d/new/deeper.mxf is refused because out_rel
// leaves the root.
TEST_P(Beneath, ExistingPartOfANewNameStaysInside) {
  // Both links have targets that do not exist, so the place they point to has to decide:
  // "../out/none" would be created outside, "missing" directly in the root.
  symlink("../out/none", (root + "/dangle_out").c_str());
  symlink("missing", (root + "/dangle_in").c_str());
  struct Case {
    const char* rel;
    int want;
    int want_walk;
  };
  // A result of 0 speaks of the place only, not of whether the name can be created:
  // a/b/f.txt/new.mxf passes although f.txt is a regular file.
  const Case cases[] = {
      {"", 0, 0},
      {"a/b/f.txt", 0, 0},
      {"a/b/new.mxf", 0, 0},
      {"a/new/deeper/new.mxf", 0, 0},
      {"a/b/f.txt/new.mxf", 0, 0},
      {"in_dir/new.mxf", 0, BENEATH_OUTSIDE},
      {"a/in_file", 0, BENEATH_OUTSIDE},
      {"dangle_in", 0, BENEATH_OUTSIDE},
      {"out_abs/new.mxf", BENEATH_OUTSIDE, BENEATH_OUTSIDE},
      {"out_abs/secret", BENEATH_OUTSIDE, BENEATH_OUTSIDE},
      {"out_rel/d/new/deeper.mxf", BENEATH_OUTSIDE, BENEATH_OUTSIDE},
      {"a/abs_file", BENEATH_OUTSIDE, BENEATH_OUTSIDE},
      {"dangle_out", BENEATH_OUTSIDE, BENEATH_OUTSIDE},
  };
  for (const Case& c : cases) EXPECT_EQ(beneath_existing(root, c.rel), walk() ? c.want_walk : c.want) << c.rel;
  // Missing parts are accepted below the root, but a missing root itself is an error.
  EXPECT_EQ(beneath_existing(tmp / "no_root", "a"), -ENOENT);
}

// The suffix makes a failing test's name tell which resolver was in use.
INSTANTIATE_TEST_SUITE_P(Resolvers, Beneath, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

// The entries with a backslash or an ampersand contain ".." only once that character is dropped:
// "a/.&./b" turns into "a/../b". A component is refused only when it is exactly "." or "..", so
// "..." and "..a" pass, as do empty components in "/a//b".
TEST(BeneathNames, DotComponentsAreRefusedAfterCleaning) {
  for (const char* bad : {"..", "../x", "a/../b", "a/..", "./a", "a/.", ".\\.", "a/.&./b"}) {
    EXPECT_EQ(beneath_name_check(bad), BENEATH_OUTSIDE) << bad;
  }
  for (const char* good : {"", "/", "a", "a/b.mxf", "...", "..a", "a..", "/a//b"}) {
    EXPECT_EQ(beneath_name_check(good), 0) << good;
  }
}

}  // namespace
