#include "osd.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "filter_audiobar.h"
#include "filter_uv_meter.h"
#include "log.h"

namespace {
// Directory of the running executable, with no trailing "/".
std::string exe_dir() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  char* slash = std::strrchr(path, '/');
  if (!slash) return ".";
  *slash = '\0';
  return path;
}

// The table's geometries place a full-size layer at a pixel offset, written
// as "X/Y:100%x100%:100%". MLT 7 reads a rectangle with any "%" in it as
// wholly relative, which would put the offset far off the picture, so the
// size and opacity are given in pixels and percent of the service's frame.
std::string absolute_geometry(mlt_service service, const char* geometry) {
  mlt_profile profile = mlt_service_profile(service);
  const std::string g = geometry ? geometry : "";
  const size_t colon = g.find(':');
  if (!profile || colon == std::string::npos || g.compare(colon, std::string::npos, ":100%x100%:100%") != 0)
    return g;
  return g.substr(0, colon) + ":" + std::to_string(profile->width) + "x" + std::to_string(profile->height) + ":100";
}

// A text layer of the table row: a "watermark" over a "pango" producer. It
// is not attached to the service: the text updater draws it (see below).
mlt_filter make_text(mlt_service service, const osd_text_def& def, const char* placeholder) {
  mlt_filter f = mlt_factory_filter(mlt_service_profile(service), "watermark", "pango");
  if (!f) return nullptr;
  mlt_properties p = MLT_FILTER_PROPERTIES(f);
  // Kept as the display was tuned with it; the text producer ignores it.
  mlt_properties_set(p, "producer.force_apect_ratio", "@1/1");
  mlt_properties_set(p, "producer.text", placeholder);
  mlt_properties_set(p, "producer.family", "Arial");
  mlt_properties_set(p, "producer.size", def.size);
  mlt_properties_set(p, "producer.weight", "700");
  mlt_properties_set(p, "composite.geometry", absolute_geometry(service, def.geometry).c_str());
  mlt_properties_set(p, "producer.fgcolour", "#FF000000");
  mlt_properties_set(p, "producer.bgcolour", "#48CCCCFF");
  return f;
}

void set_texts(mlt_filter updater, mlt_frame frame, mlt_filter tc, mlt_filter title) {
  if (tc) {
    char text[64];
    osd_tc_text(mlt_frame_get_position(frame), mlt_service_profile(MLT_FILTER_SERVICE(updater)), text, sizeof text);
    mlt_properties_set(MLT_FILTER_PROPERTIES(tc), "producer.text", text);
  }
  const char* object = mlt_properties_get(MLT_FRAME_PROPERTIES(frame), "meta.attr.vantrel.object");
  if (title && object) {
    const char* slash = std::strrchr(object, '/');
    mlt_properties_set(MLT_FILTER_PROPERTIES(title), "producer.text", slash ? slash + 1 : object);
  }
}

// The consumer renders several frames at once (its worker threads, or the
// output thread taking a frame that the read-ahead skipped). A watermark
// hands its "producer.text" to one pango producer shared by every frame,
// and the producer keeps reading it while it lays the text out: with the
// text rewritten per frame, one thread would free the string another is
// reading, and a frame could show a neighbour's timecode. So the picture
// below is made first, in parallel, and then setting a frame's texts and
// drawing them is one step under the updater's lock.
int text_update_get_image(mlt_frame frame, uint8_t** image, mlt_image_format* format, int* width, int* height,
                          int writable) {
  auto filter = static_cast<mlt_filter>(mlt_frame_pop_service(frame));
  int error = mlt_frame_get_image(frame, image, format, width, height, writable);
  if (error) return error;
  mlt_properties props = MLT_FILTER_PROPERTIES(filter);
  auto tc = static_cast<mlt_filter>(mlt_properties_get_data(props, "filter_tc_text", nullptr));
  auto title = static_cast<mlt_filter>(mlt_properties_get_data(props, "filter_title_text", nullptr));
  if (!tc && !title) return 0;
  // The watermark moves the frame to its own idea of the position; the
  // frames after the OSD keep the position the engine gave them.
  const mlt_position position = mlt_frame_get_position(frame);
  mlt_service_lock(MLT_FILTER_SERVICE(filter));
  set_texts(filter, frame, tc, title);
  // Pushed in this order, the timecode is drawn first and the title over it.
  if (tc) mlt_filter_process(tc, frame);
  if (title) mlt_filter_process(title, frame);
  error = mlt_frame_get_image(frame, image, format, width, height, 1);
  mlt_service_unlock(MLT_FILTER_SERVICE(filter));
  mlt_frame_set_position(frame, position);
  return error;
}

// The texts are set when the picture is asked for, not when the frame
// passes the filter: with frames in flight in the consumer, setting them
// at that point would show the timecode of a later frame.
mlt_frame text_update_process(mlt_filter filter, mlt_frame frame) {
  mlt_frame_push_service(frame, filter);
  mlt_frame_push_get_image(frame, text_update_get_image);
  return frame;
}
}  // namespace

void osd_tc_text(mlt_position position, mlt_profile profile, char* buffer, size_t size) {
  if (!buffer || !size) return;
  // Whole frames per second; rounds 30000/1001 to 30 rather than using
  // the bare numerator.
  int fps = 25;
  if (profile && profile->frame_rate_num > 0 && profile->frame_rate_den > 0)
    fps = int(std::lround(double(profile->frame_rate_num) / profile->frame_rate_den));
  if (fps <= 0) fps = 25;
  if (position < 0) position = 0;
  const long long p = position;
  std::snprintf(buffer, size, "%.2d:%.2d:%.2d:%.2d", int(p / (3600LL * fps)), int((p / (60LL * fps)) % 60),
                int((p / fps) % 60), int(p % fps));
}

mlt_filter osd_text_updater_attach(mlt_service service) {
  mlt_filter filter = mlt_filter_new();
  if (!filter) return nullptr;
  filter->process = text_update_process;
  if (mlt_profile profile = mlt_service_profile(service))
    mlt_service_set_profile(MLT_FILTER_SERVICE(filter), profile);
  mlt_service_attach(service, filter);
  mlt_filter_close(filter);
  return filter;
}

int osd_attach(mlt_service service, const char* mode_name, const char* osd_name) {
  return osd_attach_in(service, mode_name, osd_name, nullptr);
}

int osd_attach_in(mlt_service service, const char* mode_name, const char* osd_name, const char* picture_dir) {
  const osd_def* row = osd_lookup(mode_name, osd_name ? osd_name : "");
  if (!row || !service) return -2;
  // The text and picture filters render on the service's frame size; a
  // service without a profile would make them fail inside the framework.
  if (!mlt_service_profile(service)) {
    log_msg(LOG_ERROR, "%s: service %p has no profile", "osd_attach", static_cast<void*>(service));
    return -2;
  }
  log_msg(LOG_INFO, "%s: mode_name=[%s], osd_name=[%s]", "osd_attach", mode_name, osd_name);
  // The updater takes the texts' place in the chain and owns them: it
  // draws them over the picture below, and the label pictures go over them.
  mlt_filter updater = osd_text_updater_attach(service);
  if (updater) {
    mlt_properties p = MLT_FILTER_PROPERTIES(updater);
    mlt_filter tc = row->timecode.size ? make_text(service, row->timecode, "Timecode Here") : nullptr;
    mlt_filter title = row->title.size ? make_text(service, row->title, "Filename Here") : nullptr;
    mlt_destructor close = [](void* f) { mlt_filter_close(static_cast<mlt_filter>(f)); };
    mlt_properties_set_data(p, "filter_tc_text", tc, 0, tc ? close : nullptr, nullptr);
    mlt_properties_set_data(p, "filter_title_text", title, 0, title ? close : nullptr, nullptr);
  }
  const std::string dir = picture_dir ? picture_dir : exe_dir();
  for (const char* geometry : row->pictures) {
    if (!geometry) continue;
    const std::string arg = "pixbuf:" + dir + "/" + OSD_PICTURE_FILE;
    mlt_filter f = mlt_factory_filter(mlt_service_profile(service), "watermark", arg.c_str());
    if (!f) continue;
    mlt_service_attach(service, f);
    mlt_properties_set(MLT_FILTER_PROPERTIES(f), "composite.geometry", absolute_geometry(service, geometry).c_str());
    mlt_filter_close(f);
  }
  if (row->audiobars) {
    core_filter_uv_meter_attach(service);
    for (int i = 0; i < OSD_AUDIOBARS; i++)
      filter_audiobar_attach(service, row->audiobars[i].x, row->audiobars[i].y, row->audiobars[i].level_property);
  }
  return 0;
}
