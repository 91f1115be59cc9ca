// The display's rows from the services' answers, and the page's bytes.
#include <gtest/gtest.h>

#include "lcd_page.h"

namespace {

// Sets both configured and ok, the state of a service that replied. A default record shows as not
// set, and configured without ok as offline.
lcd_channel_info answered(int status, double speed, const char* name) {
  lcd_channel_info ch;
  ch.configured = true;
  ch.ok = true;
  ch.status = status;
  ch.speed = speed;
  ch.name = name;
  return ch;
}

TEST(LcdPages, ChannelTexts) {
  lcd_channel_info offline;
  offline.configured = true;
  // Status 1 is PLAY at speed 1.0 and VPLY at the other speeds tried. A negative status is CueR at
  // speed 0 and REC at speed 1. Just the part after the last slash is shown, so "dir/" leaves an
  // empty name, and IDLE shows no name.
  struct {
    lcd_channel_info ch;
    const char* text;
  } cases[] = {
      {lcd_channel_info(), "Not set"},
      {offline, "Offline"},
      {answered(0, 1.0, "/data/clip1.mxf"), "IDLE "},
      {answered(1, 1.0, "/data/news/clip1.mxf"), "PLAY clip1.mxf"},
      {answered(2, 0.0, "clip1.mxf"), "PAUS clip1.mxf"},
      {answered(1, 2.0, "a/b/clip1.mxf"), "VPLY clip1.mxf"},
      {answered(1, -1.0, "clip1.mxf"), "VPLY clip1.mxf"},
      {answered(-1, 0.0, "rec1"), "CueR rec1"},
      {answered(-1, 1.0, "rec1"), "REC  rec1"},
      {answered(-2, 1.0, "/x/rec1"), "REC  rec1"},
      {answered(1, 1.0, "dir/"), "PLAY "},
  };
  for (const auto& c : cases) EXPECT_EQ(lcd_channel_text(c.ch), c.text) << c.text;
}

TEST(LcdPages, MainPageAndChannelPages) {
  lcd_lib_info down;
  down.configured = true;
  lcd_lib_info up = down;
  up.ok = true;
  // One byte short of a further 1048576-byte step, so the division must round down: 5 * 1024 =
  // 5120, not 5121.
  up.free_space = 5LL * 1024 * 1024 * 1024 + 1048575;
  up.total_items = 42;
  EXPECT_EQ(lcd_page_main("10.1.2.3", "v1.2-1001-g93a5c2c", down),
            (lcd_rows{"IP: 10.1.2.3", "VER: v1.2-1001-g93a5c2c", "FREE: OFFLINE Mb", "CLIPS: OFFLINE"}));
  EXPECT_EQ(lcd_page_main("", "v", up), (lcd_rows{"IP: ", "VER: v", "FREE: 5120 Mb", "CLIPS: 42"}));
  EXPECT_EQ(lcd_page_main("", "v", lcd_lib_info())[2], "FREE: NOT SET Mb");

  lcd_channel_info ch[4] = {answered(0, 0, ""), lcd_channel_info(), lcd_channel_info(), lcd_channel_info()};
  ch[1].configured = true;
  EXPECT_EQ(lcd_page_channels(1, ch), (lcd_rows{"1:IDLE ", "2:Offline", "3:Not set", "4:Not set"}));
  // The first argument numbers the first row, so the fourth row of a page starting at 5 is 8.
  EXPECT_EQ(lcd_page_channels(5, ch)[3], "8:Not set");
}

TEST(LcdPages, PageBytesPadAndCutRows) {
  std::string page = lcd_page_bytes({"1:PLAY 123456789012345678901234567890", "", "exactly twenty bytes", "\xc3\xa9t\xc3\xa9"});
  ASSERT_EQ(page.size(), LCD_PAGE_BYTES);
  // Two lead bytes, then four rows of 3 prefix bytes and 20 text bytes: 2 + 4 * 23 = 94.
  EXPECT_EQ(page.size(), 94u);
  EXPECT_EQ(page.substr(0, 2), "\x14\x18");
  const std::string rows[4] = {"1:PLAY 1234567890123", std::string(20, ' '), "exactly twenty bytes",
                               "\xc3\xa9t\xc3\xa9" + std::string(15, ' ')};
  for (size_t r = 0; r < 4; ++r) {
    // The explicit length 2 keeps the zero byte, which would otherwise end the string.
    EXPECT_EQ(page.substr(2 + 23 * r, 3), std::string("\x11\x00", 2) + static_cast<char>(r));
    EXPECT_EQ(page.substr(5 + 23 * r, 20), rows[r]);
  }
  // Byte-oriented: a cut may fall inside a character.
  EXPECT_EQ(lcd_row_cell("1234567890123456789\xc3\xa9"), "1234567890123456789\xc3");
}

}  // namespace
