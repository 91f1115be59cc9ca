// Keyword and duration searches, and the method table's rows.
#include <gtest/gtest.h>

#include <set>

#include "lib_item_methods.h"
#include "libitems_fixture.h"
#include "vantrel_lib.h"

namespace {

// Searches the shared library by keyword and by duration, then checks the method table's names and
// its handling of misfit requests. A search answers one item for each call: the result is its
// index, which serves as the start of the next call, and the name goes into the caller's buffer.
struct search_case {
  int start_idx;
  const char* start_item;
  const char* keyword;
  int result;
  const char* item;
};

TEST(LibSearchMethods, KeywordPages) {
  // The search begins after the start: from 0, "clip" finds 1, and from 1 nothing is left, so -2.
  // A known start item outranks the index: -7 with "/clip.mxf" goes on after that item and gives
  // 1.
  const search_case cases[] = {
      {-1, "", "CLIP", 0, "/clip.mxf"},  {0, "", "clip", 1, "/Clip2.MXF"},
      {1, "", "clip", -2, ""},           {-7, "/clip.mxf", "clip", 1, "/Clip2.MXF"},
      {-1, "/vanished.mxf", "x.mov", 4, "/sub/deeper/x.mov"},  // an unknown start restarts at -1
  };
  for (const search_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start_idx) + " " + c.start_item + " " + c.keyword);
    // Filled beforehand, so a search without a match has to empty the buffer itself.
    char item[4096] = "stale";
    EXPECT_EQ(vantrel_lib_search_item(libitems().url.c_str(), c.start_idx, c.start_item, c.keyword, item), c.result);
    EXPECT_STREQ(item, c.item);
  }
  XrEnv env;
  // With no start item to replace it, an index below -1 is refused with -14.
  XrValue below = lib_call(env, "VantrelLib.LibSearchItem", "(iss)", -2, "", "x");
  EXPECT_EQ(result_of(below.get()), -14);
  EXPECT_EQ(string_member(below.get(), "item"), "");
}

TEST(LibSearchMethods, DurationPages) {
  struct dur_case {
    double a, b;
    int result;
    const char* item;
  };
  // Indexes do not carry over from keyword searches: 4 is /news/hd.mov here and /sub/deeper/x.mov
  // there.
  const dur_case cases[] = {
      {1.4, 1.6, 0, "/news/tone.wav"},
      {2.5, 3.5, 4, "/news/hd.mov"},
      {10, 20, -2, ""},
  };
  for (const dur_case& c : cases) {
    char item[4096] = "stale";
    EXPECT_EQ(vantrel_lib_search_item_dur_range(libitems().url.c_str(), -1, "", c.a, c.b, item), c.result);
    EXPECT_STREQ(item, c.item);
  }
}

TEST(LibItemMethodTable, EveryRowFaultsOnAWrongRequest) {
  std::vector<rpc_method> rows = lib_item_methods();
  std::set<std::string> names;
  for (const rpc_method& m : rows) names.insert(m.name);
  // The set drops repeated names, so a duplicate row makes the two sizes differ.
  EXPECT_EQ(names.size(), rows.size());
  EXPECT_EQ(rows.front().fn, ctl_method_LibThumbItem);
  EXPECT_TRUE(names.count("VantrelLib.LibListOverlays"));

  // A request of the wrong shape is a fault (never a crash), except for the
  // one method that takes no parameters.
  XrEnv build;
  XrValue wrong(xmlrpc_build_value(build.get(), "(d)", 1.5));
  for (const rpc_method& m : rows) {
    XrEnv e;
    XrValue reply(m.fn(e.get(), wrong.get(), libitems().ctx, nullptr));
    if (std::string(m.name) == "VantrelLib.LibListOverlays") {
      EXPECT_FALSE(e.failed());
    } else {
      EXPECT_TRUE(e.failed()) << m.name;
      EXPECT_FALSE(reply) << m.name;
    }
  }
}

}  // namespace
