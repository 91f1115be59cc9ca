/*
 * Drives the semicolon-separated schedule reader with real files and compares the event lines it
 * delivers with expected text. The fixture's parse() writes the content to a temporary file and
 * runs one context from oxacvs_new() to oxacvs_destroy(), while on_event() gathers the events in a
 * Lines object passed as the user pointer. Inputs are built from kHeader, kRow and row_with(), so
 * a case can differ from the good row in a single cell. Log text reaches a shared list through
 * capture_hook, which SetUp() empties. Start times depend on the process time zone, so the tests
 * that check them hold a ScopedTz while parsing.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <random>

#include "oxacvs.h"
#include "plyconv_test_support.h"
#include "tc_timecode.h"

namespace {

const char kHeader[] =
    "StartMode;Date;StartTime;VideoId;FileName;Reconciliation Key;Duration;Format;TcIn;EvsCount;Type_1;Scenario_1;"
    "offset_1;Dura_Sce_1;ExtParams_1;Type_2;Scenario_2;offset_2;Dura_Sce_2;ExtParams_2\r\n";
const char kRow[] =
    "Clock;31/12/2023;23:30:00:12;NEWS2300;news2300.mxf;RK-77;00:28:00:00;16:9;00:00:00:00;1;B;LOGO;00:00:00:00;"
    "00:00:00:00;;2;;;;";
// Expected line for kRow in a zone one hour ahead of UTC: 23:30:00:12 becomes 00:30:00:12. The
// doubled backslash puts a literal backslash and t between the note's name and value, while the
// single escapes are real TABs between fields.
const char kLineCet[] =
    "00:30:00:12\tF\t00:00:00:00\t\t00:28:00:00\tB\t/news2300.mxf\tNEWS2300\tLOGO\t\t\tReconciliation_Key\\tRK-77\t\t\t*";

class OxaCsv : public ::testing::Test {
 protected:
  void SetUp() override {
    hook_messages().clear();
    oxacvs_set_log_hook(capture_hook);
  }
  void TearDown() override { oxacvs_set_log_hook(nullptr); }
  static void on_event(oxacvs*, vantrelbox_event* ev, void* user) { static_cast<Lines*>(user)->add(ev); }

  // Uses EXPECT and not ASSERT because gtest's ASSERT macros need a function that returns void.
  // After a failure the lines gathered so far still come back, so callers check the count before
  // they index.
  Lines parse(const std::string& content, int expect = 0) {
    write_file(dir_ / "in.cvs", content);
    Lines out;
    oxacvs* ctx = nullptr;
    EXPECT_EQ(oxacvs_new(&ctx), 0);
    EXPECT_EQ(oxacvs_parse(ctx, (dir_ / "in.cvs").c_str(), &out, on_event), expect);
    EXPECT_EQ(oxacvs_destroy(&ctx), 0);
    return out;
  }
  // The fixture row with one cell replaced.
  static std::string row_with(size_t cell, const std::string& value) {
    std::string row = kRow;
    size_t start = 0;
    // Each pass moves start past one separator. The cell must be 0 to 19: past the last separator
    // find() gives npos, and npos + 1 wraps to 0, the first cell.
    for (size_t i = 0; i < cell; ++i) start = row.find(';', start) + 1;
    size_t end = row.find(';', start);
    // For the last cell end is npos, and replace() clamps the oversized length to the end of the
    // row.
    return row.replace(start, end - start, value);
  }

  TempDir dir_;
};

TEST_F(OxaCsv, UtcStartBecomesLocalTime) {
  {
    // POSIX zone strings count westward, so CET-1 is one hour ahead of UTC. The inner block ends
    // this zone before the UTC one is set.
    ScopedTz tz("CET-1");
    Lines out = parse(std::string(kHeader) + kRow + "\r\n");
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.lines[0], kLineCet);
    EXPECT_TRUE(logged("oxacvs_parse:"));
    // The header counts as a row: one header and one event row make 2.
    EXPECT_TRUE(logged("has 2 rows"));
  }
  ScopedTz tz("UTC0");
  Lines out = parse(std::string(kHeader) + kRow + "\r\n");
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0].substr(0, 12), "23:30:00:12\t");
}

TEST_F(OxaCsv, ColumnCountsAndCells) {
  ScopedTz tz("UTC0");
  // A 19-cell header is logged and skipped; a 22-cell row is read.
  std::string header19 = std::string(kHeader);
  // Cutting at the last separator drops the twentieth name and the line end with it, so the line
  // end is added again.
  header19 = header19.substr(0, header19.rfind(';')) + "\r\n";
  Lines out = parse(header19 + kRow + ";x;y\r\n");
  EXPECT_TRUE(logged("incompatible columns number, specified 19, expected 20"));
  ASSERT_EQ(out.lines.size(), 1u);

  struct Case {
    const char* what;
    size_t cell;
    const char* value;
    const char* line;
  };
  // The second output field follows StartMode: F for Clock, a blank for AutoFollow, M for Manual.
  // A date or time that is out of range or does not scan empties only the start field; the event
  // is still delivered, and hour 24 does not roll over into the next day.
  const Case cases[] = {
      {"empty Type_1", 10, "",
       "23:30:00:12\tF\t00:00:00:00\t\t00:28:00:00\t \t/news2300.mxf\tNEWS2300\tLOGO\t\t\tReconciliation_Key\\tRK-77\t\t\t*"},
      {"AutoFollow any case", 0, "autofollow",
       "23:30:00:12\t \t00:00:00:00\t\t00:28:00:00\tB\t/news2300.mxf\tNEWS2300\tLOGO\t\t\tReconciliation_Key\\tRK-77\t\t\t*"},
      {"Manual", 0, "MANUAL",
       "23:30:00:12\tM\t00:00:00:00\t\t00:28:00:00\tB\t/news2300.mxf\tNEWS2300\tLOGO\t\t\tReconciliation_Key\\tRK-77\t\t\t*"},
      {"day 0", 1, "0/12/2023",
       "\tF\t00:00:00:00\t\t00:28:00:00\tB\t/news2300.mxf\tNEWS2300\tLOGO\t\t\tReconciliation_Key\\tRK-77\t\t\t*"},
      {"month 13", 1, "31/13/2023",
       "\tF\t00:00:00:00\t\t00:28:00:00\tB\t/news2300.mxf\tNEWS2300\tLOGO\t\t\tReconciliation_Key\\tRK-77\t\t\t*"},
      {"hour 24", 2, "24:00:00:00",
       "\tF\t00:00:00:00\t\t00:28:00:00\tB\t/news2300.mxf\tNEWS2300\tLOGO\t\t\tReconciliation_Key\\tRK-77\t\t\t*"},
      {"year below the calendar", 1, "31/12/-2147483648",
       "\tF\t00:00:00:00\t\t00:28:00:00\tB\t/news2300.mxf\tNEWS2300\tLOGO\t\t\tReconciliation_Key\\tRK-77\t\t\t*"},
      {"year beyond the calendar", 1, "31/12/2147483647",
       "\tF\t00:00:00:00\t\t00:28:00:00\tB\t/news2300.mxf\tNEWS2300\tLOGO\t\t\tReconciliation_Key\\tRK-77\t\t\t*"},
      {"time does not scan", 2, "23:30",
       "\tF\t00:00:00:00\t\t00:28:00:00\tB\t/news2300.mxf\tNEWS2300\tLOGO\t\t\tReconciliation_Key\\tRK-77\t\t\t*"},
      {"no key, no pair", 5, "",
       "23:30:00:12\tF\t00:00:00:00\t\t00:28:00:00\tB\t/news2300.mxf\tNEWS2300\tLOGO\t\t\t\t\t\t*"},
      {"long duration cut to 31", 6, "9999999999999999999999999999999999999999",
       "23:30:00:12\tF\t00:00:00:00\t\t9999999999999999999999999999999\tB\t/news2300.mxf\tNEWS2300\tLOGO\t\t\t"
       "Reconciliation_Key\\tRK-77\t\t\t*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    out = parse(std::string(kHeader) + row_with(c.cell, c.value) + "\r\n");
    // Stops the test unless there is exactly one line, which keeps the index below valid.
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.lines[0], c.line);
  }
}

TEST_F(OxaCsv, EmptyAndMissingFiles) {
  // The timecode mode is process-wide. It is set here so that the check after the parse shows that
  // an empty file leaves it as it was.
  tc_setmode(TC_MODE_PAL);
  Lines out = parse("\r\n\n");
  EXPECT_TRUE(out.lines.empty());
  EXPECT_TRUE(logged("empty file [" + (dir_ / "in.cvs") + "]"));
  EXPECT_EQ(tc_getmode(), TC_MODE_PAL);

  oxacvs* ctx = nullptr;
  ASSERT_EQ(oxacvs_new(&ctx), 0);
  std::string missing = dir_ / "missing.cvs";
  // The null user pointer is never dereferenced, since a file that fails to load delivers no
  // event.
  EXPECT_EQ(oxacvs_parse(ctx, missing.c_str(), nullptr, on_event), -2);
  EXPECT_TRUE(logged("failed to load file [" + missing + "], r=-2"));
  oxacvs_destroy(&ctx);
  EXPECT_EQ(oxacvs_new(nullptr), -22);
  EXPECT_EQ(oxacvs_destroy(nullptr), -22);
}

TEST_F(OxaCsv, LongRowsAreReadWhole) {
  ScopedTz tz("UTC0");
  std::string title(2 << 20, 'T');  // beyond any fixed line buffer
  Lines out = parse(std::string(kHeader) + row_with(3, title) + "\r\n" + kRow + "\r\n");
  ASSERT_EQ(out.lines.size(), 2u);
  // Cell 3 holds 2,097,152 letters, and the output must have a run of VANTRELBOX_TEXT_LEN of them
  // right before a TAB. The second row shows that reading resumes at the proper line.
  EXPECT_NE(out.lines[0].find(std::string(VANTRELBOX_TEXT_LEN, 'T') + "\t"), std::string::npos);
  EXPECT_EQ(out.lines[1].substr(0, 12), "23:30:00:12\t");
}

// Dates and times with figures from the ends of the int range: a row gives
// its event, with or without a start time, and nothing wraps.
TEST_F(OxaCsv, HostileDatesAndTimes) {
  ScopedTz tz("CET-1");
  // The fixed seed gives the same 300 rows on each run, so a failure can be repeated.
  std::mt19937 rng(47);
  const char* const edges[] = {"2147483647", "-2147483648", "99999999999", "0", "1", "-1", "12", "1900", "9999"};
  auto number = [&] {
    // Three draws in four take an edge value; the fourth turns 32 random bits into an int.
    return rng() % 4 ? std::string(edges[rng() % std::size(edges)]) : std::to_string(static_cast<int>(rng()));
  };
  std::string content = kHeader;
  for (int i = 0; i < 300; ++i) {
    std::string row = row_with(1, number() + "/" + number() + "/" + number());
    // The search for the old time cannot hit the new date, which holds digits, signs and slashes
    // but no colon.
    row = row.replace(row.find("23:30:00:12"), 11, number() + ":" + number() + ":" + number() + ":" + number());
    content += row + "\r\n";
  }
  EXPECT_EQ(parse(content).lines.size(), 300u);
}

// A row of 16 Mi separators: the cells past the reader's columns are not
// kept (a gigabyte of empty cells before), the row is cut with a log line,
// and its first 20 cells still make the event.
TEST_F(OxaCsv, RowOfMillionsOfSeparators) {
  ScopedTz tz("UTC0");
  Lines out = parse(std::string(kHeader) + kRow + std::string(16 << 20, ';') + "\r\n" + kRow + "\r\n");
  ASSERT_EQ(out.lines.size(), 2u);
  // The extra separators only open cells after the twentieth, so both rows must give the same
  // line. The header is row 1, which makes the long row number 2 in the log.
  EXPECT_EQ(out.lines[0], out.lines[1]);
  EXPECT_TRUE(logged("oxacvs_parse:"));
  EXPECT_TRUE(logged("row 2 cut at 4096 columns"));
  EXPECT_FALSE(logged("row 3 cut"));
}

}  // namespace
