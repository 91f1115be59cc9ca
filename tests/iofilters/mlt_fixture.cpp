#include "mlt_fixture.h"

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "engine_filters.h"
#include "utils.h"

mlt_repository mlt_test_repository() {
  static mlt_repository repo = [] {
    mlt_repository r = mlt_factory_init(nullptr);
    vantrel_io_filters_register(r);
    return r;
  }();
  return repo;
}

ProfilePtr profile_named(const char* name) {
  mlt_test_repository();
  return ProfilePtr(mlt_profile_init(name));
}

ProfilePtr profile_custom(int width, int height, int num, int den, int progressive) {
  mlt_test_repository();
  mlt_profile p = mlt_profile_init(nullptr);
  p->width = width;
  p->height = height;
  p->frame_rate_num = num;
  p->frame_rate_den = den;
  p->progressive = progressive;
  p->sample_aspect_num = 1;
  p->sample_aspect_den = 1;
  p->display_aspect_num = width;
  p->display_aspect_den = height;
  p->colorspace = 601;
  return ProfilePtr(p);
}

FramePtr next_frame(mlt_producer producer) {
  mlt_frame frame = nullptr;
  mlt_service_get_frame(MLT_PRODUCER_SERVICE(producer), &frame, 0);
  return FramePtr(frame);
}

AudioBlock frame_audio(mlt_frame frame, mlt_audio_format format, int channels, int samples) {
  AudioBlock a;
  a.format = format;
  a.channels = channels;
  a.samples = samples;
  mlt_frame_get_audio(frame, &a.buffer, &a.format, &a.frequency, &a.channels, &a.samples);
  return a;
}

uint8_t* frame_image(mlt_frame frame, mlt_image_format* format, int* width, int* height, int writable) {
  uint8_t* image = nullptr;
  if (mlt_frame_get_image(frame, &image, format, width, height, writable)) return nullptr;
  return image;
}

// The framework unloads its plug-ins at exit, before the leak checker runs;
// leaks inside them would then be reported without a module name and could
// not be told apart from ours. Keeping every library loaded lets the
// suppression list name them.
extern "C" int dlclose(void*) { return 0; }
