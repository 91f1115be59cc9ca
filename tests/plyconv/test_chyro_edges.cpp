/*
 * Drives the Chyro reader through unusual playlists: combinations of flags and categories, frame
 * counts at and beyond the int range, very long metadata and several schedules in one document.
 * Playlists are written to the temporary directory and parsed, and the resulting lines, pairs or
 * dates are compared. The timecode mode is global state that the reader changes for a playlist
 * with a timescale and puts back afterwards, so the tests that check it set it first.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <random>

#include "chyro_fixture.h"
#include "tc_timecode.h"

namespace {

// There is no timescale here, so such schedules are read in the timecode mode in force when
// chyro_parse runs.
const char kAttrs[] = "startdate=\"0\" starttime=\"0\"";

class ChyroEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    hook_messages().clear();
    chyro_set_log_hook(capture_hook);
  }
  void TearDown() override { chyro_set_log_hook(nullptr); }
  TempDir dir_;
  ScopedTz tz_{"UTC0"};
};

TEST_F(ChyroEdges, Table) {
  // Mixes a comment, an empty line and both kinds of line end. None of these may log, since the
  // test ends by expecting an empty message list.
  write_file(dir_ / "both.txt", "# comment\r\nK COMMERCIAL\r\nP *\n\n");
  // Without a * entry, a category other than COMMERCIAL gets a blank type.
  write_file(dir_ / "k_only.txt", "K COMMERCIAL\n");
  struct Case {
    const char* what;
    int flags;
    const char* categories;  // file in dir_, or ""
    int dtmf_offset;         // -1: not set
    const char* separator;
    std::string attrs;
    std::string children;
    const char* line;
  };
  // At 25 frames per second tcin 100 is 4 s. By default the mark out is 200 - 1 = 199, shown as
  // 00:00:07:24. Flag 0x20 makes it 200, or 00:00:08:00. With 0x60 it is 100 + 100 - 1 = 199
  // again, so 0x40 overrides 0x20.
  const std::string timecode = "<file><timecode tcin=\"100\" tcout=\"200\" duration=\"100\"/></file>";
  // The drop-frame start is 10 * 60 * 30 - 9 * 2 = 17982 frames, hence 00:10:00:00. Events 100 to
  // 125 and 200 to 225, less tcin 100, give 0, 25, 100 and 125; the number after # tells equal
  // template names apart. A text line with no id or an empty one is keyed default and is split by
  // the separator, while line x keeps "C ; D" whole. Frame 2147483647 is 85899345 s and 22 frames,
  // hence 23860:55:45:22.
  const Case cases[] = {
      {"known category", 0, "both.txt", -1, "", kAttrs, "<category>COMMERCIAL</category>",
       "00:00:00:00\t \t\t\t\tK\t\t\t\t\t\t\t\t\t"},
      {"unknown category falls back to *", 0, "both.txt", -1, "", kAttrs, "<category>NEWS</category>",
       "00:00:00:00\t \t\t\t\tP\t\t\t\t\t\t\t\t\t"},
      {"no * slot: no type", 0, "k_only.txt", -1, "", kAttrs, "<category>NEWS</category>",
       "00:00:00:00\t \t\t\t\t \t\t\t\t\t\t\t\t\t"},
      {"category path, then the name builds on it", 4, "both.txt", -1, "", kAttrs,
       "<category>COMMERCIAL</category><file><name>c.mxf</name></file>",
       "00:00:00:00\t \t\t\t\tK\t/COMMERCIAL/c.mxf\t\t\t\t\t\t\t\t"},
      {"path then name", 0, "", -1, "", kAttrs, "<file><path>/media/</path><name>clip.mxf</name></file>",
       "00:00:00:00\t \t\t\t\t \t/media//clip.mxf\t\t\t\t\t\t\t\t"},
      {"mark out: tcout - 1", 0, "", -1, "", kAttrs, timecode,
       "00:00:00:00\t \t00:00:04:00\t00:00:07:24\t00:00:04:00\t \t\t\t\t\t\t\t\t\t"},
      {"mark out: tcout included", 0x20, "", -1, "", kAttrs, timecode,
       "00:00:00:00\t \t00:00:04:00\t00:00:08:00\t00:00:04:00\t \t\t\t\t\t\t\t\t\t"},
      {"mark out: calculated wins", 0x60, "", -1, "", kAttrs, timecode,
       "00:00:00:00\t \t00:00:04:00\t00:00:07:24\t00:00:04:00\t \t\t\t\t\t\t\t\t\t"},
      {"two templates of one name", 0, "", -1, "", kAttrs,
       timecode + "<events><event starttime=\"100\" endtime=\"125\" template=\"LOWER\"/>"
                  "<event starttime=\"200\" endtime=\"225\" template=\"LOWER\"/><event starttime=\"1\"/></events>",
       "00:00:00:00\t \t00:00:04:00\t00:00:07:24\t00:00:04:00\t \t\t\t+LOWER+LOWER\t\t\t"
       "in@LOWER#0\\t0\\nout@LOWER#0\\t25\\nin@LOWER#1\\t100\\nout@LOWER#1\\t125\t\t\t"},
      {"DTMF with the offset", 0, "", 29, "", kAttrs, "<DTMF>12</DTMF>",
       "00:00:00:00\t \t\t\t\t \t\t\t\t\t\tDTMF\\t12@29\t\t\t"},
      {"DTMF with its own offset", 0, "", 29, "", kAttrs, "<DTMF>12@5</DTMF><DTMF/>",
       "00:00:00:00\t \t\t\t\t \t\t\t\t\t\tDTMF\\t12@5\t\t\t"},
      {"drop-frame timescale before the start time", 0, "", -1, "",
       "startdate=\"0\" starttime=\"17982\" timescale=\"29.97\" startmode=\"MANUAL\"", "",
       "00:10:00:00\tM\t\t\t\t \t\t\t\t\t\t\t\t\t"},
      {"metadata children with text", 0, "", -1, "", kAttrs,
       "<metadata><genre>news</genre><empty/><rating>12</rating></metadata>",
       "00:00:00:00\t \t\t\t\t \t\t\t\t\t\tgenre\\tnews\\nrating\\t12\t\t\t"},
      {"separator absent from the text: one piece", 0, "", -1, " ; ", kAttrs,
       "<events><event starttime=\"5\" template=\"T\"><text><line>A B</line><line id=\"x\">C ; D</line></text>"
       "</event></events>",
       "00:00:00:00\t \t\t\t\t \t\t\t+T\t\t\tin@T#0\\t5\\nout@T#0\\t0\\ndefault@T#0\\tA B\\ndefault_0@T#0\\tA B\\n"
       "x@T#0\\tC ; D\t\t\t"},
      // Frame counts at the ends of the int range: the sums are shown
      // clamped (a negative count has no timecode text).
      {"calculated mark out past the int range", 0x40, "", -1, "", kAttrs,
       "<file><timecode tcin=\"2147483647\" duration=\"1\"/></file>",
       "00:00:00:00\t \t23860:55:45:22\t23860:55:45:22\t00:00:00:01\t \t\t\t\t\t\t\t\t\t"},
      {"mark out of a tcout below the int range", 0, "", -1, "", kAttrs,
       "<file><timecode tcin=\"-99999999999\" tcout=\"-99999999999\" duration=\"-99999999999\"/></file>",
       "00:00:00:00\t \t\t\t\t \t\t\t\t\t\t\t\t\t"},
      {"trailing empty pieces dropped", 0, "", -1, ";", kAttrs,
       "<events><event template=\"T\"><text><line id=\"\">A;B;;</line></text></event></events>",
       "00:00:00:00\t \t\t\t\t \t\t\t+T\t\t\tin@T#0\\t0\\nout@T#0\\t0\\ndefault@T#0\\tA;B;;\\ndefault_0@T#0\\tA\\n"
       "default_1@T#0\\tB\t\t\t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting from a mode other than PAL shows whether the reader restores what it found: after a
    // playlist with a timescale the mode must be 50 again.
    tc_setmode(TC_MODE_50);
    std::string path = dir_ / "pl.xml";
    write_file(path, chyro_playlist(chyro_schedule(c.attrs, c.children)));
    std::string cats = *c.categories ? dir_ / c.categories : "";
    ChyroRun run = chyro_run(path, c.flags, [&](chyro* ctx) {
      chyro_set_param(ctx, CHYRO_PARAM_CATEGORY2TYPE, cats.c_str());
      if (c.dtmf_offset >= 0) chyro_set_param(ctx, CHYRO_PARAM_DTMF_OFFSET, &c.dtmf_offset);
      chyro_set_param(ctx, CHYRO_PARAM_NEWFIELD_SEP, c.separator);
      // Setup runs just before chyro_parse, so a case without a timescale is read in PAL mode and
      // must leave PAL in force.
      if (std::string(c.attrs).find("timescale") == std::string::npos) tc_setmode(TC_MODE_PAL);
    });
    EXPECT_EQ(run.result, 0);
    ASSERT_EQ(run.out.lines.size(), 1u);
    EXPECT_EQ(run.out.lines[0], c.line);
    // The playlist's timescale lasts for its parse only.
    EXPECT_EQ(tc_getmode(), std::string(c.attrs).find("timescale") == std::string::npos ? TC_MODE_PAL : TC_MODE_50);
  }
  // One check covers the whole table, since the list is not cleared between cases.
  EXPECT_TRUE(hook_messages().empty());
}

// Twenty thousand metadata children (338 KB): every pair, in order. Each
// pair copied the whole list before it, which took minutes.
TEST_F(ChyroEdges, ManyMetadataChildren) {
  constexpr int kCount = 20000;
  std::string children = "<metadata>";
  for (int i = 0; i < kCount; ++i) children += "<k" + std::to_string(i) + ">v" + std::to_string(i) + "</k" +
                                               std::to_string(i) + ">";
  children += "</metadata>";
  std::string path = dir_ / "pl.xml";
  // The id adds the pair chyro_event_id in front of the metadata, hence kCount + 1 pairs and the
  // shift by 1 in the loop below.
  write_file(path, chyro_playlist(chyro_schedule(std::string(kAttrs) + " id=\"7\"", children)));
  std::vector<vantrelbox_event_pair> pairs;
  chyro* ctx = nullptr;
  ASSERT_EQ(chyro_init(&ctx, 0), 0);
  EXPECT_EQ(chyro_parse(ctx, path.c_str(), &pairs,
                        [](vantrelbox_event* ev, void* user) {
                          auto* out = static_cast<std::vector<vantrelbox_event_pair>*>(user);
                          // Copies the pairs so that they can be checked after the context is
                          // destroyed.
                          out->assign(ev->pairs.begin(), ev->pairs.end());
                        },
                        nullptr),
            0);
  chyro_destroy(&ctx);
  ASSERT_EQ(pairs.size(), static_cast<size_t>(kCount + 1));
  EXPECT_EQ(pairs[0].key, "chyro_event_id");
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(pairs[static_cast<size_t>(i) + 1].key, "k" + std::to_string(i));
    ASSERT_EQ(pairs[static_cast<size_t>(i) + 1].value, "v" + std::to_string(i));
  }
}

// Frame counts from the ends of the int range and beyond, in every mark
// out mode and in the graphics events: each schedule still gives its event
// (the sanitizer build aborts on any sum that wraps).
TEST_F(ChyroEdges, HostileFrameCounts) {
  // The fixed seed gives the same generator sequence on every run, so a failure can be repeated.
  std::mt19937 rng(47);
  const char* const edges[] = {"2147483647", "-2147483648", "99999999999", "-99999999999", "0", "1", "-1", ""};
  auto number = [&] {
    // About three values in four come from the edge list, which includes an empty attribute. The
    // rest are 32-bit values cast to int, so that the upper half turns negative.
    return rng() % 4 ? std::string(edges[rng() % std::size(edges)]) : std::to_string(static_cast<int>(rng()));
  };
  // The mark out is tcout - 1, tcout itself, or calculated from tcin and duration; the last entry
  // sets both bits.
  const int flags[] = {0, 0x20, 0x40, 0x60};
  std::string path = dir_ / "pl.xml";
  for (int i = 0; i < 200; ++i) {
    std::string children = "<file><timecode tcin=\"" + number() + "\" tcout=\"" + number() + "\" duration=\"" +
                           number() + "\"/></file><events><event starttime=\"" + number() + "\" endtime=\"" +
                           number() + "\" template=\"T\"/></events>";
    write_file(path, chyro_playlist(chyro_schedule("startdate=\"0\" starttime=\"" + number() + "\"", children)));
    ChyroRun run = chyro_run(path, flags[rng() % std::size(flags)], [](chyro*) {});
    ASSERT_EQ(run.result, 0) << children;
    ASSERT_EQ(run.out.lines.size(), 1u) << children;
  }
}

TEST_F(ChyroEdges, CategoryFileErrors) {
  write_file(dir_ / "bad.txt", "K\nP *\n");
  chyro* ctx = nullptr;
  ASSERT_EQ(chyro_init(&ctx, 0), 0);
  std::string missing = dir_ / "missing.txt";
  // The result is 0 even for a missing file or a bad line; the failure shows in the log instead.
  EXPECT_EQ(chyro_set_param(ctx, CHYRO_PARAM_CATEGORY2TYPE, missing.c_str()), 0);
  EXPECT_TRUE(logged("chyro_set_param:"));
  EXPECT_TRUE(logged("failed to load category2type file [" + missing + "]"));
  std::string bad = dir_ / "bad.txt";
  EXPECT_EQ(chyro_set_param(ctx, CHYRO_PARAM_CATEGORY2TYPE, bad.c_str()), 0);
  EXPECT_TRUE(logged("failed to parse line [K]"));
  EXPECT_EQ(chyro_set_param(ctx, 7, "x"), 0);
  EXPECT_EQ(chyro_set_param(ctx, CHYRO_PARAM_APPEND_PATH, nullptr), 0);
  EXPECT_EQ(chyro_destroy(&ctx), 0);
  EXPECT_EQ(ctx, nullptr);
}

TEST_F(ChyroEdges, OnlyTheFirstScheduleSetsDateAndTimescale) {
  tc_setmode(TC_MODE_PAL);
  std::string path = dir_ / "pl.xml";
  // Both schedules start at frame 50, which is 1 s at the first timescale. If the second one's 25
  // took effect, its line would start with 00:00:02:00. The note element between them gives no
  // event.
  write_file(path, chyro_playlist(chyro_schedule("startdate=\"100\" starttime=\"50\" timescale=\"50\"", "") +
                                  "<note/>" +
                                  chyro_schedule("startdate=\"200\" starttime=\"50\" timescale=\"25\"", "")));
  ChyroRun run = chyro_run(path, 0, [](chyro*) {});
  ASSERT_EQ(run.out.dates.size(), 1u);
  EXPECT_EQ(run.out.dates[0], 100);
  ASSERT_EQ(run.out.lines.size(), 2u);
  EXPECT_EQ(run.out.lines[0].substr(0, 11), "00:00:01:00");
  EXPECT_EQ(run.out.lines[1].substr(0, 11), "00:00:01:00");
  EXPECT_EQ(tc_getmode(), TC_MODE_PAL);
}

}  // namespace
