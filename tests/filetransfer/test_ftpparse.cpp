// The FTP listing parser: the known line forms, lines it must refuse, and
// random lines that must never make it read past their end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "ftpparse.h"

namespace {

// Feeds single listing lines to ftpparse_at and checks what it makes of them, with the current
// time passed in so that a date without a year gives the same answer whenever the tests run. Each
// test goes through parse, which hands over a bare copy of the line and brings back the result
// with name and id copied out. Fixed tables cover lines that must be accepted, field by field, and
// lines that must be refused. The last test mixes damaged good lines with random text until its
// time is up.
constexpr int64_t kNow = 1797465600;  // 2026-12-17 00:00 UTC

// name and id are copies that outlive the line's buffer; the pointers inside fp may lead into it
// and must not be read once parse has returned.
struct parsed {
  int ok;
  struct ftpparse fp;
  std::string name, id;
};

// Parses a heap copy of exactly the line's bytes, so a read past the end
// is caught by the address sanitizer.
parsed parse(const std::string& line, int64_t now = kNow) {
  // The copy carries no terminating NUL, so the length argument alone tells the parser where the
  // line ends. An empty line gets one byte of buffer but is still passed with length 0.
  std::unique_ptr<char[]> buf(new char[line.size() ? line.size() : 1]);
  memcpy(buf.get(), line.data(), line.size());
  // Zeroed first, so a field the parser leaves alone reads as 0 or null.
  parsed p{};
  p.ok = ftpparse_at(&p.fp, buf.get(), static_cast<int>(line.size()), now);
  // The parser gives name and id as pointer and length, so they are copied here, before buf is
  // freed on return. With idtype 0 the id stays empty, which the table rows with "" expect.
  if (p.ok) {
    p.name.assign(p.fp.name, static_cast<size_t>(p.fp.namelen));
    if (p.fp.idtype) p.id.assign(p.fp.id, static_cast<size_t>(p.fp.idlen));
  }
  return p;
}

// Takes months as 1 to 12 and shifts to struct tm's bases: utc(2026, 1, 29) sets tm_year 126 and
// tm_mon 0. timegm reads the fields as UTC, so the machine's time zone does not matter.
int64_t utc(int y, int mo, int d, int h = 0, int mi = 0) {
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  return static_cast<int64_t>(timegm(&tm));
}

TEST(FtpParse, KnownLineForms) {
  struct row {
    std::string line, name;
    // A plain file wants retr alone and a directory cwd alone; the symbolic link wants both, as
    // its line does not tell which of the two it leads to.
    int cwd, retr, sizetype;
    int64_t size;
    // 1 marks a time given in seconds (the m field), 2 a date with hour and minute, 3 a date with
    // a year but no time of day, which counts as midnight: Jan 1 2001 gives 978307200.
    int mtimetype;
    int64_t mtime;
    std::string id;
  } rows[] = {
      {"+i8388621.29609,m1000,/,\tmail", "mail", 1, 0, 0, 0, 1, 1000, "8388621.29609"},
      {"+s531,r,m824255902,\tREADME", "README", 0, 1, 1, 531, 1, 824255902, ""},
      {"-rw-r--r-- 1 root other 531 Jan 29 03:26 README", "README", 0, 1, 1, 531, 2, utc(2026, 1, 29, 3, 26), ""},
      {"lrwxrwxrwx 1 u g 11 Jan 1 2001 latest -> a/b", "latest", 1, 1, 1, 11, 3, 978307200, ""},
      {"dr-xr-xr-x   2 root     other        512 Apr  8  1994 etc", "etc", 1, 0, 1, 512, 3, utc(1994, 4, 8), ""},
      {"-rw-r--r--   1 u g   99 Dec 25 9:05 soon.txt", "soon.txt", 0, 1, 1, 99, 2, utc(2026, 12, 25, 9, 5), ""},
      {"-rw-r--r--   1 u g   99 Dec 31 23:59 last year", "last year", 0, 1, 1, 99, 2, utc(2026, 12, 31, 23, 59), ""},
      {"-rw-r--r--   1 u g   7 Feb 1 10:00 two blanks  in name", "two blanks  in name", 0, 1, 1, 7, 2,
       utc(2026, 2, 1, 10), ""},
      {"-------r--         326  1391972  1392298 Nov 22  1995 MegaPhone.sit", "MegaPhone.sit", 0, 1, 1, 1392298, 3,
       utc(1995, 11, 22), ""},
      {"drwxrwxr-x               folder        2 May 10  1996 network", "network", 1, 0, 1, 2, 3, utc(1996, 5, 10), ""},
      {"d [R----F--] supervisor            512       Jan 16 18:53    login", "login", 1, 0, 1, 512, 2,
       utc(2026, 1, 16, 18, 53), ""},
      {"CORE.DIR;1 1 8-SEP-1996 16:09 [SYSTEM] (RWE,RWE,RE,RE)", "CORE", 1, 0, 0, 0, 2, 842198940, ""},
      {"00README.TXT;1      2 30-DEC-1996 17:44 [SYSTEM] (RWED,RWED,RE,RE)", "00README.TXT", 0, 1, 0, 0, 2,
       utc(1996, 12, 30, 17, 44), ""},
      {"04-27-00  09:09PM       <DIR>          licensed", "licensed", 1, 0, 0, 0, 2, 956869740, ""},
      {"04-27-00 09:09PM <DIR> licensed", "licensed", 1, 0, 0, 0, 2, 956869740, ""},
      {"07-18-00  10:16AM                   76 readme.txt", "readme.txt", 0, 1, 1, 76, 2, utc(2000, 7, 18, 10, 16), ""},
      {"11-03-97  12:30AM                  5 old.txt", "old.txt", 0, 1, 1, 5, 2, utc(1997, 11, 3, 0, 30), ""},
  };
  for (const auto& r : rows) {
    parsed p = parse(r.line);
    // A refused line ends the test, since the fields below mean nothing without a result; a wrong
    // field is reported and the others are still compared.
    ASSERT_EQ(1, p.ok) << r.line;
    EXPECT_EQ(r.name, p.name) << r.line;
    EXPECT_EQ(r.cwd, p.fp.flagtrycwd) << r.line;
    EXPECT_EQ(r.retr, p.fp.flagtryretr) << r.line;
    EXPECT_EQ(r.sizetype, p.fp.sizetype) << r.line;
    EXPECT_EQ(r.size, p.fp.size) << r.line;
    EXPECT_EQ(r.mtimetype, p.fp.mtimetype) << r.line;
    EXPECT_EQ(r.mtime, p.fp.mtime) << r.line;
    EXPECT_EQ(r.id, p.id) << r.line;
  }
}

// Seen from 2025-12-20, Dec 25 of 2024 lies 360 days back, which is too far, so the first case
// becomes 2025, five days ahead.
TEST(FtpParse, GuessedYearFollowsNow) {
  // A date without a year lies less than 350 days before now, or ahead.
  EXPECT_EQ(utc(2025, 12, 25, 9, 5), parse("-rw-r--r-- 1 u g 1 Dec 25 09:05 f", utc(2025, 12, 20)).fp.mtime);
  // 2025-01-02 lies 349 days before 2025-12-17 and 351 before 2025-12-19.
  EXPECT_EQ(utc(2025, 1, 2, 9, 5), parse("-rw-r--r-- 1 u g 1 Jan 2 09:05 f", utc(2025, 12, 17)).fp.mtime);
  // 351 days are over the limit, so the guess moves on a year to 2026-01-02, 14 days ahead of now.
  EXPECT_EQ(utc(2026, 1, 2, 9, 5), parse("-rw-r--r-- 1 u g 1 Jan 2 09:05 f", utc(2025, 12, 19)).fp.mtime);
}

// Some of these break off before the name, as "+i1,m2" does without its tab, some name a month
// that does not exist, such as Foo, and some follow no listing form. A refusal must show in the
// null name as well as in the 0.
TEST(FtpParse, LinesNotRecognised) {
  for (const std::string line :
       {"total 14", "", "x", "+", "+i1,m2", "-rw-r--r-- 1 root other 531 Jan 29 03", "drwx 2 u g 512 Foo 1 2001 x",
        "-rw-r--r-- 1 root other 531 Jan 29 03:26", "CORE.DIR;1 1 8-XYZ-1996 16:09 [SYSTEM]", "CORE.DIR;1",
        "04-27-00 09:09", "04-27-00 09:09PM <DIR>", "Hello world", "-"}) {
    parsed p = parse(line);
    EXPECT_EQ(0, p.ok) << line;
    EXPECT_EQ(nullptr, p.fp.name) << line;
  }
}

// Random lines from the alphabet the parser reacts to, each in a buffer of
// exactly its length: no read past the end, no undefined arithmetic. The
// default run is short; FTPPARSE_FUZZ_SECONDS=60 runs a minute.
TEST(FtpParse, RandomLinesStayInsideTheirLength) {
  const char* env = getenv("FTPPARSE_FUZZ_SECONDS");
  // atof gives 0 for text that is no number; the loop then does not run and the check on
  // recognised at the end fails.
  const double seconds = env ? atof(env) : 3.0;
  // The run of nines makes 9 the likeliest pick, so long numbers that strain the parser's
  // arithmetic turn up often.
  const std::string alphabet = "+-bcdlps;:<>/,\t rimAPMDIR.0123456789JanFebSEPdec[]-> 9999999999999999999";
  const std::string seeds[] = {"-rw-r--r-- 1 root other 531 Jan 29 03:26 README", "+i8388621.29609,m1000,/,\tmail",
                               "CORE.DIR;1 1 8-SEP-1996 16:09 [SYSTEM] (RWE,RWE,RE,RE)",
                               "04-27-00 09:09PM <DIR> licensed", "lrwxrwxrwx 1 u g 11 Jan 1 2001 latest -> a/b"};
  std::mt19937_64 rng(1217);
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long runs = 0, recognised = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int k = 0; k < 1000; ++k, ++runs) {
      std::string line;
      // About half the lines are good ones with one to six edits, which get deep into the parser;
      // the others are 0 to 79 random characters. The 5 below has to match the number of seeds.
      if (rng() % 2) {
        line = seeds[rng() % 5];
        int edits = 1 + static_cast<int>(rng() % 6);
        // An erase or a cut can empty the line, and the modulo by its size would then divide by
        // zero.
        for (int e = 0; e < edits && !line.empty(); ++e) {
          size_t at = rng() % line.size();
          switch (rng() % 3) {
            case 0: line[at] = alphabet[rng() % alphabet.size()]; break;
            case 1: line.erase(at, 1 + rng() % 4); break;
            default: line.resize(at); break;
          }
        }
      } else {
        size_t n = rng() % 80;
        for (size_t i = 0; i < n; ++i) line += alphabet[rng() % alphabet.size()];
      }
      // The shift gives 0 to 2^63 - 1, so now ranges from -2^62 to 2^62 - 1 and the year guess is
      // tried far outside real dates, before 1970 too.
      parsed p = parse(line, static_cast<int64_t>(rng() >> 1) - (int64_t{1} << 62));
      if (p.ok) {
        ++recognised;
        ASSERT_GE(p.fp.namelen, 0);
        // The same pointer stands on both sides, so this compares namelen with the line's length
        // and reads nothing from the freed buffer.
        ASSERT_LE(p.fp.name + p.fp.namelen, p.fp.name + line.size());
      }
    }
  }
  // Without a single accepted line the length checks above would never have run and the test would
  // prove nothing.
  EXPECT_GT(recognised, 0);
  RecordProperty("runs", std::to_string(runs));
}

}  // namespace
