/*
 * Parses small EPG documents and checks the three things tarvix_epg_parse() hands back: its
 * result, a time per broadcast day and an event per programme. Both callbacks write to the same
 * Lines object, so a test sees dates and lines side by side. The fixture's parse() brackets each
 * call with the XML init and release, and returns the result unchecked so that error cases can use
 * it too.
 */
#include <gtest/gtest.h>

#include "plyconv_test_support.h"
#include "tarvix_epg.h"

namespace {

const char kProgram[] =
    "<PROGRAM><START_TIME>20:45</START_TIME><DURATION>01:30</DURATION><EVENEMENT_COMPL>Live</EVENEMENT_COMPL>"
    "<TITRE>Le Journal</TITRE></PROGRAM>";
// Hours and minutes are padded to full timecodes, 20:45 to 20:45:00:00, and the duration fills two
// fields. The note keeps the texts as they stood in the document.
const char kLine[] =
    "20:45:00:00\tF\t00:00:00:00\t01:30:00:00\t01:30:00:00\tP\t/assets/tarvix/epg_bg.mov\tLe Journal\ttarvix\t\t\t"
    "TX_DAY\\tMERCREDI 1 MAI\\nSTART_TIME\\t20:45\\nDURATION\\t01:30\\nEVENEMENT_COMPL\\tLive\\nTITRE\\tLe Journal\t\t\t";

void on_event(vantrelbox_event* ev, void* user) { static_cast<Lines*>(user)->add(ev); }
void on_date(time_t t, void* user) { static_cast<Lines*>(user)->dates.push_back(t); }

class TarvixEpg : public ::testing::Test {
 protected:
  int parse(const std::string& body, Lines& out) {
    write_file(dir_ / "epg.xml", body);
    tarvix_epg_xml_init();
    int r = tarvix_epg_parse((dir_ / "epg.xml").c_str(), &out, on_event, on_date);
    tarvix_epg_xml_release();
    return r;
  }
  TempDir dir_;
};

TEST_F(TarvixEpg, DaysGiveLocalMidnightAndNames) {
  ScopedTz tz("CET-1");
  Lines out;
  ASSERT_EQ(parse(std::string("<EPG><BROADCAST_DAY><TX_DAY>2024-05-01</TX_DAY>") + kProgram +
                      "</BROADCAST_DAY><BROADCAST_DAY><TX_DAY>2024-12-25</TX_DAY>" + kProgram +
                      "</BROADCAST_DAY></EPG>",
                  out),
            0);
  // Midnight UTC on 1 May 2024 is 1714521600, and one hour less is local midnight. The zone string
  // has no summer time, so both days are shifted by the same 3,600 seconds.
  EXPECT_EQ(out.dates, (std::vector<time_t>{1714518000, 1735081200}));
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[0], kLine);
  EXPECT_NE(out.lines[1].find("TX_DAY\\tMERCREDI 25 DECEMBRE\\n"), std::string::npos);
}

TEST_F(TarvixEpg, ZeroDayAndEmptyElements) {
  ScopedTz tz("UTC0");
  Lines out;
  StderrCapture err;  // the record reports the empty values it refuses
  ASSERT_EQ(parse("<EPG><BROADCAST_DAY><PROGRAM><TITRE/><START_TIME/></PROGRAM></BROADCAST_DAY></EPG>", out), 0);
  err.restore();
  EXPECT_TRUE(out.dates.empty());
  ASSERT_EQ(out.lines.size(), 1u);
  // With no TX_DAY there is no date callback, and the day is written as an all-zero struct tm
  // reads: weekday 0, day 0, month 0. The empty elements add no pairs to the note.
  EXPECT_EQ(out.lines[0],
            "\tF\t00:00:00:00\t\t\tP\t/assets/tarvix/epg_bg.mov\t\ttarvix\t\t\tTX_DAY\\tDIMANCHE 0 JANVIER\t\t\t");
}

TEST_F(TarvixEpg, DocumentAndDayErrors) {
  ScopedTz tz("UTC0");
  struct Case {
    const char* body;
    int result;
    size_t lines;
  };
  // An impossible day such as 31 April ends the parse with -22. In the fifth case 2024-1-1 is
  // accepted without leading zeros and its programme is delivered; the bad second day then stops
  // the parse before the next programme, hence one line beside an error. A programme outside a
  // BROADCAST_DAY is passed over without an error.
  const Case cases[] = {
      {"<GUIDE/>", -2, 0},
      {"<EPG>", -22, 0},
      {"<EPG><BROADCAST_DAY><TX_DAY>2024-04-31</TX_DAY></BROADCAST_DAY></EPG>", -22, 0},
      {"<EPG><BROADCAST_DAY><TX_DAY>99999-01-01</TX_DAY></BROADCAST_DAY></EPG>", -22, 0},
      {"<EPG><BROADCAST_DAY><TX_DAY>2024-1-1</TX_DAY><PROGRAM/><TX_DAY>x</TX_DAY><PROGRAM/></BROADCAST_DAY></EPG>",
       -22, 1},
      {"<EPG><OTHER><PROGRAM/></OTHER></EPG>", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Lines out;
    StderrCapture err;
    EXPECT_EQ(parse(c.body, out), c.result);
    EXPECT_EQ(out.lines.size(), c.lines);
  }
}

}  // namespace
