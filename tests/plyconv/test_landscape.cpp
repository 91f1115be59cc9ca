/*
 * Checks how the Landscape reader turns fixed-column text lines into event lines. The test lines
 * are built from lists of column and text pairs, so that a case can change one column and keep the
 * rest. The parse helper writes the content to a file, creates a context from a type map and a
 * layer map, parses and destroys the context again. The type map supplies folders and default
 * layer settings, and the layer map turns settings into graphics names.
 */
#include <gtest/gtest.h>

#include "landscape.h"
#include "plyconv_test_support.h"
#include "tc_timecode.h"

namespace {

// Comes from fixture_fields: 10300012 is read as 10:30:00:12, and the duration 0753012 as 75
// minutes, 30 seconds and 12 frames, hence 01:15:30:12. The & of the title becomes _. Layer 1
// holds -, so K's default 1 applies and gives LOGO; layer 2 is set to 2 and gives TICKER.
const char kLine1[] =
    "10:30:00:12\tF\t00:00:10:00\t\t01:15:30:12\tK\t/commercials/AB123#\tEvening News _ More\tLOGO+TICKER\t\tSID42\t\t\t\t*";

using Fields = std::vector<std::pair<size_t, std::string>>;

// The last field ends at 243 + 16 = 259, before the end of the shortest line built from these
// fields, so a change of length alters only the padding.
Fields fixture_fields() {
  return {{1, "10300012"}, {16, "F"},        {33, "Evening News & More"}, {55, "K"},
          {81, "00001000"}, {110, "AB123"},  {158, "0753012"},          {169, "SID42"},
          {243, "-2--------------"}};
}

// Fields with one column changed (or removed with an empty text).
Fields with(size_t col, const std::string& text) {
  Fields f;
  for (auto& [c, t] : fixture_fields())
    if (c != col) f.emplace_back(c, t);
  // With an empty text the column is left out and at_columns fills it with blanks.
  if (!text.empty()) f.emplace_back(col, text);
  return f;
}

class Landscape : public ::testing::Test {
 protected:
  void SetUp() override {
    hook_messages().clear();
    landscape_set_log_hook(capture_hook);
    // A type line holds the type, sixteen default layer settings and a folder. A layer line holds
    // the layer, the setting and the graphics name.
    write_file(dir_ / "types.txt", "# types\nK 1000000000000000 /commercials\n");
    write_file(dir_ / "layers.txt", "1 1 LOGO\n2 2 TICKER\n");
  }
  void TearDown() override {
    // The parse helper leaves ctx_ null, so this frees a context only when a test stopped before
    // destroying its own.
    if (ctx_) landscape_destroy(&ctx_);
    landscape_set_log_hook(nullptr);
  }
  static void on_event(landscape*, vantrelbox_event* ev, void* user) { static_cast<Lines*>(user)->add(ev); }

  // Parses content with the maps given (the fixture's by default).
  Lines parse(const std::string& content, std::string types = "", std::string layers = "") {
    if (types.empty()) types = dir_ / "types.txt";
    if (layers.empty()) layers = dir_ / "layers.txt";
    write_file(dir_ / "day.scx", content);
    Lines out;
    // EXPECT is needed here: gtest's ASSERT macros return without a value, which does not compile
    // in a function that returns Lines.
    EXPECT_EQ(landscape_init(&ctx_, types.c_str(), layers.c_str()), 0);
    EXPECT_EQ(landscape_parse(ctx_, (dir_ / "day.scx").c_str(), &out, on_event), 0);
    landscape_destroy(&ctx_);
    return out;
  }

  TempDir dir_;
  landscape* ctx_ = nullptr;
};

TEST_F(Landscape, FixtureGivesOneEventAndSkipsTheShortLine) {
  // Both lines carry the same fields, so the length alone, 280 against 273 bytes, decides.
  Lines out = parse(at_columns(fixture_fields(), 280) + at_columns(fixture_fields(), 273));
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0], kLine1);
  EXPECT_TRUE(hook_messages().empty());
}

TEST_F(Landscape, LineLengthsCountTheLineEnd) {
  // 274 and 290 bytes with their LF are read; 273 and 291 are not; a last
  // line without LF counts its bytes only; CR LF counts both.
  std::string l273 = at_columns(fixture_fields(), 273), l274 = at_columns(fixture_fields(), 274);
  std::string l290 = at_columns(fixture_fields(), 290), l291 = at_columns(fixture_fields(), 291);
  EXPECT_EQ(parse(l273 + l274 + l290 + l291).lines.size(), 2u);
  std::string last_no_lf = l274.substr(0, 273);  // 273 bytes, no line end
  EXPECT_EQ(parse(l274 + last_no_lf).lines.size(), 1u);
  std::string crlf = l274.substr(0, 272) + "\r\n";  // 274 with its CR LF
  EXPECT_EQ(parse(crlf).lines.size(), 1u);
  EXPECT_EQ(parse("").lines.size(), 0u);
}

TEST_F(Landscape, ColumnCases) {
  struct Case {
    const char* what;
    Fields fields;
    const char* line;  // nullptr: the line is skipped
  };
  // The duration 9995924 has 999 minutes, which is 16 h 39 min, then 59 s and 24 frames. In the
  // title the bytes \xc3 and \xa9 and the tab each become one _. In "13 0000000000009" layer 1 has
  // setting 1, LOGO, while setting 3 of layer 2 is not in layers.txt and adds nothing. B has no
  // map entry, so its - positions have no default and only TICKER remains.
  const Case cases[] = {
      {"start of seven digits and a blank", with(1, "1030001 "), nullptr},
      {"duration of six characters", with(158, "075301"), nullptr},
      {"manual start", with(16, "M"),
       "10:30:00:12\tM\t00:00:10:00\t\t01:15:30:12\tK\t/commercials/AB123#\tEvening News _ More\tLOGO+TICKER\t\tSID42\t\t\t\t*"},
      {"other start mode", with(16, "X"),
       "10:30:00:12\t \t00:00:10:00\t\t01:15:30:12\tK\t/commercials/AB123#\tEvening News _ More\tLOGO+TICKER\t\tSID42\t\t\t\t*"},
      {"type without a map entry: set layers only", with(55, "B"),
       "10:30:00:12\tF\t00:00:10:00\t\t01:15:30:12\tB\tAB123#\tEvening News _ More\tTICKER\t\tSID42\t\t\t\t*"},
      {"blank type: no folder, no graphics", with(55, ""),
       "10:30:00:12\tF\t00:00:10:00\t\t01:15:30:12\t \tAB123#\tEvening News _ More\t\t\tSID42\t\t\t\t*"},
      {"short mark in is left empty", with(81, "0000100"),
       "10:30:00:12\tF\t\t\t01:15:30:12\tK\t/commercials/AB123#\tEvening News _ More\tLOGO+TICKER\t\tSID42\t\t\t\t*"},
      {"markup and high bytes become _", with(33, "<a \"b\"> \xc3\xa9\t"),
       "10:30:00:12\tF\t00:00:10:00\t\t01:15:30:12\tK\t/commercials/AB123#\t_a _b__ ___\tLOGO+TICKER\t\tSID42\t\t\t\t*"},
      {"999 minutes", with(158, "9995924"),
       "10:30:00:12\tF\t00:00:10:00\t\t16:39:59:24\tK\t/commercials/AB123#\tEvening News _ More\tLOGO+TICKER\t\tSID42\t\t\t\t*"},
      {"layers set outright, unknown setting dropped", with(243, "13 0000000000009"),
       "10:30:00:12\tF\t00:00:10:00\t\t01:15:30:12\tK\t/commercials/AB123#\tEvening News _ More\tLOGO\t\tSID42\t\t\t\t*"},
      {"layers field shorter than 16", with(243, "-2"),
       "10:30:00:12\tF\t00:00:10:00\t\t01:15:30:12\tK\t/commercials/AB123#\tEvening News _ More\t\t\tSID42\t\t\t\t*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lines out = parse(at_columns(c.fields, 280));
    if (!c.line) {
      EXPECT_TRUE(out.lines.empty());
      continue;
    }
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.lines[0], c.line);
  }
}

TEST_F(Landscape, MapErrorsAreLoggedAndParsingGoesOn) {
  // The last B line takes effect although two B lines before it are rejected, and the CR of its
  // line end does not reach the folder.
  write_file(dir_ / "types2.txt",
             "# comment\r\n\r\nKK 1000000000000000 /x\nB 10 /short\nB\n"
             "\xc3 1000000000000000 /high\nB 0200000000000000 /b\r\n");
  write_file(dir_ / "layers2.txt", "17 1 X\n0 1 X\n2\n2 2 TICKER\r\n");
  std::string line = at_columns(with(55, "B"), 280);
  Lines out = parse(line, dir_ / "types2.txt", dir_ / "layers2.txt");
  EXPECT_TRUE(logged("landscape_init:")) << hook_messages().size();
  EXPECT_TRUE(logged("wrong type [KK] of line [KK 1000000000000000 /x]"));
  EXPECT_TRUE(logged("wrong default layers [10] of line [B 10 /short]"));
  EXPECT_TRUE(logged("failed to parse line [B]"));
  EXPECT_TRUE(logged("wrong layer ID [17] of line [17 1 X]"));
  EXPECT_TRUE(logged("wrong layer ID [0] of line [0 1 X]"));
  EXPECT_TRUE(logged("failed to parse line [2]"));
  EXPECT_FALSE(logged("high"));  // the 0xC3 type is a valid line
  // Three messages come from each map; the comment and the empty line add none.
  EXPECT_EQ(hook_messages().size(), 6u);
  ASSERT_EQ(out.lines.size(), 1u);
  // B's default layers fill the "-" positions: layer 2 set to "2".
  EXPECT_EQ(out.lines[0],
            "10:30:00:12\tF\t00:00:10:00\t\t01:15:30:12\tB\t/b/AB123#\tEvening News _ More\tTICKER\t\tSID42\t\t\t\t*");

  hook_messages().clear();
  std::string missing = dir_ / "missing.txt";
  // Each map that cannot be loaded is logged once, and the line is still read, without folder or
  // graphics.
  out = parse(at_columns(fixture_fields(), 280), missing, missing);
  EXPECT_EQ(hook_messages().size(), 2u);
  EXPECT_TRUE(logged("failed to load type_map_filename [" + missing + "]"));
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0],
            "10:30:00:12\tF\t00:00:10:00\t\t01:15:30:12\tK\tAB123#\tEvening News _ More\t\t\tSID42\t\t\t\t*");
}

TEST_F(Landscape, EntryPointErrorsAndTimecodeMode) {
  EXPECT_EQ(landscape_init(nullptr, "", ""), -22);
  EXPECT_EQ(landscape_destroy(nullptr), -22);
  landscape* none = nullptr;
  EXPECT_EQ(landscape_destroy(&none), -22);
  ASSERT_EQ(landscape_init(&ctx_, (dir_ / "types.txt").c_str(), (dir_ / "layers.txt").c_str()), 0);
  // The failed parse must leave the mode as it was. PAL is put back below because the mode
  // outlives this test.
  tc_setmode(TC_MODE_50);
  EXPECT_EQ(landscape_parse(ctx_, (dir_ / "nothing.scx").c_str(), nullptr, on_event), -2);
  EXPECT_EQ(tc_getmode(), TC_MODE_50);
  tc_setmode(TC_MODE_PAL);
  EXPECT_EQ(landscape_destroy(&ctx_), 0);
  EXPECT_EQ(ctx_, nullptr);
}

}  // namespace
