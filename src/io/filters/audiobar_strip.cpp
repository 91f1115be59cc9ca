/*
 * Draws the level-meter strip in memory and maps dB levels to its tiles. filter_audiobar_init
 * parses the size, the grid and the level table, draws the tiles into a local strip and moves it
 * into g_strip, which audiobar_strip_get then hands out. Init has to come before get, which
 * returns null until init has succeeded. audiobar_level_to_tile turns a level into a tile number
 * using the strip's parsed table.
 */
#include "audiobar_strip.h"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "log.h"

// With the 372x1 grid this gives tiles 5952 / 372 = 16 pixels wide and 372 high, one tile for each
// step of the bar.
const char* const AUDIOBAR_STRIP_DIM = "5952x372";
const char* const AUDIOBAR_TILE_GRID = "372x1";
// Absolute dB must rise from line to line, since the lookup takes the first entry that reaches the
// level. Tile 371 is the last of the 372.
const char* const AUDIOBAR_LEVEL_TABLE = "  0.0 0\n -6.0 46\n-18.0 140\n-24.0 185\n-40.0 324\n-46.0 371\n";

namespace {
constexpr const char* kFile = "src/io/filter_audiobar.c";
constexpr size_t kMaxTweens = 1024;

struct lit_colour {
  uint8_t y, u, v;
};
// BT.601 studio-range red, yellow and green, and a dark grey for the
// unlit part of a bar.
constexpr lit_colour kRed{81, 90, 240};
constexpr lit_colour kYellow{210, 16, 146};
constexpr lit_colour kGreen{145, 54, 34};
constexpr lit_colour kUnlit{40, 128, 128};
constexpr uint8_t kUnlitAlpha = 64;

// Rows above the -6 dB tile are red, down to -18 dB yellow, green below.
lit_colour colour_for_row(const std::vector<audiobar_tween>& tweens, int row) {
  // These limits hold when the table has no entry at exactly 6 or 18 dB.
  int red_end = 46, yellow_end = 140;
  for (const auto& t : tweens) {
    if (t.db == 6.0) red_end = t.tile;
    if (t.db == 18.0) yellow_end = t.tile;
  }
  if (row < red_end) return kRed;
  if (row < yellow_end) return kYellow;
  return kGreen;
}

void draw(audiobar_strip& s) {
  s.yuv.assign(size_t(s.width) * s.height * 2, 0);
  s.alpha.assign(size_t(s.width) * s.height, 0);
  // A tile's columns are all alike: tile k shows its top k rows unlit, so
  // the bar grows from the bottom as the level rises.
  for (int tile = 0; tile < s.tile_count(); tile++) {
    for (int row = 0; row < s.tile_height; row++) {
      const bool on = row >= tile;
      const lit_colour c = on ? colour_for_row(s.tweens, row) : kUnlit;
      uint8_t* line = s.yuv.data() + s.tile_pixel(tile, row) * 2;
      uint8_t* aline = s.alpha.data() + s.tile_pixel(tile, row);
      // One column of dark border each side keeps neighbouring bars apart.
      for (int x = 0; x < s.tile_width; x++) {
        const bool edge = x == 0 || x == s.tile_width - 1;
        line[x * 2] = edge ? 16 : c.y;
        // Packed 4:2:2 stores U with even pixels and V with odd ones, which is why init_once
        // refuses an odd tile width.
        line[x * 2 + 1] = edge ? 128 : ((x & 1) ? c.v : c.u);
        aline[x] = (edge || !on) ? kUnlitAlpha : 255;
      }
    }
  }
}

audiobar_strip g_strip;
int g_init_result = 1;
std::once_flag g_once;

int init_once() {
  audiobar_strip s;
  if (!audiobar_parse_dim(AUDIOBAR_STRIP_DIM, &s.width, &s.height)) {
    log_msg(LOG_ERROR, "%s:%s failed to parse dim [%s]", kFile, "init", AUDIOBAR_STRIP_DIM);
    return -14;
  }
  if (!audiobar_parse_dim(AUDIOBAR_TILE_GRID, &s.tile_cols, &s.tile_rows)) {
    log_msg(LOG_ERROR, "%s:%s failed to parse dim [%s]", kFile, "init", AUDIOBAR_TILE_GRID);
    return -14;
  }
  s.tweens = audiobar_parse_tweens(AUDIOBAR_LEVEL_TABLE);
  log_msg(LOG_INFO, "%s:%s dim_width=[%d], dim_height=[%d], tile_rows=[%d], tile_cols=[%d], tweens_cnt=%d", kFile,
          "init", s.width, s.height, s.tile_rows, s.tile_cols, int(s.tweens.size()));
  s.tile_width = s.width / s.tile_cols;
  s.tile_height = s.height / s.tile_rows;
  if (s.tile_width <= 0 || s.tile_height <= 0 || (s.tile_width & 1)) return -14;
  draw(s);
  // Reached only after the checks above have passed, so a failed init leaves g_strip empty rather
  // than half filled.
  g_strip = std::move(s);
  return 0;
}
}  // namespace

bool audiobar_parse_dim(const char* text, int* w, int* h) {
  int a = 0, b = 0;
  if (!text || std::sscanf(text, "%dx%d", &a, &b) != 2 || a <= 0 || b <= 0) return false;
  *w = a;
  *h = b;
  return true;
}

std::vector<audiobar_tween> audiobar_parse_tweens(const std::string& text) {
  std::vector<audiobar_tween> out;
  size_t pos = 0;
  while (pos < text.size() && out.size() < kMaxTweens) {
    // A line ends at the first CR or LF and the whole run of breaks is then skipped, so "\r\n"
    // counts as one end.
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end;
    while (pos < text.size() && (text[pos] == '\r' || text[pos] == '\n')) pos++;
    if (line.empty()) continue;
    double db = 0;
    int tile = 0;
    if (std::sscanf(line.c_str(), "%lf %d", &db, &tile) != 2) {
      log_msg(LOG_ERROR, "%s:%s failed to parse tween [%s]", kFile, "init", line.c_str());
      continue;
    }
    out.push_back({std::fabs(db), tile});
  }
  return out;
}

int audiobar_level_to_tile(const std::vector<audiobar_tween>& tweens, int last_tile, double level_db) {
  const double a = std::fabs(level_db);
  for (size_t i = 0; i < tweens.size(); i++) {
    // Finds the first entry at or beyond the level and interpolates from the one before: -12 dB
    // lies between 6 (tile 46) and 18 (tile 140), giving 46 + 6 * 94 / 12 = 93. A level past the
    // table gets last_tile, and so does NaN, because the negated comparison skips every entry.
    if (!(tweens[i].db >= a)) continue;
    if (i == 0) return 0;
    const audiobar_tween& p = tweens[i - 1];
    const audiobar_tween& n = tweens[i];
    if (n.db == p.db) return -1;
    return int(p.tile + (a - p.db) * (n.tile - p.tile) / (n.db - p.db));
  }
  return last_tile;
}

int filter_audiobar_init() {
  // Concurrent first calls wait for a single initialisation, and later calls return its stored
  // result; a failure is not tried again.
  std::call_once(g_once, [] { g_init_result = init_once(); });
  return g_init_result;
}

const audiobar_strip* audiobar_strip_get() { return g_init_result == 0 ? &g_strip : nullptr; }
