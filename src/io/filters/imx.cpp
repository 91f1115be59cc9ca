/*
 * Removes or adds the blanking lines at the moment a picture is asked for. The process functions
 * only push the filter and a callback onto the frame; the callback later pops the filter, fetches
 * the picture from below, copies its rows plane by plane into a new pool buffer and gives that
 * buffer to the frame. Cropping fetches the full picture and keeps its lower part, while padding
 * asks for a shorter picture and places it under black rows. The attach functions put these
 * filters on a producer or a consumer.
 */
#include "imx.h"

#include <cstring>

#include "image_planes.h"
#include "log.h"

namespace {
constexpr const char* kFile = "src/io/imx.c";
constexpr int kDebugLevel = 30;

// True for 608 and 512 only; pictures of other heights pass both filters unchanged.
bool is_imx_height(int h) { return h == 576 + IMX_BLANK_LINES || h == 480 + IMX_BLANK_LINES; }

// Copies rows of every plane from a picture of src_rows picture rows,
// starting at picture row src_first, into dst starting at picture row
// dst_first.
void copy_rows(uint8_t* dst, const std::vector<image_plane>& dst_planes, int dst_first, const uint8_t* src,
               const std::vector<image_plane>& src_planes, int src_first, int rows) {
  // The destination stride serves as the row length for both sides, so both lists must describe
  // the same format and width. Cropping 720x608 packed 4:2:2 starts reading at 32 * 1440 = 46080
  // bytes and copies 576 rows.
  for (size_t k = 0; k < dst_planes.size() && k < src_planes.size(); k++) {
    const image_plane& d = dst_planes[k];
    const image_plane& s = src_planes[k];
    const int n = rows / d.row_divisor;
    std::memcpy(dst + d.offset + size_t(dst_first / d.row_divisor) * d.stride,
                src + s.offset + size_t(src_first / s.row_divisor) * s.stride, size_t(n) * d.stride);
  }
}

// The alpha of a frame follows its picture; a moved picture keeps a
// matching alpha plane.
void crop_alpha(mlt_frame frame, int width, int height, int new_height) {
  // Keeps the bottom new_height rows, one byte per pixel: from 608 to 576 lines at width 720 the
  // copy starts at byte 23040. The copy comes before the new alpha is set, because setting it can
  // release the old one.
  uint8_t* alpha = mlt_frame_get_alpha(frame);
  if (!alpha) return;
  const size_t size = size_t(width) * new_height;
  auto* out = static_cast<uint8_t*>(mlt_pool_alloc(int(size)));
  if (!out) return;
  std::memcpy(out, alpha + size_t(width) * (height - new_height), size);
  mlt_frame_set_alpha(frame, out, int(size), mlt_pool_release);
}

int filter_crop608lines_get_image(mlt_frame frame, uint8_t** image, mlt_image_format* format, int* width,
                                  int* height, int writable) {
  // The filter lies on the same stack as the callbacks, so it must come off before the next
  // picture request, which would otherwise take it for a callback.
  mlt_frame_pop_service(frame);
  mlt_properties fprops = MLT_FRAME_PROPERTIES(frame);
  int err = mlt_frame_get_image(frame, image, format, width, height, writable);
  if (err) {
    log_msg(LOG_ERROR, "[%s:%s:%d] mlt_frame_get_image=%d\n", kFile, __func__, __LINE__, err);
    return err;
  }
  // The size is tested only after the fetch, because the picture delivered may differ from the
  // size asked for.
  if (*width != IMX_WIDTH || !is_imx_height(*height) || !*image) return err;
  const int new_height = *height - IMX_BLANK_LINES;
  const auto src_planes = image_planes_of(*format, *width, *height);
  const auto dst_planes = image_planes_of(*format, *width, new_height);
  // Formats without a plane layout go on uncropped, with their full height.
  if (src_planes.empty()) return err;
  // A new buffer rather than a move in place: the picture may be shared
  // with the producer's cache, which must keep the uncropped lines.
  const int size = mlt_image_format_size(*format, *width, new_height, nullptr);
  auto* out = static_cast<uint8_t*>(mlt_pool_alloc(size));
  if (!out) return 1;
  copy_rows(out, dst_planes, 0, *image, src_planes, IMX_BLANK_LINES, new_height);
  crop_alpha(frame, *width, *height, new_height);
  // From here the frame owns the new buffer. All reading of the old picture must be finished,
  // since this call can release it.
  mlt_frame_set_image(frame, out, size, mlt_pool_release);
  *image = out;
  *height = new_height;
  mlt_properties_set_int(fprops, "consumer_deinterlace", 0);
  return 0;
}

mlt_frame filter_crop608lines_process(mlt_filter filter, mlt_frame frame) {
  // Set as the frame passes, so it is already 0 while the picture below is being made; the
  // callback sets it again after a crop.
  mlt_properties_set_int(MLT_FRAME_PROPERTIES(frame), "consumer_deinterlace", 0);
  mlt_frame_push_service(frame, filter);
  mlt_frame_push_get_image(frame, filter_crop608lines_get_image);
  return frame;
}

int filter_pad608lines_get_image(mlt_frame frame, uint8_t** image, mlt_image_format* format, int* width,
                                 int* height, int writable) {
  mlt_frame_pop_service(frame);
  // Here the requested size decides, not the delivered one: a request for anything but 720x608 or
  // 720x512 goes down as it is.
  if (*width != IMX_WIDTH || !is_imx_height(*height))
    return mlt_frame_get_image(frame, image, format, width, height, writable);
  const int full_height = *height;
  const int req_h = full_height - IMX_BLANK_LINES, req_w = IMX_WIDTH;
  // Local copies carry the shorter request, 576 for 608 or 480 for 512, so the caller's width and
  // height stay as they were if the fetch fails.
  int w = req_w, h = req_h;
  int err = mlt_frame_get_image(frame, image, format, &w, &h, writable);
  if (err) {
    log_msg(LOG_ERROR, "[%s:%s:%d] mlt_frame_get_image=%d\n", kFile, __func__, __LINE__, err);
    return err;
  }
  // Only a picture of exactly the requested size fills the rows below the blanking, so any other
  // size is an error.
  if (h != req_h || w != req_w) {
    log_msg(LOG_ERROR, "%s:%d image dim changed req_h=%d, h=%d, req_w=%d, *width=%d\n", __func__, __LINE__, req_h,
            h, req_w, w);
    return 1;
  }
  const auto src_planes = image_planes_of(*format, w, h);
  const auto dst_planes = image_planes_of(*format, w, full_height);
  // Without a plane layout or a picture nothing is padded, and the caller gets the shorter size.
  if (src_planes.empty() || !*image) {
    *width = w;
    *height = h;
    return err;
  }
  const int size = mlt_image_format_size(*format, w, full_height, nullptr);
  auto* out = static_cast<uint8_t*>(mlt_pool_alloc(size));
  if (!out) return 1;
  // Pool memory is not cleared, so the two steps together must cover the whole picture: rows 0 to
  // 31 in black, then the picture from row 32 on.
  image_fill_black_rows(out, dst_planes, 0, IMX_BLANK_LINES);
  copy_rows(out, dst_planes, IMX_BLANK_LINES, *image, src_planes, 0, h);
  mlt_frame_set_image(frame, out, size, mlt_pool_release);
  // An alpha of the visible size would no longer match the picture.
  mlt_frame_set_alpha(frame, nullptr, 0, nullptr);
  *image = out;
  *width = w;
  *height = full_height;
  return 0;
}

mlt_frame filter_pad608lines_process(mlt_filter filter, mlt_frame frame) {
  mlt_frame_push_service(frame, filter);
  mlt_frame_push_get_image(frame, filter_pad608lines_get_image);
  return frame;
}
}  // namespace

mlt_filter imx_crop_filter_new() {
  mlt_filter filter = mlt_filter_new();
  if (!filter) return nullptr;
  filter->process = filter_crop608lines_process;
  // Named as the log names it, so a clip's filter list shows it.
  mlt_properties_set(MLT_FILTER_PROPERTIES(filter), "mlt_service", "imx_crop2");
  return filter;
}

mlt_filter imx_pad_filter_new() {
  mlt_filter filter = mlt_filter_new();
  if (filter) filter->process = filter_pad608lines_process;
  return filter;
}

mlt_filter imx_attach_crop(mlt_producer producer) {
  mlt_filter filter = imx_crop_filter_new();
  if (!filter || !producer) {
    mlt_filter_close(filter);
    return nullptr;
  }
  mlt_service service = MLT_PRODUCER_SERVICE(producer);
  mlt_service_attach(service, filter);
  // Gives up the creator's reference; the service holds its own, so the returned pointer is
  // borrowed and lasts as long as the service keeps the filter.
  mlt_filter_close(filter);
  // Attaching appends, so the new filter has the last index: after two earlier filters it is 2 and
  // moves to 0. As the only filter it is already there.
  const int index = mlt_service_filter_count(service) - 1;
  if (index > 0) {
    mlt_service_move_filter(service, index, 0);
    log_msg(LOG_INFO, "%s: imx_crop2 filter had index %d", __func__, index);
  }
  return filter;
}

mlt_filter imx_attach_padding(mlt_consumer consumer, mlt_profile profile) {
  mlt_filter filter = imx_pad_filter_new();
  if (!filter || !consumer) {
    mlt_filter_close(filter);
    return nullptr;
  }
  mlt_service_attach(MLT_CONSUMER_SERVICE(consumer), filter);
  mlt_filter_close(filter);
  // Without a profile the padding is still attached and the consumer's aspect stays as it was.
  if (profile) {
    mlt_properties props = MLT_CONSUMER_PROPERTIES(consumer);
    mlt_properties_set_double(props, "aspect", mlt_profile_dar(profile));
    log_level_msg(kDebugLevel, kFile, __LINE__, __func__, "%s:%d: aspect=[%s][%f]\n", __func__, __LINE__,
                  mlt_properties_get(props, "aspect"), mlt_properties_get_double(props, "aspect"));
  }
  return filter;
}
