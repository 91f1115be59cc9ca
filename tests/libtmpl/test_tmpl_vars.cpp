// Placeholder scan and variable listing of templates with include lists.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "libtmpl_support.h"
#include "tmpl_vars.h"
#include "xr.h"

namespace {

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(TmplPlaceholders, ScanTable) {
  struct Case {
    const char* line;
    std::vector<std::string> want;
  } cases[] = {
      {"<A/><B/>", {"A", "B"}},
      {"<A>", {}},
      {"<a>x</a><B/>", {"a>x</a><B"}},
      {"text <TITLE/> more <SUB/> end", {"TITLE", "SUB"}},
      {"<property name=\"x\"/>", {"property name=\"x\""}},
      {"no tags", {}},
      {"<A/ >", {}},
      {"/><A/>", {"A"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    EXPECT_EQ(tmpl_scan_placeholders(c.line, &names), static_cast<int>(c.want.size())) << c.line;
    EXPECT_EQ(names, c.want) << c.line;
  }
}

class TmplVars : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp / "tmpls";
    put(root + "/vars/00", "<TITLE/><SUB/>");
    put(root + "/vars/@inc", "shared/lower3.xml");
    put(root + "/vars/shared/lower3.xml", "<NAME/>");
  }
  std::vector<std::string> vars(const std::string& tmpl, int* count = nullptr) {
    std::vector<std::string> names;
    int r = tmpl_list_vars(root, tmpl, &names);
    if (count) *count = r;
    EXPECT_EQ(r, static_cast<int>(names.size()));
    return names;
  }
  TempDir tmp;
  std::string root;
};

TEST_F(TmplVars, IncludeListsCountAndDuplicatesStay) {
  int n = 0;
  EXPECT_EQ(sorted(vars("vars", &n)), (std::vector<std::string>{"NAME", "NAME", "SUB", "TITLE"}));
  EXPECT_EQ(n, 4);
  // An include list read on its own resolves against its own directory.
  EXPECT_EQ(vars("vars/@inc"), (std::vector<std::string>{"NAME"}));
  // CRLF lines and blank lines in a list.
  put(root + "/crlf/@list", "\r\n../00\r\n/etc/passwd\r\nx.xml\r\n\r\n");
  put(root + "/crlf/x.xml", "<X/>\n<Y/><Z/>\n");
  EXPECT_EQ(sorted(vars("crlf")), (std::vector<std::string>{"X", "X", "Y", "Y", "Z", "Z"}));
}

TEST_F(TmplVars, RefusedOrMissingNamesGiveNothing) {
  for (const char* name : {"none", "../..", "..", "/etc", "", "vars/../vars"}) {
    int n = -1;
    EXPECT_TRUE(vars(name, &n).empty()) << name;
    EXPECT_EQ(n, 0) << name;
  }
}

TEST_F(TmplVars, IncludesNeverLeaveTheStore) {
  put(tmp / "outside/secret.xml", "<SECRET/>");
  put(root + "/esc/@list", "../../outside/secret.xml\nlink.xml\nlinkdir\n");
  ASSERT_EQ(symlink((tmp / "outside/secret.xml").c_str(), (root + "/esc/link.xml").c_str()), 0);
  ASSERT_EQ(symlink((tmp / "outside").c_str(), (root + "/esc/linkdir").c_str()), 0);
  ASSERT_EQ(symlink("../vars/shared/lower3.xml", (root + "/esc/inside.xml").c_str()), 0);
  // Only the link that stays inside the store is read (once by the walk).
  EXPECT_EQ(vars("esc"), (std::vector<std::string>{"NAME"}));
}

TEST_F(TmplVars, CyclesDepthAndSpecialFilesEnd) {
  put(root + "/self/@loop", "@loop\n@other\n");
  put(root + "/self/@other", "@loop\n");
  put(root + "/self/00", "<A/>");
  EXPECT_EQ(vars("self"), (std::vector<std::string>{"A"}));

  // A chain of lists deeper than the limit is cut, not followed forever.
  for (int i = 0; i < 30; i++) {
    std::string n = std::to_string(i);
    put(root + "/deep/@l" + n, "@l" + std::to_string(i + 1) + "\nx" + n + "\n");
    put(root + "/deep/x" + n, "<L" + n + "/>");
  }
  std::vector<std::string> deep = vars("deep/@l0");
  EXPECT_LE(deep.size(), static_cast<size_t>(TMPL_VARS_DEPTH_MAX) + 1);
  EXPECT_GE(deep.size(), 10u);
  EXPECT_EQ(deep.back(), "L0");  // the deepest list is read first

  // A FIFO would block the reader: only regular files are read.
  utils_mkdir_p(root + "/fifo", 0777);
  ASSERT_EQ(mkfifo((root + "/fifo/pipe").c_str(), 0666), 0);
  put(root + "/fifo/@list", "pipe\n");
  put(root + "/fifo/00", "<F/>");
  EXPECT_EQ(vars("fifo"), (std::vector<std::string>{"F"}));

  // A directory linking back to its parent ends as well.
  put(root + "/tree/sub/00", "<T/>");
  ASSERT_EQ(symlink("..", (root + "/tree/sub/loop").c_str()), 0);
  EXPECT_EQ(vars("tree"), (std::vector<std::string>{"T"}));
}

TEST(TmplVarRows, InvalidUtf8NamesAreLeftOutOfTheReply) {
  XrEnv env;
  XrValue arr(xmlrpc_array_new(env.get()));
  tmpl_append_name_rows(env.get(), arr.get(), {"GOOD", std::string("BAD\xff"), "\xc3\xa9t\xc3\xa9"});
  ASSERT_FALSE(env.failed());
  ASSERT_EQ(xmlrpc_array_size(env.get(), arr.get()), 2);
  xmlrpc_value* row = nullptr;
  xmlrpc_array_read_item(env.get(), arr.get(), 1, &row);
  XrValue held(row);
  XrStr s;
  xmlrpc_decompose_value(env.get(), row, "(s)", s.out());
  EXPECT_EQ(s.str(), "\xc3\xa9t\xc3\xa9");
}

}  // namespace
