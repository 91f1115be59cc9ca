// The picture strip of the audiobars and the table that maps a level in dB
// to one of its tiles. The strip is drawn once per process, not stored.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Strip size and tile grid ("columns x rows") as the display defines them.
extern const char* const AUDIOBAR_STRIP_DIM;   // "5952x372"
extern const char* const AUDIOBAR_TILE_GRID;   // "372x1"
extern const char* const AUDIOBAR_LEVEL_TABLE; // pairs "dB tile" per line

struct audiobar_tween {
  double db;  // absolute value
  int tile;
};

struct audiobar_strip {
  int width = 0, height = 0;          // strip size in pixels
  int tile_cols = 0, tile_rows = 0;   // grid
  int tile_width = 0, tile_height = 0;
  std::vector<audiobar_tween> tweens;
  // The strip's pixels are kept tile by tile (each tile's rows one after
  // the other) so drawing a bar reads one small block, not a row of the
  // whole strip per line.
  std::vector<uint8_t> yuv;    // packed 4:2:2
  std::vector<uint8_t> alpha;  // one byte per pixel

  int tile_count() const { return tile_cols * tile_rows; }
  size_t tile_pixel(int tile, int row) const {
    return (size_t(tile) * tile_height + size_t(row)) * size_t(tile_width);
  }
  const uint8_t* tile_row(int tile, int row) const { return yuv.data() + tile_pixel(tile, row) * 2; }
  const uint8_t* tile_alpha_row(int tile, int row) const { return alpha.data() + tile_pixel(tile, row); }
};

// Parses "WxH"; false (and the numbers untouched) when unreadable or zero.
bool audiobar_parse_dim(const char* text, int* w, int* h);
// Reads "dB tile" lines (LF, CR or both end a line), at most 1024 pairs.
// Lines that do not parse are logged and skipped.
std::vector<audiobar_tween> audiobar_parse_tweens(const std::string& text);
// Tile for a level in dB: 0 is the fullest, the last tile the emptiest;
// -1 when the table cannot tell (equal dB values around the level).
int audiobar_level_to_tile(const std::vector<audiobar_tween>& tweens, int last_tile, double level_db);
// Reads the tables and draws the strip once per process: 0 or -14.
int filter_audiobar_init();
// The process-wide strip, or null before a successful init.
const audiobar_strip* audiobar_strip_get();
