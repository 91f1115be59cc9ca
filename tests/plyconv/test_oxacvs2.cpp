/*
 * Checks the TAB-separated schedule reader, which finds its columns by header name and takes UTF-8
 * or ISO-8859-1 text. Tests edit copies of base_row(), table() lays them out under kHeader, and
 * latin1() re-encodes the result when the other encoding is wanted. The fixture's parse() stores
 * the text, runs a fresh context over it and returns the lines gathered by on_event(). Messages
 * collect in a shared list that is emptied before each test, and again inside a test where a later
 * check must not match an earlier message.
 */
#include <gtest/gtest.h>

#include <map>

#include "oxacvs.h"
#include "plyconv_test_support.h"

namespace {

// The header names in a free order (the reader finds them by name).
const std::vector<std::string> kHeader = {
    "Placement", "Chrono", "N\xc2\xb0 support", "Index", "Heure d\xc3\xa9" "but", "Titre oeuvre", "Heure fin",
    "Type oeuvre", "Titre segment", "N\xc2\xb0 programme", "N\xc2\xb0 Episode", "TC IN", "TC OUT", "Diffusion Id",
    "N\xc2\xb0 ordre", "Dur\xc3\xa9" "e", "N\xc2\xb0 Segment"};

using Row = std::map<std::string, std::string>;

// Fills 11 of the 17 columns; table() writes the others as empty cells. Literals such as the one
// for the start column are split after \xa9 because a hex escape takes in each hex digit that
// follows, and the b or e of the next letters would join it.
Row base_row() {
  return {{"Index", "1"},
          {"Chrono", "Start ByClock"},
          {"Heure d\xc3\xa9" "but", "06:00:00:00"},
          {"Heure fin", "06:30:00:00"},
          {"Type oeuvre", "MAG"},
          {"N\xc2\xb0 support", "S123"},
          {"Titre oeuvre", "Info \xc3\xa9t\xc3\xa9"},
          {"Titre segment", "Journal"},
          {"TC IN", "00:00:01:00"},
          {"Diffusion Id", "D9"},
          {"Dur\xc3\xa9" "e", "00:30:00:00"}};
}

// The title joins segment and work with a slash. The note lists its filled columns as name and
// value, with spaces in names turned into underscores and the degree sign dropped, so the support
// column becomes N_support.
const char kBaseLine[] =
    "06:00:00:00\tF\t00:00:01:00\t\t00:30:00:00\t \t/S123#\tJournal / Info \xc3\xa9t\xc3\xa9\t\t\t\t"
    "Type_oeuvre\\tMAG\\nN_support\\tS123\\nTitre_oeuvre\\tInfo \xc3\xa9t\xc3\xa9\\nTitre_segment\\tJournal\\n"
    "Diffusion_Id\\tD9\t\t\t*";

std::string join(const std::vector<std::string>& cells) {
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) line += (i ? "\t" : "") + cells[i];
  return line + "\r\n";
}

std::string table(const std::vector<Row>& rows) {
  std::string out = join(kHeader);
  for (const Row& r : rows) {
    std::vector<std::string> cells;
    // Cells follow the order of kHeader, so each row has exactly 17 of them. A key that is not
    // spelled as in kHeader is left out without notice, which matters when a test sets a column by
    // name.
    for (const std::string& name : kHeader) cells.push_back(r.count(name) ? r.at(name) : "");
    out += join(cells);
  }
  return out;
}

// The same text in ISO-8859-1 (the fixtures only hold Latin-1 letters).
std::string latin1(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    // Folds a two-byte sequence into one byte: c3 a9 gives 29 | c0 = e9, and c2 b0 gives 30 | 80 =
    // b0. The increment of i consumes the second byte; other bytes are copied as they are.
    if ((c == 0xc2 || c == 0xc3) && i + 1 < utf8.size())
      out += static_cast<char>((static_cast<unsigned char>(utf8[++i]) & 0x3f) | (c == 0xc3 ? 0xc0 : 0x80));
    else
      out += utf8[i];
  }
  return out;
}

class OxaCsv2 : public ::testing::Test {
 protected:
  void SetUp() override {
    hook_messages().clear();
    oxacvs2_set_log_hook(capture_hook);
  }
  void TearDown() override { oxacvs2_set_log_hook(nullptr); }
  static void on_event(oxacvs2*, vantrelbox_event* ev, void* user) { static_cast<Lines*>(user)->add(ev); }

  // Expects a result of 0 even for input that yields no events: rows and headers with a wrong cell
  // count show up in the log, not in the return value.
  Lines parse(const std::string& content) {
    write_file(dir_ / "in.txt", content);
    Lines out;
    oxacvs2* ctx = nullptr;
    EXPECT_EQ(oxacvs2_new(&ctx), 0);
    EXPECT_EQ(oxacvs2_parse(ctx, (dir_ / "in.txt").c_str(), &out, on_event), 0);
    EXPECT_EQ(oxacvs2_destroy(&ctx), 0);
    return out;
  }
  TempDir dir_;
};

TEST_F(OxaCsv2, Latin1AndUtf8GiveTheSameEvents) {
  // Four rows go in and three events come out. The row with duration 00:00:00:00 is dropped, while
  // 0:00:00:00 is kept and passes through unchanged.
  Row zero = base_row(), short_zero = base_row(), manual = base_row();
  zero["Dur\xc3\xa9" "e"] = "00:00:00:00";
  short_zero["Dur\xc3\xa9" "e"] = "0:00:00:00";
  short_zero["Chrono"] = "start autofollow";
  manual["Chrono"] = "START MANUAL";
  manual["Titre segment"] = "";
  std::string utf8 = table({base_row(), zero, short_zero, manual});
  Lines a = parse(utf8);
  EXPECT_FALSE(logged("ISO_8859-1"));
  // Without this, the checks after the second parse could be met by messages of the first.
  hook_messages().clear();
  Lines b = parse(latin1(utf8));
  EXPECT_TRUE(logged("oxacvs2_parse:"));
  EXPECT_TRUE(logged("found characters that belongs to 'ISO_8859-1'"));
  EXPECT_FALSE(logged("Unable to find column"));
  EXPECT_EQ(a.lines, b.lines);
  ASSERT_EQ(a.lines.size(), 3u);
  EXPECT_EQ(a.lines[0], kBaseLine);
  // Thirty characters reach just into the duration: 12 for the start, 2 for the blank mode, 12 for
  // TC IN, 1 for the empty field and 3 of the duration.
  EXPECT_EQ(a.lines[1].substr(0, 30), "06:00:00:00\t \t00:00:01:00\t\t0:0");
  EXPECT_EQ(a.lines[2].substr(0, 14), "06:00:00:00\tM\t");
  EXPECT_NE(a.lines[2].find("\t / Info \xc3\xa9t\xc3\xa9\t"), std::string::npos);
  // An empty column gives no pair in the note, though the title keeps its slash.
  EXPECT_EQ(a.lines[2].find("Titre_segment"), std::string::npos);
}

TEST_F(OxaCsv2, LongLatin1TextIsCutOnACharacter) {
  Row r = base_row();
  r["Titre oeuvre"] = "";
  // The 3,000 letters take one byte each in Latin-1 but two in UTF-8, so the text doubles to 6,000
  // bytes during conversion.
  for (int i = 0; i < 3000; ++i) r["Titre oeuvre"] += "\xc3\xa9";
  Lines out = parse(latin1(table({r})));
  EXPECT_FALSE(logged("iconv() failed"));
  ASSERT_EQ(out.lines.size(), 1u);
  std::string pair = "Titre_oeuvre\\t";
  for (int i = 0; i < 2047; ++i) pair += "\xc3\xa9";
  // The name in front and the separator behind pin the length at 2,047 letters, or 4,094 bytes.
  // Running out of room must not be logged as a conversion failure.
  EXPECT_NE(out.lines[0].find(pair + "\\n"), std::string::npos);
}

TEST_F(OxaCsv2, MissingColumnsAndHeaders) {
  // A header without Placement (a 17th unknown name): logged, counts as empty.
  std::string content = table({base_row()});
  size_t at = content.find("Placement");
  // Renaming the column keeps the count at 17, so the header is still accepted and only the lookup
  // by name fails.
  content.replace(at, 9, "Remarks");
  Lines out = parse(content);
  EXPECT_TRUE(logged("Unable to find column [Placement]"));
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0], kBaseLine);

  // A row of 16 cells is logged with its Index and skipped.
  hook_messages().clear();
  // This row has two cells. The Index in the log is its first cell, 7, although kHeader puts that
  // column fourth.
  content = table({base_row()}) + "7\tx\r\n";
  out = parse(content);
  EXPECT_EQ(out.lines.size(), 1u);
  EXPECT_TRUE(logged("incompatible columns number, specified 2, expected 17"));
  EXPECT_TRUE(logged("Index=[7]"));

  // No 17-cell header: nothing can be read, nothing is delivered.
  hook_messages().clear();
  content = table({base_row(), base_row()});
  // Removes the first name and its TAB from the header only; both data rows keep 17 cells and
  // still give no event.
  content = content.substr(content.find('\t') + 1);  // header of 16 cells
  out = parse(content);
  EXPECT_TRUE(out.lines.empty());
  EXPECT_TRUE(logged("incompatible columns number, specified 16, expected 17"));
}

// A row of 16 Mi TABs: no gigabyte of empty cells, the row is cut with a
// log line and refused for its count; the rows around it are read.
TEST_F(OxaCsv2, RowOfMillionsOfSeparators) {
  std::string content = table({base_row()});
  // The right side is built before the append, so substr() yields just the one good row. The rows
  // are then header, good, long, good, which makes the long one row 3.
  content += "9" + std::string(16 << 20, '\t') + "\r\n" + content.substr(content.find('\n') + 1);
  Lines out = parse(content);
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[0], kBaseLine);
  EXPECT_EQ(out.lines[1], kBaseLine);
  EXPECT_TRUE(logged("oxacvs2_parse:"));
  EXPECT_TRUE(logged("row 3 cut at 4096 columns"));
  EXPECT_TRUE(logged("incompatible columns number, specified 4096, expected 17"));
  EXPECT_TRUE(logged("Index=[9]"));
}

}  // namespace
