// The display's pages, built from what the services answered: pure
// functions, so every row text can be checked without a display.
#pragma once
#include <array>
#include <cstdint>
#include <string>

constexpr size_t LCD_COLS = 20;
constexpr size_t LCD_PAGE_BYTES = 2 + 4 * (3 + LCD_COLS);

using lcd_rows = std::array<std::string, 4>;

struct lcd_lib_info {
  bool configured = false;
  bool ok = false;  // the call answered
  int64_t free_space = 0;
  int total_items = 0;
};

struct lcd_channel_info {
  bool configured = false;
  bool ok = false;  // the call answered
  int status = 0;
  double speed = 0.0;
  std::string name;
};

// "IP: ", "VER: ", "FREE: <MiB> Mb", "CLIPS: <items>".
lcd_rows lcd_page_main(const std::string& ip, const std::string& version, const lcd_lib_info& lib);
// "Not set", "Offline", or the state word, a blank and (unless idle) the
// clip name after its last "/".
std::string lcd_channel_text(const lcd_channel_info& ch);
// Rows "<first>:<text>" .. "<first+3>:<text>".
lcd_rows lcd_page_channels(int first, const lcd_channel_info ch[4]);
// Each row padded with blanks or cut to 20 bytes.
std::string lcd_row_cell(const std::string& row);
// The byte stream of one page: 0x14 0x18, then per row 0x11 0x00 r and
// its 20 bytes.
std::string lcd_page_bytes(const lcd_rows& rows);
