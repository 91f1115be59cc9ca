// Subclips, variables and cue counters of an item, through the methods and
// onto the item's files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "libitems_fixture.h"
#include "meta_store.h"
#include "vantrel_lib.h"

namespace {

// The item brings its own leading slash, so "/clip.mxf" and "vars.txt" give
// root/meta/clip.mxf/vars.txt: each item has a directory of its own.
std::string meta_file(const char* item, const char* name) {
  return libitems().root + "/meta" + item + "/" + name;
}

// Follows one subclip through add, list, replace and delete, comparing the item's file along the
// way. It ends with an empty list, so the shared clip carries no subclips into other tests.
TEST(LibItemFilesMethods, Subclips) {
  const char* url = libitems().url.c_str();
  EXPECT_EQ(vantrel_lib_register_subclip(url, "/clip.mxf", 100, 250, "Intro"), 0);
  EXPECT_EQ(file_text(meta_file("/clip.mxf", "subclips.txt")), "100\t250\tIntro\n");
  vantrel_subclip** list = nullptr;
  // The return value is the number of entries, not a plain 0 for success. The caller owns the list
  // and frees it below.
  ASSERT_EQ(vantrel_lib_list_subclips(url, "/clip.mxf", 0, &list), 1);
  EXPECT_EQ(list[0]->mark_in, 100);
  EXPECT_EQ(list[0]->duration, 250);
  EXPECT_STREQ(list[0]->title, "Intro");
  vantrel_strv_free(&list);

  {
    // The item record's subclip count follows the list.
    std::lock_guard<std::recursive_mutex> g(libitems().ctx->lib_lock);
    // Looked up under the library lock because the server thread works on the same records. The
    // block closes before the next call, so the lock is not held while that thread answers.
    int i = meta_item_lookup(libitems().ctx, "/clip.mxf");
    ASSERT_GE(i, 0);
    EXPECT_EQ(libitems().ctx->registered[static_cast<size_t>(i)]->subclips.size(), 1u);
  }
  XrEnv env;
  // The fifth parameter picks an entry to overwrite. Index 5 lies outside a list of one, so the
  // reply is -22, as it is for deleting index 3.
  XrValue upd = lib_call(env, "VantrelLib.LibRegisterSubclip", "(siisi)", "/clip.mxf", 1, 2, "x", 5);
  EXPECT_EQ(result_of(upd.get()), -22);
  EXPECT_EQ(vantrel_lib_delete_subclip(url, "/clip.mxf", 3), -22);
  // Index 0 exists, so its line is replaced and the file still has one entry.
  XrValue upd0 = lib_call(env, "VantrelLib.LibRegisterSubclip", "(siisi)", "/clip.mxf", 7, 8, "Outro", 0);
  EXPECT_EQ(result_of(upd0.get()), 0);
  EXPECT_EQ(file_text(meta_file("/clip.mxf", "subclips.txt")), "7\t8\tOutro\n");
  EXPECT_EQ(vantrel_lib_delete_subclip(url, "/clip.mxf", 0), 0);
  EXPECT_EQ(file_text(meta_file("/clip.mxf", "subclips.txt")), "");

  XrValue nope = lib_call(env, "VantrelLib.LibListSubclips", "(s)", "/nope.mxf");
  EXPECT_EQ(result_of(nope.get()), -2);
  EXPECT_EQ(string_member(nope.get(), "description"), "item not found");
  // This would resolve to an existing clip, yet a path with ".." is refused with -13 rather than
  // looked up or reported as missing.
  XrValue up = lib_call(env, "VantrelLib.LibListSubclips", "(s)", "/x/../clip.mxf");
  EXPECT_EQ(result_of(up.get()), -13);
  // Refusals arrive in the reply's result member, so the calls above leave env without a fault.
  ASSERT_FALSE(env.failed()) << env.text();
}

TEST(LibItemFilesMethods, Variables) {
  XrEnv env;
  EXPECT_EQ(result_of(lib_call(env, "VantrelLib.LibRegisterVar", "(sss)", "/clip.mxf", "x", "y").get()), 0);
  EXPECT_EQ(file_text(meta_file("/clip.mxf", "vars.txt")), "x\ty\n");

  XrValue byname = lib_call(env, "VantrelLib.LibVarItem", "(ss)", "/clip.mxf", "x");
  EXPECT_EQ(result_of(byname.get()), 0);
  xmlrpc_value* item = nullptr;
  // xmlrpc_struct_find_value hands back a new reference; hold takes it over so that it is
  // released.
  xmlrpc_struct_find_value(env.get(), byname.get(), "item", &item);
  XrValue hold(item);
  EXPECT_EQ(string_member(item, "key"), "x");
  EXPECT_EQ(string_member(item, "val"), "y");
  // The type of the second parameter selects the lookup: an integer is a position, a string is a
  // key.
  XrValue byidx = lib_call(env, "VantrelLib.LibVarItem", "(si)", "/clip.mxf", 0);
  EXPECT_EQ(result_of(byidx.get()), 0);

  // A missed lookup answers -2 with a description, while a missed delete answers -22 with none,
  // whether addressed by index or by key.
  struct miss_case {
    const char* method;
    const char* format;
    bool by_index;
    int result;
    const char* description;
  };
  const miss_case misses[] = {
      {"VantrelLib.LibVarItem", "(si)", true, -2, "item not found"},
      {"VantrelLib.LibVarItem", "(ss)", false, -2, "item not found"},
      {"VantrelLib.LibDeleteVar", "(ss)", false, -22, ""},
      {"VantrelLib.LibDeleteVar", "(si)", true, -22, ""},
  };
  for (const miss_case& m : misses) {
    SCOPED_TRACE(std::string(m.method) + m.format);
    // Two separate calls, because a variadic argument must have the type its format names: an int
    // for "i", a string for "s".
    XrValue r = m.by_index ? lib_call(env, m.method, m.format, "/clip.mxf", 99)
                           : lib_call(env, m.method, m.format, "/clip.mxf", "nokey");
    EXPECT_EQ(result_of(r.get()), m.result);
    EXPECT_EQ(string_member(r.get(), "description"), m.description);
  }

  XrValue list = lib_call(env, "VantrelLib.LibListVars", "(s)", "/clip.mxf");
  EXPECT_EQ(result_of(list.get()), 0);
  EXPECT_EQ(result_of(lib_call(env, "VantrelLib.LibDeleteVar", "(ss)", "/clip.mxf", "x").get()), 0);
  EXPECT_EQ(file_text(meta_file("/clip.mxf", "vars.txt")), "");
  XrValue gone = lib_call(env, "VantrelLib.LibRegisterVar", "(sss)", "/nope.mxf", "x", "y");
  EXPECT_EQ(result_of(gone.get()), -2);
  EXPECT_EQ(string_member(gone.get(), "description"), "item not found");
  ASSERT_FALSE(env.failed()) << env.text();
}

// Uses /Clip2.MXF because the counters are stored as variables of the item; on /clip.mxf they
// would upset the exact vars.txt comparisons of the test before.
TEST(LibItemFilesMethods, CueCounting) {
  const char* url = libitems().url.c_str();
  int64_t cnt = 0, date = 0;
  EXPECT_EQ(vantrel_lib_register_cue(url, "/Clip2.MXF", 0, &cnt, &date), 0);
  EXPECT_EQ(cnt, 1);
  EXPECT_EQ(vantrel_lib_register_cue(url, "/Clip2.MXF", 0, &cnt, &date), 0);
  EXPECT_EQ(cnt, 2);
  // Allows two seconds between the server's stamp and this reading of the clock.
  EXPECT_LE(std::llabs(date - static_cast<int64_t>(time(nullptr))), 2);
  int64_t cnt2 = 0, date2 = 0;
  // With 1 as the third argument the counters are read without counting: the count stays 2 and the
  // date is unchanged.
  EXPECT_EQ(vantrel_lib_register_cue(url, "/Clip2.MXF", 1, &cnt2, &date2), 0);
  EXPECT_EQ(cnt2, 2);
  EXPECT_EQ(date2, date);
  std::string vars = file_text(meta_file("/Clip2.MXF", "vars.txt"));
  EXPECT_NE(vars.find("_CUE_CNT\t2\n"), std::string::npos) << vars;
  EXPECT_NE(vars.find("_CUE_DATE\t" + std::to_string(date) + "\n"), std::string::npos) << vars;

  // The one-parameter form counts too.
  XrEnv env;
  XrValue one = lib_call(env, "VantrelLib.LibRegisterCue", "(s)", "/Clip2.MXF");
  ASSERT_FALSE(env.failed()) << env.text();
  // Two counting calls came before, and the read in between added nothing, so this one makes
  // three.
  EXPECT_EQ(i8_member(one.get(), "cue_cnt"), 3);
  // The not-found reply carries no counters, so none are asked for.
  EXPECT_EQ(vantrel_lib_register_cue(url, "/nope.mxf", 0, nullptr, nullptr), -2);
}

}  // namespace
