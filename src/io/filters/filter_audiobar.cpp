/*
 * Draws a level bar over each picture a service delivers, using a frame property as the level.
 * Attaching stores position and property name on a new filter; its process step only queues a
 * callback, and the drawing happens when somebody asks the frame for its image. The callback
 * fetches the picture as packed 4:2:2, turns the level into a tile number and blends that tile in
 * place. The strip must be initialised first, which the attach function does.
 */
#include "filter_audiobar.h"

#include "audiobar_strip.h"
#include "log.h"
#include "yuv422_blend.h"

namespace {
int audiobar_get_image(mlt_frame frame, uint8_t** image, mlt_image_format* format, int* width, int* height,
                       int writable) {
  (void)writable;
  auto filter = static_cast<mlt_filter>(mlt_frame_pop_service(frame));
  *format = mlt_image_yuv422;
  // Requests a writable image whatever the caller asked for, because the bar is blended straight
  // into it.
  int err = mlt_frame_get_image(frame, image, format, width, height, 1);
  if (err || *format != mlt_image_yuv422 || !*image) return err;
  mlt_properties props = MLT_FILTER_PROPERTIES(filter);
  const char* source = mlt_properties_get(props, "level_source");
  mlt_properties fprops = MLT_FRAME_PROPERTIES(frame);
  // A frame without the level property passes with no bar at all, rather than one showing level 0.
  if (!source || !mlt_properties_get(fprops, source)) return err;
  const audiobar_strip* strip = audiobar_strip_get();
  if (!strip) return err;
  const double level = mlt_properties_get_double(fprops, source);
  const int tile = audiobar_level_to_tile(strip->tweens, strip->tile_count() - 1, level);
  audiobar_draw(*image, *width, *height, mlt_properties_get_int(props, "offset_x"),
                mlt_properties_get_int(props, "offset_y"), tile);
  return err;
}

mlt_frame audiobar_process(mlt_filter filter, mlt_frame frame) {
  // The stack is last in, first out: the framework takes the callback, which then pops the filter.
  mlt_frame_push_service(frame, filter);
  mlt_frame_push_get_image(frame, audiobar_get_image);
  return frame;
}
}  // namespace

bool audiobar_draw(uint8_t* image, int width, int height, int x, int y, int tile) {
  const audiobar_strip* strip = audiobar_strip_get();
  if (!strip || tile < 0 || tile >= strip->tile_count() || x < 0 || y < 0) return false;
  // A tile may touch the right or bottom edge exactly; one pixel further and nothing is drawn, as
  // there is no clipping.
  if (x + strip->tile_width > width || y + strip->tile_height > height) return false;
  for (int row = 0; row < strip->tile_height; row++) {
    // Rows are packed at two bytes per pixel: width 720, x=10, y=2 gives byte (2 * 720 + 10) * 2 =
    // 2900.
    uint8_t* dst = image + (size_t(y + row) * width + x) * 2;
    yuv422_blend_line(dst, strip->tile_row(tile, row), strip->tile_width, strip->tile_alpha_row(tile, row), nullptr,
                      65536);
  }
  return true;
}

mlt_filter filter_audiobar_attach(mlt_service service, int x, int y, const char* level_property) {
  log_msg(LOG_INFO, "%s:%s x=[%d], y=[%d], prop=[%s]", "src/io/filter_audiobar.c", __func__, x, y,
          level_property ? level_property : "");
  if (filter_audiobar_init() != 0) return nullptr;
  mlt_filter filter = mlt_filter_new();
  if (!filter) return nullptr;
  filter->process = audiobar_process;
  mlt_properties props = MLT_FILTER_PROPERTIES(filter);
  mlt_properties_set_int(props, "offset_x", x);
  mlt_properties_set_int(props, "offset_y", y);
  mlt_properties_set(props, "level_source", level_property);
  mlt_service_attach(service, filter);
  // The service holds its own reference after the attach, so the creator's is dropped here and the
  // returned pointer is borrowed from the service.
  mlt_filter_close(filter);
  return filter;
}
