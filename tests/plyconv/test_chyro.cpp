/*
 * Compares the Chyro reader's output lines, dates and log messages with exact expected text. The
 * tests write playlists to the fixture's temporary directory and hand them to chyro_run, which
 * creates a context, applies the given setup function, parses and destroys the context, so
 * parameters do not carry over from one run to the next. Messages do carry over within a test,
 * because the shared list is cleared in SetUp and not between runs.
 */
#include <gtest/gtest.h>

#include "chyro_fixture.h"
#include "tc_timecode.h"

namespace {

// At 25 frames per second 900000 / 25 = 36000 s, hence 10:00:00:00, and tcin 100 is 00:00:04:00.
// The mark out is frame 199 = 7 * 25 + 24, hence 00:00:07:24. Graphics times count from tcin: 150
// - 100 = 50 and 250 - 100 = 150.
const char kToolLine[] =
    "10:00:00:00\tF\t00:00:04:00\t00:00:07:24\t00:00:04:00\tK\t/ZORVETV/CLIP\tNews\t+ZORVETV_LOWER\t\t\t"
    "chyro_event_id\\t42\\nDTMF\\t12@29\\nin@ZORVETV_LOWER#0\\t50\\nout@ZORVETV_LOWER#0\\t150\\n"
    "default@ZORVETV_LOWER#0\\tA ; B\\ndefault_0@ZORVETV_LOWER#0\\tA\\ndefault_1@ZORVETV_LOWER#0\\tB\t\t\t*";
// The times are the same, but there are no prefixes, the DTMF offset is 25 because none is set,
// and the text stays whole because the separator is empty.
const char kDaemonLine[] =
    "10:00:00:00\tF\t00:00:04:00\t00:00:07:24\t00:00:04:00\tK\t/CLIP\tNews\t+LOWER\t\t\t"
    "chyro_event_id\\t42\\nDTMF\\t12@25\\nin@LOWER#0\\t50\\nout@LOWER#0\\t150\\ndefault@LOWER#0\\tA ; B\t\t\t";

// The log hook is set without a context and would outlast the test, so TearDown removes it. tz_
// fixes the zone so that dates do not depend on the machine.
class Chyro : public ::testing::Test {
 protected:
  void SetUp() override {
    hook_messages().clear();
    chyro_set_log_hook(capture_hook);
    write_file(dir_ / "category2type.txt", "K COMMERCIAL\nP *\n");
  }
  void TearDown() override { chyro_set_log_hook(nullptr); }
  std::string write(const std::string& name, const std::string& content) {
    write_file(dir_ / name, content);
    return dir_ / name;
  }
  TempDir dir_;
  ScopedTz tz_{"UTC0"};
};

TEST_F(Chyro, ToolParametersGiveTheToolLine) {
  std::string cats = dir_ / "category2type.txt";
  std::string path = write("pl.xml", chyro_fixture_k());
  // Flags 99 is 0x63, that is 1, 2, 0x20 and 0x40 together. With this setup the fixture's
  // /ignored/ path stays out of the line.
  ChyroRun run = chyro_run(path, 99, [&](chyro* c) {
    // offset ends with this lambda, before chyro_parse runs, so the 12@29 in the line relies on
    // its value having been taken during the call.
    int offset = 29;
    chyro_set_param(c, CHYRO_PARAM_ASPECT, "*");
    chyro_set_param(c, CHYRO_PARAM_APPEND_PATH, "/ZORVETV");
    chyro_set_param(c, CHYRO_PARAM_APPEND_TMPL, "ZORVETV_");
    chyro_set_param(c, CHYRO_PARAM_CATEGORY2TYPE, cats.c_str());
    chyro_set_param(c, CHYRO_PARAM_DTMF_OFFSET, &offset);
    chyro_set_param(c, CHYRO_PARAM_NEWFIELD_SEP, " ; ");
  });
  EXPECT_EQ(run.result, 0);
  ASSERT_EQ(run.out.dates.size(), 1u);
  EXPECT_EQ(run.out.dates[0], 1714521600);
  ASSERT_EQ(run.out.lines.size(), 1u);
  EXPECT_EQ(run.out.lines[0], kToolLine);
  // Flag 2 prints the details through the hook.
  EXPECT_TRUE(logged("\tstarttime=[900000][10:00:00:00]"));
  EXPECT_TRUE(logged("\t\ttcin=[100](100),tcout=[200](200),duration=[100](100)\n"));
  EXPECT_TRUE(logged("\t\t\t[default_1@ZORVETV_LOWER#0] => [B]\n"));
}

TEST_F(Chyro, DaemonSetUpGivesTheDaemonLine) {
  std::string cats = dir_ / "category2type.txt";
  std::string path = write("pl.xml", chyro_fixture_k(false));
  ChyroRun run = chyro_run(path, 0, [&](chyro* c) {
    chyro_set_param(c, CHYRO_PARAM_ASPECT, "");
    chyro_set_param(c, CHYRO_PARAM_APPEND_PATH, "");
    chyro_set_param(c, CHYRO_PARAM_APPEND_TMPL, "");
    chyro_set_param(c, CHYRO_PARAM_CATEGORY2TYPE, cats.c_str());
    chyro_set_param(c, CHYRO_PARAM_NEWFIELD_SEP, "");
  });
  EXPECT_EQ(run.result, 0);
  ASSERT_EQ(run.out.lines.size(), 1u);
  EXPECT_EQ(run.out.lines[0], kDaemonLine);
  EXPECT_TRUE(hook_messages().empty());
}

TEST_F(Chyro, DocumentErrorsCallNothingBack) {
  auto none = [](chyro*) {};
  // This schedule is well formed, so the first two failures come from the root name and the
  // version alone.
  std::string s = chyro_schedule("startdate=\"1714521600\"", "    <program>x</program>\n");
  ChyroRun run = chyro_run(write("a.xml", "<playlist version=\"1.9\">" + s + "</playlist>"), 0, none);
  EXPECT_EQ(run.result, -2);
  EXPECT_TRUE(run.out.lines.empty() && run.out.dates.empty());

  run = chyro_run(write("b.xml", chyro_playlist(s, "1.8")), 0, none);
  EXPECT_EQ(run.result, -22);
  EXPECT_TRUE(run.out.lines.empty() && run.out.dates.empty());
  // One message in total, so the wrong root above was rejected without logging.
  ASSERT_EQ(hook_messages().size(), 1u);
  EXPECT_EQ(hook_messages()[0], "attr_version=[1.8]\n");

  run = chyro_run(write("c.xml", "<chyro_playlist version=\"1.9\">"), 0, none);
  EXPECT_EQ(run.result, -22);
  run = chyro_run(dir_ / "missing.xml", 0, none);
  EXPECT_EQ(run.result, -22);

  // A start date beyond the calendar fails before any callback.
  std::string far = chyro_schedule("startdate=\"99999999999999999\"", "    <program>x</program>\n");
  run = chyro_run(write("d.xml", chyro_playlist(far)), 0, none);
  EXPECT_EQ(run.result, -22);
  EXPECT_TRUE(run.out.lines.empty() && run.out.dates.empty());

  EXPECT_EQ(chyro_init(nullptr, 0), -22);
  EXPECT_EQ(chyro_destroy(nullptr), -22);
}

TEST_F(Chyro, OutsideTextStaysInItsField) {
  auto none = [](chyro*) {};
  const std::string attrs = "id=\"1\" startdate=\"0\" starttime=\"0\"";
  ChyroRun run =
      chyro_run(write("a.xml", chyro_playlist(chyro_schedule(attrs, "<program>a&#10;b&#9;c</program>"))), 0, none);
  ASSERT_EQ(run.out.lines.size(), 1u);
  // The line feed and the tab given as character references come out as blanks; kept as they are,
  // they would break up the tab-separated line.
  EXPECT_EQ(run.out.lines[0], "00:00:00:00\t \t\t\t\t \t\ta b c\t\t\t\tchyro_event_id\\t1\t\t\t");

  // An external entity naming a file: its text never reaches a field.
  write("marker.txt", "MARKER-TEXT-42");
  std::string doctype = "<!DOCTYPE chyro_playlist [ <!ENTITY ext SYSTEM \"" + (dir_ / "marker.txt") +
                        "\"> <!ENTITY own \"inside\"> ]>\n";
  run = chyro_run(write("b.xml", chyro_playlist(chyro_schedule(attrs, "<program>&ext;-&own;</program>"
                                                                      "<metadata><note>&ext;</note></metadata>"),
                                                "1.9", doctype)),
                  0, none);
  EXPECT_EQ(run.result, 0);
  ASSERT_EQ(run.out.lines.size(), 1u);
  EXPECT_EQ(run.out.lines[0].find("MARKER"), std::string::npos);
  // The external entity leaves nothing and the internal one is expanded, so the field reads
  // -inside.
  EXPECT_NE(run.out.lines[0].find("\t-inside\t"), std::string::npos);

  // An entity loop fails the read.
  doctype = "<!DOCTYPE chyro_playlist [ <!ENTITY a \"&b;\"> <!ENTITY b \"&a;\"> ]>\n";
  run = chyro_run(write("c.xml", chyro_playlist(chyro_schedule(attrs, "<program>&a;</program>"), "1.9", doctype)), 0,
                  none);
  EXPECT_EQ(run.result, -22);
  EXPECT_TRUE(run.out.lines.empty());
}

}  // namespace
