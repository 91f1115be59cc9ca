// Read-cache hints of a built template reach the preloaded monitor: only
// comment lines carrying all three fields, as (path, id, cache).
#include <gtest/gtest.h>

#include "lib_stub_monitor.h"
#include "proxy_hint.h"
#include "test_support.h"

namespace {

TEST(ClipProxyMonitor, TemplateHintsReachTheMonitor) {
  TempDir dir;
  std::string doc = dir.path() + "/doc.mlt";
  write_file(doc,
             "<?xml version=\"1.0\"?>\n"
             "<!-- cache_shm_id=\"12\" value=\"/media/a.mxf\" cache=\"/cache/a\" -->\n"
             "<!-- cache_shm_id=\"13\" value=\"/media/b.mxf\" -->\n"
             "<!-- value=\"/media/c.mxf\" cache_shm_id=\"14\" cache=\"/cache/c\" -->\n"
             "<mlt><!-- cache_shm_id=\"15\" value=\"/media/d.mxf\" cache=\"/cache/d\" --></mlt>\n"
             "<!-- cache_shm_id=\"16\" value=\"/media/e f.mxf\" cache=\"\" -->\n" +
                 std::string(10000, ' ') + "\n"
             "<!-- cache_shm_id=\"17\" value=\"/media/g.mxf\" cache=\"/cache/g\"\n");
  lib_stub_monitor_clear();
  core_proxy_hint_from_template(doc.c_str());
  // Only ids 12 and 16 pass, in document order; an empty cache still counts as a field. Id 13 has
  // no cache, 14 puts value before the id, 15 follows an element on its line, and 17 is never
  // closed. The line of 10000 spaces puts a very long line in the reader's way.
  std::vector<monitor_hint> want = {{"/media/a.mxf", 12, "/cache/a"}, {"/media/e f.mxf", 16, ""}};
  EXPECT_EQ(want, lib_stub_monitor_hints());

  lib_stub_monitor_clear();
  core_proxy_hint("/media/x.mxf", 3, nullptr);
  // A null cache arrives as an empty string.
  EXPECT_EQ((std::vector<monitor_hint>{{"/media/x.mxf", 3, ""}}), lib_stub_monitor_hints());

  lib_stub_monitor_clear();
  // A template that can't be opened must leave the monitor without hints.
  core_proxy_hint_from_template((dir.path() + "/missing.mlt").c_str());
  EXPECT_TRUE(lib_stub_monitor_hints().empty());
}

}  // namespace
