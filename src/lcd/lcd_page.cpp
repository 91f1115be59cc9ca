/*
 * Turns the services' answers into four row texts, and those into the display's byte stream. Rows
 * may have any length until lcd_page_bytes fits each one to 20 bytes. A page is therefore 2 + 4 *
 * 23 = 94 bytes.
 */
#include "lcd_page.h"

lcd_rows lcd_page_main(const std::string& ip, const std::string& version, const lcd_lib_info& lib) {
  std::string free_text = "NOT SET";
  std::string clips_text = "NOT SET";
  if (lib.configured) {
    // Integer division drops the fraction: 3000000 bytes show as 2.
    free_text = lib.ok ? std::to_string(lib.free_space / 1024 / 1024) : "OFFLINE";
    clips_text = lib.ok ? std::to_string(lib.total_items) : "OFFLINE";
  }
  return {"IP: " + ip, "VER: " + version, "FREE: " + free_text + " Mb", "CLIPS: " + clips_text};
}

std::string lcd_channel_text(const lcd_channel_info& ch) {
  if (!ch.configured) return "Not set";
  if (!ch.ok) return "Offline";
  std::string word;
  if (ch.status == 0) {
    word = "IDLE";
  } else if (ch.status < 0) {
    word = ch.speed == 0.0 ? "CueR" : "REC ";
  } else {
    // The speed is compared exactly, so 1.0 is PLAY, while 0.5 or -1.0 is VPLY.
    word = ch.speed == 0.0 ? "PAUS" : ch.speed == 1.0 ? "PLAY" : "VPLY";
  }
  std::string text = word + " ";
  if (ch.status != 0) {
    size_t slash = ch.name.rfind('/');
    text += slash == std::string::npos ? ch.name : ch.name.substr(slash + 1);
  }
  return text;
}

lcd_rows lcd_page_channels(int first, const lcd_channel_info ch[4]) {
  lcd_rows rows;
  for (int i = 0; i < 4; ++i) rows[static_cast<size_t>(i)] = std::to_string(first + i) + ":" + lcd_channel_text(ch[i]);
  return rows;
}

std::string lcd_row_cell(const std::string& row) {
  // The display is byte-oriented: the cut may fall inside a character.
  std::string cell = row.substr(0, LCD_COLS);
  cell.resize(LCD_COLS, ' ');
  return cell;
}

std::string lcd_page_bytes(const lcd_rows& rows) {
  std::string page = "\x14\x18";
  for (size_t r = 0; r < 4; ++r) {
    page += '\x11';
    // Added as a char, since appending the literal "\0" as a C string would add nothing.
    page += '\0';
    page += static_cast<char>(r);
    page += lcd_row_cell(rows[r]);
  }
  return page;
}
