// Draws "osd_audio_text.png", the label beside the OSD level bars: a dB
// scale whose marks line up with the bar tiles (the picture sits 12 lines
// above the bars, and tile k leaves k rows unlit).
#include <cairo.h>
#include <pango/pangocairo.h>

#include <cstdio>

namespace {
constexpr int kWidth = 48;
constexpr int kHeight = 396;
constexpr int kTop = 12;  // picture row of the bars' first row

struct mark {
  const char* text;
  int tile;
};
constexpr mark kMarks[] = {{"0", 0}, {"-6", 46}, {"-18", 140}, {"-24", 185}, {"-40", 324}, {"-46", 371}};

void text_at(cairo_t* cr, const char* text, double right, double mid_y) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("Sans Bold 9");
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, text, -1);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  const double x = right - w, y = mid_y - h / 2.0;
  // A dark outline keeps the white figures readable over any picture.
  cairo_set_source_rgba(cr, 0, 0, 0, 0.9);
  for (int dx = -1; dx <= 1; dx++)
    for (int dy = -1; dy <= 1; dy++) {
      cairo_move_to(cr, x + dx, y + dy);
      pango_cairo_show_layout(cr, layout);
    }
  cairo_set_source_rgba(cr, 1, 1, 1, 1);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  pango_font_description_free(font);
  g_object_unref(layout);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
    return 2;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
  cairo_t* cr = cairo_create(surface);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  for (const mark& m : kMarks) {
    const double y = kTop + m.tile + 0.5;
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    cairo_set_line_width(cr, 1);
    cairo_move_to(cr, kWidth - 8, y);
    cairo_line_to(cr, kWidth, y);
    cairo_stroke(cr);
    text_at(cr, m.text, kWidth - 10, y);
  }
  cairo_destroy(cr);
  const cairo_status_t st = cairo_surface_write_to_png(surface, argv[1]);
  cairo_surface_destroy(surface);
  if (st != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], argv[1], cairo_status_to_string(st));
    return 1;
  }
  return 0;
}
